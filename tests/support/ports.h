// SPDX-License-Identifier: MIT
// UDP ports for tests that run side by side: free ones to listen on.
#ifndef TESTS_SUPPORT_PORTS_H
#define TESTS_SUPPORT_PORTS_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <cstdint>

namespace vaduv::test {

// A UDP port that nothing was bound to a moment ago (IPv4 and IPv6), from below the system's
// ephemeral range so that no socket bound to port 0 is given it later. Another test may still
// pick it meanwhile: a test that needs a port nobody answers on holds a bound RawSocket instead.
std::uint16_t freeUdpPort();

// Whether a UDP socket could bind the port just now (IPv4 and IPv6): nothing listens on it.
bool udpPortIsFree(std::uint16_t port);

// Enables the library's listener on some free port; 0 when none could be had.
std::uint16_t enableOnFreePort();

// [::1]:port.
sockaddr_in6 loopback(std::uint16_t port);

} // namespace vaduv::test

#endif
