// SPDX-License-Identifier: MIT
#include "ports.h"
#include "udp_peer.h"

#include "defines.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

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

bool udpPortIsFree(std::uint16_t port)
{
#ifdef _WIN32
    const SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd == INVALID_SOCKET)
        return false;
    const DWORD off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off), sizeof off);
#else
    const SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
#endif
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    closeSocket(fd);
    return bound;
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
