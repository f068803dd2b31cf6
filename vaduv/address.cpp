// SPDX-License-Identifier: MIT
// The parts of the platform layer that ask the system nothing: addresses as plain bytes.
#include "platform.h"

#include <algorithm>
#include <cstdio>

namespace vaduv::platform {
namespace {

// Classifies and prints addresses held as sixteen bytes plus a port. An IPv4 address lies in the
// same sixteen bytes behind this twelve-byte prefix: fromV4 writes it, isV4 compares it, and
// kindOf and toText ask isV4 first and then read the last four bytes as the IPv4 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

} // namespace

bool Address::isV4() const
{
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

Address fromV4(const std::array<std::uint8_t, 4> &v4, std::uint16_t port)
{
    Address a;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.ip.begin());
    std::copy(v4.begin(), v4.end(), a.ip.begin() + 12);
    a.port = port;
    return a;
}

AddressKind kindOf(const Address &a)
{
    if (a.isV4()) {
        const std::uint8_t *b = a.ip.data() + 12;
        if (b[0] == 0) // 0.0.0.0/8, "this network"
            return AddressKind::Unspecified;
        // The mask keeps the top four bits, so first bytes 224 to 239 match: 239 is 0xEF, and 0xEF
        // & 0xF0 is 0xE0.
        if ((b[0] & 0xF0) == 0xE0) // 224.0.0.0/4
            return AddressKind::Multicast;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)
            return AddressKind::Broadcast;
        return AddressKind::Unicast;
    }
    if (std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t x) { return x == 0; }))
        return AddressKind::Unspecified; // ::
    if (a.ip[0] == 0xFF) // ff00::/8
        return AddressKind::Multicast;
    return AddressKind::Unicast;
}

std::string toText(const Address &a)
{
    char buf[64];
    if (a.isV4()) {
        const std::uint8_t *b = a.ip.data() + 12;
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(a.port));
        return buf;
    }
    // Eight groups in hex, the longest run of two or more zero groups written "::" (RFC 5952).
    std::array<unsigned, 8> g;
    for (std::size_t i = 0; i < 8; ++i)
        g[i] = unsigned(a.ip[2 * i]) << 8 | a.ip[2 * i + 1];
    // Starting runLen at 1 rules out a lone zero group; runAt stays 8 when no run qualifies. The
    // strict comparison below keeps the first of two equal runs.
    std::size_t runAt = 8, runLen = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i > runLen) {
            runAt = i;
            runLen = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string text = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == runAt) {
            text += "::";
            i += runLen - 1;
            continue;
        }
        // The "::" already separates, so the group after it gets no colon. For ::1 the run covers
        // groups 0 to 6, and group 7 equals 0 + 7.
        if (i > 0 && i != runAt + runLen)
            text += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        text += buf;
    }
    std::snprintf(buf, sizeof buf, "]:%u", unsigned(a.port));
    return text + buf;
}

} // namespace vaduv::platform
