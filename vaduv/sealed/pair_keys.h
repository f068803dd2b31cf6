// SPDX-License-Identifier: MIT
// The keys two peers share, one per direction, derived from their identities alone: what A
// seals for B opens only at B (not at A, so nothing sealed by one side can be reflected back
// to it, and not at any third peer).
//
//   (rx, tx) = libsodium crypto_kx session keys of the pair (X25519, then BLAKE2b-512 of the
//              shared point and both public keys). The peer whose public key is smaller
//              (compared as bytes) takes crypto_kx's client side, the other the server side,
//              so A's tx is B's rx.
//   send     = tx, receive = rx                                  without a deployment key
//   send     = BLAKE2b-256(tx, key = K), receive = BLAKE2b-256(rx, key = K)
//                                                  with a deployment key K (crypto_generichash)
//
// While the deployment key rotates (a key ring of current and next), a pair has one set of
// keys per deployment key: the current one seals, both open.
//
// Mixing a deployment key in means a stolen identity alone opens nothing without it too.
#ifndef VADUV_SEALED_PAIR_KEYS_H
#define VADUV_SEALED_PAIR_KEYS_H

#include "identity.h"
#include "seal.h"

#include <optional>
#include <string>

namespace vaduv::pairkeys {

struct PairKeys {
    seal::Key send;
    seal::Key receive;

    PairKeys() = default;
    PairKeys(const PairKeys &) = default;
    PairKeys &operator=(const PairKeys &) = default;
    ~PairKeys();
};

// The keys between own and peer before any deployment key is mixed in. nullopt with a reason
// when there are none: the two are one identity, the peer's public key is not a usable X25519
// point, or the build has no libsodium.
std::optional<PairKeys> derive(const identity::KeyPair &own, const identity::PublicKey &peer,
                               std::string &reason);

// The same keys with a deployment key mixed in.
PairKeys mixed(const PairKeys &keys, const seal::KeyBytes &deploymentKey);

} // namespace vaduv::pairkeys

#endif // VADUV_SEALED_PAIR_KEYS_H
