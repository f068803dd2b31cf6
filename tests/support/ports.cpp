// SPDX-License-Identifier: MIT
#include "ports.h"
#include "udp_peer.h"

#include "defines.h"

namespace vaduv::test {

sockaddr_in6 loopback(std::uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return a;
}

std::uint16_t freeUdpPort()
{
    // Bound to an ephemeral port and closed again at once.
    return RawSocket().port();
}

std::uint16_t enableOnFreePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = freeUdpPort();
        if (port && vaduv_Enable(port) == 0)
            return port;
    }
    return 0;
}

} // namespace vaduv::test
