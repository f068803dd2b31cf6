// SPDX-License-Identifier: MIT
// Addresses as the socket calls take them, the same on both systems (Winsock keeps the BSD
// names): for the two platform files only, since it brings in the system's socket headers.
#ifndef VADUV_SOCKET_ADDRESS_H
#define VADUV_SOCKET_ADDRESS_H

#include "platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vaduv::platform {

// An IPv4 or IPv6 socket address as an Address; an empty Address for any other family.
Address fromSockaddr(const sockaddr_storage &s);

// The socket address for a socket of the given kind; false when an IPv4-only socket is
// asked for a true IPv6 address.
bool toSockaddr(const Address &a, bool v6, sockaddr_storage &s, socklen_t &len);

// Whether the socket calls can be made at all (Winsock started); each platform file says.
bool socketsReady();

} // namespace vaduv::platform

#endif // VADUV_SOCKET_ADDRESS_H
