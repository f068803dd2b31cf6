// SPDX-License-Identifier: MIT
// Host names within a deadline. The system resolver may block for many seconds (a DNS server
// that never answers); callers wait for it only until their own give-up time, while a few
// worker threads finish the look-ups nobody waits for any more. Bounded: at most
// kLookUpThreads threads and kQueuedNames names waiting for one, whatever the callers do.
// Names the hosts file lists never wait for those threads: they are answered from the file.
#ifndef VADUV_RESOLVER_H
#define VADUV_RESOLVER_H

#include "platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaduv {

inline constexpr int kLookUpThreads = 4;
inline constexpr std::size_t kQueuedNames = 64;

enum class LookUp { Found, NotFound, TimedOut };

// name's addresses (port filled in), asking the system resolver; callers asking for the same
// name at once share one look-up. "localhost" and names under ".localhost" are the loopback
// address without asking anyone (RFC 6761); a name the hosts file lists gets its addresses
// there, in the file's order, however busy the resolver is. TimedOut also when too many names
// are pending.
LookUp lookUpUntil(const std::string &name, std::uint16_t port,
                   std::chrono::steady_clock::time_point deadline,
                   std::vector<platform::Address> &found);

// Test seam: the function that asks the system (platform::lookUp when null).
using SystemLookUp = std::vector<platform::Address> (*)(const char *name, std::uint16_t port);
void setSystemLookUp(SystemLookUp f);

// Test seam: the hosts file to read instead of the system's (null: the system's again).
void setHostsFile(const char *path);

// Threads currently running a look-up (for tests).
int lookUpThreads();

} // namespace vaduv

#endif // VADUV_RESOLVER_H
