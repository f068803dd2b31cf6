// SPDX-License-Identifier: MIT
// Request/answer over UDP with retransmission. The calling thread sends on a socket of
// its own (taken from a pool) and receives its answer there: no hand-off between threads.
#ifndef VADUV_SENDER_H
#define VADUV_SENDER_H

#include "protocol.h"
#include "platform.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vaduv {

// Retransmit schedule: send at 0, then retry after 200, 400 and 800 ms (doubling),
// give up 2000 ms after the first send.
inline constexpr std::chrono::milliseconds kFirstRetry{200};
inline constexpr int kRetries = 3;
inline constexpr std::chrono::milliseconds kGiveUp{2000};

// Resolves host (numeric IPv4 or IPv6, or a host name, waiting for a resolver until deadline
// at most) to the address requests go to. nullopt, with the reason set, when it is not an
// address, does not resolve in time, or is not a unicast address (unspecified, multicast and
// broadcast destinations are refused: an answer could never come from them).
std::optional<platform::Address> resolve(const char *host, std::uint16_t port,
                                         std::chrono::steady_clock::time_point deadline);

// This process's sender id: random, so a restarted process never looks like its predecessor,
// and drawn anew in a forked child.
std::uint64_t senderId();

// Sends m (its header's sender and sequence are filled in here) to host:port and waits for
// the matching pong or ack from that address. Returns the round trip in milliseconds since
// the first send (clamped to 32767), or -1 when the address is bad, m does not fit one
// datagram, sending fails, or no answer comes within kGiveUp of the call (name look-up
// included).
int exchange(const char *host, std::uint16_t port, proto::Message &m);

} // namespace vaduv

#endif // VADUV_SENDER_H
