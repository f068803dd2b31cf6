// SPDX-License-Identifier: MIT
// The sealing seam with identities: every pair of peers has its own keys, one per direction
// (pair_keys.h), and the peers file decides who may send what from where.
//
//   sender    seals a request for the one peer routing.h finds for its kind and destination,
//             with the pair's sending key, and opens only that peer's answer;
//   listener  opens a request with the receiving key of a listed peer (the key id byte names
//             the few to try), runs it only when authorization.h allows it, and answers with
//             the same pair's sending key.
//
// One object per request or received datagram, over a snapshot of the keyed table that must
// outlive it.
#ifndef VADUV_SEALED_IDENTITY_KEYS_H
#define VADUV_SEALED_IDENTITY_KEYS_H

#include "authorization.h"
#include "link.h"
#include "peer_keys.h"
#include "routing.h"

#include <string>

namespace vaduv::sealed {

class IdentityKeys final : public Keys {
public:
    explicit IdentityKeys(const peerkeys::KeyedTable &table) : m_table(table) {}

    // Sender: before sealing, the peer the plain request goes to; none, with a reason naming
    // the candidates, when there is not exactly one.
    routing::Route route(const platform::Address &to, std::span<const std::uint8_t> plain) const;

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

    // Listener: why the last datagram that opened was refused (static text), or null.
    const char *refusal() const { return m_refusal; }

private:
    const peerkeys::KeyedTable &m_table;
    // Sender: the set the request is sealed with (found by route()), the only one its answer
    // may open with.
    mutable const peerkeys::KeySet *m_sealedWith = nullptr;
    mutable const char *m_refusal = nullptr;
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_IDENTITY_KEYS_H
