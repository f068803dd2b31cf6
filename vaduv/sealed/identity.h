// SPDX-License-Identifier: MIT
// A peer's identity: an X25519 key pair. The private key stays on its host; the public key is
// what other peers list for it.
//
// An identity file holds one or two lines `identity <64 hex digits>`, each a private key
// (blanks around the fields and empty lines ignored): the first is the identity in use, the
// second the next one during a rotation (what is sealed for it opens too). A public key is
// written as one token of 64 hex digits; the `.pub` file beside an identity file holds that
// token and a newline. The word tells an identity file from a `.pub` file or a pre-shared key
// file, which are bare 64-digit lines: neither is ever taken for an identity.
#ifndef VADUV_SEALED_IDENTITY_H
#define VADUV_SEALED_IDENTITY_H

#include "secret.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vaduv::identity {

inline constexpr std::size_t kKeySize = 32;
inline constexpr char kLinePrefix[] = "identity";

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = secret::Bytes<kKeySize>;

// For hash tables of public keys: the keys are uniformly random, so their first bytes do.
struct KeyHash {
    std::size_t operator()(const PublicKey &k) const noexcept
    {
        std::size_t h = 0;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

struct KeyPair {
    PrivateKey privateKey;
    PublicKey publicKey{};
};

struct Identity {
    KeyPair current;
    std::optional<KeyPair> next;
};

// Built with libsodium: without it there are no identities, and a configured one is refused.
bool available();

// A new random key pair; nullopt without libsodium.
std::optional<KeyPair> generate();

// The key pair of a private key; nullopt without libsodium, and for a degenerate key (one that
// clamps to a value whose public key anyone can compute, such as 64 zero digits).
std::optional<KeyPair> fromPrivate(std::span<const std::uint8_t, kKeySize> privateKey);

// True for the public key of a degenerate private key (above): anyone may hold its identity.
bool degenerate(const PublicKey &publicKey);

// A public key a handshake can use: neither a point of small order (whose shared
// result anyone can guess) nor degenerate. Costs no public-key operation.
bool usable(const PublicKey &publicKey);

// Parses an identity file's text (the format above). nullopt with a reason in error.
std::optional<Identity> parseIdentityText(std::string_view text, std::string &error);

// What an identity file holds for one private key: its line, with a newline.
std::string identityText(const KeyPair &pair);

// The token of a public key: 64 lowercase hex digits.
std::string publicKeyText(const PublicKey &key);

// A public key token; nullopt for anything but 64 hex digits.
std::optional<PublicKey> parsePublicKey(std::string_view token);

} // namespace vaduv::identity

#endif // VADUV_SEALED_IDENTITY_H
