// SPDX-License-Identifier: MIT
#include "socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vaduv {

// Opens non-blocking UDP sockets of one address family, chosen once per process, and compares
// endpoints. socketFamily() tries a dual-stack IPv6 socket and settles on IPv4 if that fails;
// openUdpSocket() then follows that choice.
void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

UniqueFd rawSocket(int family)
{
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd && family == AF_INET6) {
        const int off = 0;
        // A socket that cannot be made dual-stack is closed and returned empty, which
        // probeFamily() takes as no IPv6.
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            fd.reset();
    }
    return fd;
}

int probeFamily()
{
    // A kernel without IPv6 (or with dual-stack forbidden) leaves us on IPv4 only.
    return rawSocket(AF_INET6) ? AF_INET6 : AF_INET;
}

} // namespace

int socketFamily()
{
    // Initialised once even with concurrent first callers; the probe's own socket is closed
    // straight away.
    static const int family = probeFamily();
    return family;
}

UniqueFd openUdpSocket()
{
    return rawSocket(socketFamily());
}

bool sameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b)
{
    // An IPv4 address and its v4-mapped IPv6 form therefore compare unequal.
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port
            && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    // Two addresses of any other family never match, even when identical.
    return false;
}

} // namespace vaduv
