// SPDX-License-Identifier: MIT
#include "pair_keys.h"

#include "secret.h"

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

#include <cstring>

namespace vaduv::pairkeys {

// Runs for every copy, temporaries included, so each copy wipes its own key bytes. Only the bytes
// are overwritten, not other fields such as the id. retireKeys() is called once per object
// destroyed, after its wipe.
PairKeys::~PairKeys()
{
    secret::wipe(send.bytes.data(), send.bytes.size());
    secret::wipe(receive.bytes.data(), receive.bytes.size());
    seal::retireKeys();
}

std::optional<PairKeys> derive(const identity::KeyPair &own, const identity::PublicKey &peer,
                               std::string &reason)
{
#if VADUV_WITH_SODIUM
    static_assert(crypto_kx_SESSIONKEYBYTES == seal::kKeySize);
    if (!identity::available() || !seal::available()) {
        reason = "this build has no identities (no libsodium)";
        return std::nullopt;
    }
    // Both sides compare the same two keys in opposite order, so they get opposite signs and take
    // opposite roles without exchanging a message. With own starting 0x10 and peer 0x20, order is
    // negative here and positive there. Equal keys would give neither side a role, hence the
    // refusal.
    const int order = std::memcmp(own.publicKey.data(), peer.data(), peer.size());
    if (order == 0) {
        reason = "the peer's public key is this peer's own";
        return std::nullopt;
    }
    if (!identity::usable(peer)) {
        reason = "the peer's public key is not a usable X25519 key";
        return std::nullopt;
    }
    secret::Bytes<seal::kKeySize> rx, tx;
    const int rc = order < 0
        ? ::crypto_kx_client_session_keys(rx.data(), tx.data(), own.publicKey.data(),
                                          own.privateKey.data(), peer.data())
        : ::crypto_kx_server_session_keys(rx.data(), tx.data(), own.publicKey.data(),
                                          own.privateKey.data(), peer.data());
    // On failure rx and tx hold no agreed keys, so nothing is built from them.
    if (rc != 0) {
        reason = "the peer's public key is not a usable X25519 key";
        return std::nullopt;
    }
    PairKeys keys;
    keys.send = seal::makeKey(tx.b);
    keys.receive = seal::makeKey(rx.b);
    return keys;
#else
    (void)own, (void)peer;
    reason = "this build has no identities (no libsodium)";
    return std::nullopt;
#endif
}

// The pair key is the message and the deployment key is BLAKE2b's key. The same step applies to
// both directions, so one side's send still equals the other's receive as long as both mix in the
// same deployment key. The input keys stay unchanged.
PairKeys mixed(const PairKeys &keys, const seal::KeyBytes &deploymentKey)
{
    PairKeys out;
#if VADUV_WITH_SODIUM
    auto mix = [&](const seal::Key &k) {
        secret::Bytes<seal::kKeySize> m;
        ::crypto_generichash(m.data(), m.size(), k.bytes.data(), k.bytes.size(),
                             deploymentKey.data(), deploymentKey.size());
        return seal::makeKey(m.b);
    };
    out.send = mix(keys.send);
    out.receive = mix(keys.receive);
#else
    (void)keys, (void)deploymentKey;
#endif
    return out;
}

} // namespace vaduv::pairkeys
