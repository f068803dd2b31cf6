// SPDX-License-Identifier: MIT
// Who seals what, and with which key: the one seam between the sealed exchange (a sender's
// request, a listener's admission) and the keys. One key ring for every peer is RingKeys
// below; keys of their own for each pair of peers are IdentityKeys (identity_keys.h). The
// outer key id byte only selects which key to try.
#ifndef VADUV_SEALED_LINK_H
#define VADUV_SEALED_LINK_H

#include "../platform.h"
#include "seal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vaduv::sealed {

// A request is bound to the endpoint it was sent to: the 16-byte address (IPv4-mapped for
// IPv4) and the port, big-endian. The listener checks it against its own.
using Binding = std::array<std::uint8_t, seal::kBindingSize>;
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

// A datagram opened, and the key that opened it: answers go out under that key.
struct Opened {
    seal::Inner inner;
    std::span<const std::uint8_t> plain; // inside the caller's buffer
    const seal::Key *key = nullptr;      // lives as long as the Keys that opened it
    // Listener: whose share of the replay records a new sender of this request counts
    // against (replay.h); 0 for none.
    std::uint64_t share = 0;
};

class Keys {
public:
    virtual ~Keys() = default;

    // Sender: seals a request or ping for the destination `to` (bound to it) into out; the
    // sealed size, or 0 when it does not fit or no key serves `to`.
    virtual std::size_t sealRequest(const platform::Address &to, const seal::Inner &inner,
                                    std::span<const std::uint8_t> plain,
                                    std::span<std::uint8_t> out) const = 0;
    // Sender: opens an answer from `from` to a request sealRequest sealed for it; only the
    // key that sealed the request may open it.
    virtual std::optional<Opened> openAnswer(const platform::Address &from,
                                             std::span<const std::uint8_t> datagram,
                                             std::span<std::uint8_t> buffer) const = 0;
    // Listener: opens a request or ping that reached the endpoint `local` from `from`.
    virtual std::optional<Opened> openRequest(const Binding &local, const platform::Address &from,
                                              std::span<const std::uint8_t> datagram,
                                              std::span<std::uint8_t> buffer) const = 0;
    // Listener: seals the answer to `request` (opened by openRequest) into out.
    virtual std::size_t sealAnswer(const Opened &request, const seal::Inner &inner,
                                   std::span<const std::uint8_t> plain,
                                   std::span<std::uint8_t> out) const = 0;
};

// One pre-shared key ring for every peer: the current key seals requests, both keys open
// requests, an answer goes out under the key its request came with, and a sender takes
// answers under the current key only (the key it sealed with). The ring must outlive this.
class RingKeys final : public Keys {
public:
    explicit RingKeys(const seal::KeyRing &ring) : m_ring(ring) {}

    std::size_t sealRequest(const platform::Address &to, const seal::Inner &inner,
                            std::span<const std::uint8_t> plain,
                            std::span<std::uint8_t> out) const override;
    std::optional<Opened> openAnswer(const platform::Address &from,
                                     std::span<const std::uint8_t> datagram,
                                     std::span<std::uint8_t> buffer) const override;
    std::optional<Opened> openRequest(const Binding &local, const platform::Address &from,
                                      std::span<const std::uint8_t> datagram,
                                      std::span<std::uint8_t> buffer) const override;
    std::size_t sealAnswer(const Opened &request, const seal::Inner &inner,
                           std::span<const std::uint8_t> plain,
                           std::span<std::uint8_t> out) const override;

private:
    const seal::KeyRing &m_ring;
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_LINK_H
