// SPDX-License-Identifier: MIT
// A raw UDP peer: sends crafted datagrams and receives what comes back, or holds a port
// bound and silent so that requests to it go unanswered.
#ifndef TESTS_SUPPORT_UDP_PEER_H
#define TESTS_SUPPORT_UDP_PEER_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vaduv::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
#else
using SocketHandle = int;
#endif

// Closes a socket of the tests' own (close, or closesocket on Windows).
void closeSocket(SocketHandle s);

// A plain dual-stack UDP socket on an ephemeral port.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    SocketHandle fd() const { return m_fd; }
    std::uint16_t port() const;
    bool sendTo(const std::vector<std::uint8_t> &bytes, std::uint16_t port,
                const char *ip = "::1");
    bool sendTo(const std::vector<std::uint8_t> &bytes, const sockaddr_in6 &to);
    // A datagram within timeout, or nullopt.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout,
                                                     sockaddr_in6 *from = nullptr);

private:
    SocketHandle m_fd;
};

} // namespace vaduv::test

#endif
