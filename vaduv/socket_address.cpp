// SPDX-License-Identifier: MIT
// Converting addresses to and from the system's socket addresses, and reading them from text
// or from the resolver: the same BSD socket calls on both systems.
#include "socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <cstring>
#include <string_view>

namespace vaduv::platform {

// Translates between Address and the system's sockaddr_storage, and builds Address values from
// numeric text or a name lookup. What getaddrinfo returns goes through fromSockaddr, then takes
// the caller's port, because no service is asked for. An Address keeps its port in host order and
// an IPv4 address in the last four of its 16 bytes, so toSockaddr can give an IPv6 socket all 16
// or an IPv4 socket just those four.
Address fromSockaddr(const sockaddr_storage &s)
{
    Address a;
    if (s.ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &s, sizeof in);
        std::array<std::uint8_t, 4> v4;
        std::memcpy(v4.data(), &in.sin_addr, 4);
        a = fromV4(v4, ntohs(in.sin_port));
    } else if (s.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &s, sizeof in6);
        std::memcpy(a.ip.data(), &in6.sin6_addr, 16);
        a.port = ntohs(in6.sin6_port);
        a.scope = in6.sin6_scope_id;
    }
    return a;
}

bool toSockaddr(const Address &a, bool v6, sockaddr_storage &s, socklen_t &len)
{
    s = {};
    // The socket's kind decides the form, not the address: an IPv4 address for an IPv6 socket goes
    // out as its 16 bytes.
    if (v6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(a.port);
        std::memcpy(&in6.sin6_addr, a.ip.data(), 16);
        in6.sin6_scope_id = a.scope;
        std::memcpy(&s, &in6, sizeof in6);
        len = sizeof in6;
        return true;
    }
    // On this refusal s is already zeroed and len is left as it was.
    if (!a.isV4())
        return false;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    std::memcpy(&in.sin_addr, a.ip.data() + 12, 4);
    std::memcpy(&s, &in, sizeof in);
    len = sizeof in;
    return true;
}

std::optional<Address> parseNumeric(const char *text, std::uint16_t port)
{
    if (!text || !socketsReady())
        return std::nullopt;
    std::array<std::uint8_t, 4> v4;
    if (::inet_pton(AF_INET, text, v4.data()) == 1)
        return fromV4(v4, port);
    Address a;
    a.port = port;
    if (::inet_pton(AF_INET6, text, a.ip.data()) == 1)
        return a;
    // Without a colon the text cannot be IPv6, so a host name such as "printer" stops here.
    if (std::string_view(text).find(':') == std::string_view::npos)
        return std::nullopt;
    // A zone ("fe80::1%eth0", "fe80::1%12"): only getaddrinfo knows interface names; numeric,
    // so no resolver.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &list) != 0)
        return std::nullopt;
    std::optional<Address> result;
    // The length check keeps the copy below within s.
    if (list && list->ai_family == AF_INET6 && list->ai_addrlen <= sizeof(sockaddr_storage)) {
        sockaddr_storage s{};
        std::memcpy(&s, list->ai_addr, list->ai_addrlen);
        result = fromSockaddr(s);
        result->port = port;
    }
    ::freeaddrinfo(list);
    return result;
}

std::vector<Address> lookUp(const char *name, std::uint16_t port)
{
    std::vector<Address> out;
    if (!socketsReady())
        return out;
    addrinfo hints{};
    // Without IPv6, only IPv4 is requested, since toSockaddr refuses true IPv6 addresses for an
    // IPv4-only socket.
    hints.ai_family = reachesIPv6() ? AF_UNSPEC : AF_INET;
    // Naming one socket type keeps getaddrinfo from repeating each address per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    // A failed lookup gives an empty list, just as unready sockets do.
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0)
        return out;
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage s{};
        std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
        Address a = fromSockaddr(s);
        a.port = port;
        out.push_back(a);
    }
    ::freeaddrinfo(list);
    return out;
}

} // namespace vaduv::platform
