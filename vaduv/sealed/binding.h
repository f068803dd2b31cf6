// SPDX-License-Identifier: MIT
// Where a sender addressed a datagram: what a pre-shared-key handshake is bound to, and what
// a sender's tables (sessions, cookies) are keyed by.
#ifndef VADUV_SEALED_BINDING_H
#define VADUV_SEALED_BINDING_H

#include "../platform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vaduv::sealed {

// The endpoint: the 16-byte address (IPv4-mapped for IPv4) and the port, big-endian.
using Binding = std::array<std::uint8_t, 16 + 2>;
Binding bindingOf(const std::array<std::uint8_t, 16> &ip, std::uint16_t port);
inline Binding bindingOf(const platform::Address &a) { return bindingOf(a.ip, a.port); }

// For tables keyed by destination: they are the caller's own choice, not an attacker's, so
// FNV-1a is enough.
struct BindingHash {
    std::size_t operator()(const Binding &b) const
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const std::uint8_t c : b)
            h = (h ^ c) * 0x100000001b3ull;
        return std::size_t(h);
    }
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_BINDING_H
