// SPDX-License-Identifier: MIT
// Small socket helpers shared by the sender and the listener.
#ifndef VADUV_SOCKET_H
#define VADUV_SOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

namespace vaduv {

// Owns a file descriptor; closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The address family every socket of this process uses: AF_INET6 with IPv4 as
// v4-mapped addresses (one socket serves both), or AF_INET where IPv6 is unavailable.
int socketFamily();

// A new non-blocking UDP socket of socketFamily(), dual-stack where it is AF_INET6.
UniqueFd openUdpSocket();

// A socket address of either family.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// True when both name the same address and port (scope and flow label ignored).
bool sameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b);

} // namespace vaduv

#endif // VADUV_SOCKET_H
