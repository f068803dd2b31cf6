// SPDX-License-Identifier: MIT
// A raw UDP peer: sends crafted datagrams and receives what comes back, or holds a port
// bound and silent so that requests to it go unanswered.
#ifndef TESTS_SUPPORT_UDP_PEER_H
#define TESTS_SUPPORT_UDP_PEER_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vaduv::test {

// A plain dual-stack UDP socket on an ephemeral port.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    int fd() const { return m_fd; }
    std::uint16_t port() const;
    bool sendTo(const std::vector<std::uint8_t> &bytes, std::uint16_t port,
                const char *ip = "::1");
    bool sendTo(const std::vector<std::uint8_t> &bytes, const sockaddr_in6 &to);
    // A datagram within timeout, or nullopt.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout,
                                                     sockaddr_in6 *from = nullptr);

private:
    int m_fd = -1;
};

} // namespace vaduv::test

#endif
