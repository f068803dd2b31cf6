// SPDX-License-Identifier: MIT
#include "udp_peer.h"
#include "ports.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

namespace vaduv::test {

namespace {

#ifdef _WIN32
// The tests open sockets of their own, maybe before any library call: Winsock first.
const bool winsockStarted = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#endif

// Turning IPV6_V6ONLY off lets this one IPv6 socket carry IPv4 too, as mapped addresses; it has to
// happen before the bind, so it is done here.
SocketHandle dualStackSocket()
{
#ifdef _WIN32
    const SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    const DWORD off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off), sizeof off);
#else
    const SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
#endif
    return fd;
}

std::uint16_t localPort(SocketHandle fd)
{
    // Zeroed first, so a failed getsockname yields port 0.
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin6_port);
}

} // namespace

void closeSocket(SocketHandle s)
{
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

RawSocket::RawSocket() : m_fd(dualStackSocket())
{
    // The zeroed address means every interface and port 0, so the system picks the port, and
    // port() can report it before anything is sent.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(m_fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
}

RawSocket::~RawSocket()
{
    closeSocket(m_fd);
}

std::uint16_t RawSocket::port() const
{
    return localPort(m_fd);
}

bool RawSocket::sendTo(const std::vector<std::uint8_t> &bytes, std::uint16_t port, const char *ip)
{
    sockaddr_in6 to = loopback(port);
    in_addr v4{};
    if (::inet_pton(AF_INET, ip, &v4) == 1) {
        std::memset(&to.sin6_addr, 0, sizeof to.sin6_addr);
        to.sin6_addr.s6_addr[10] = 0xFF;
        to.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&to.sin6_addr.s6_addr[12], &v4, 4);
    }
    return sendTo(bytes, to);
}

bool RawSocket::sendTo(const std::vector<std::uint8_t> &bytes, const sockaddr_in6 &to)
{
    return ::sendto(m_fd, reinterpret_cast<const char *>(bytes.data()), int(bytes.size()), 0,
                    reinterpret_cast<const sockaddr *>(&to), sizeof to)
        == int(bytes.size());
}

std::optional<std::vector<std::uint8_t>> RawSocket::receive(std::chrono::milliseconds timeout,
                                                            sockaddr_in6 *from)
{
    pollfd p{m_fd, POLLIN, 0};
#ifdef _WIN32
    if (::WSAPoll(&p, 1, int(timeout.count())) <= 0)
#else
    if (::poll(&p, 1, int(timeout.count())) <= 0)
#endif
        return std::nullopt;
    // Larger than any UDP payload over plain IPv4 or IPv6, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in6 src{};
    socklen_t len = sizeof src;
    const int n = int(::recvfrom(m_fd, reinterpret_cast<char *>(buf.data()), int(buf.size()), 0,
                                 reinterpret_cast<sockaddr *>(&src), &len));
    // Zero is not a failure: an empty datagram comes back as an empty vector, distinct from
    // nullopt.
    if (n < 0)
        return std::nullopt;
    // An IPv4 sender appears here in mapped form, which the sockaddr overload of sendTo takes
    // unchanged for a reply.
    if (from)
        *from = src;
    buf.resize(std::size_t(n));
    return buf;
}

} // namespace vaduv::test
