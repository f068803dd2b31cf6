// SPDX-License-Identifier: MIT
#include "ports.h"
#include "udp_peer.h"

#include "defines.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fstream>
#include <random>

namespace vaduv::test {

namespace {

// Where listeners' ports come from: below the range the system hands out for bind(port 0),
// so that no socket bound elsewhere (a sender's, another test's) takes the port while a test
// restarts the listener on it. Windows hands out 49152-65535; Linux says its range in /proc.
struct PortRange {
    std::uint16_t first = 16384, last = 32767;
};

PortRange listenerPorts()
{
    PortRange range;
#ifdef __linux__
    unsigned low = 0, high = 0;
    if (std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high) {
        if (low < 4096)
            return {}; // the whole space is ephemeral: no range is safe from it
        range.last = std::uint16_t(low - 1);
        range.first = std::uint16_t(low > 16384 + 1024 ? low - 16384 : 1024);
    }
#endif
    return range;
}

} // namespace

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
    static const PortRange range = listenerPorts();
    if (range.last > range.first) {
        thread_local std::mt19937 pick{std::random_device{}()};
        std::uniform_int_distribution<unsigned> in(range.first, range.last);
        for (int attempt = 0; attempt < 64; ++attempt)
            if (const auto port = std::uint16_t(in(pick)); udpPortIsFree(port))
                return port;
    }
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
