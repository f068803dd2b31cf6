// SPDX-License-Identifier: MIT
#include "identity.h"

#include "../text_file.h"
#include "hex.h"

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

#include <algorithm>
#include <cstring>

namespace vaduv::identity {
namespace {

// Spaces and tabs separate the fields of a line; a '\r' of a Windows line end counts as one.
constexpr std::string_view kBlanks = " \t\r";

#if VADUV_WITH_SODIUM
static_assert(kKeySize == crypto_kx_PUBLICKEYBYTES && kKeySize == crypto_kx_SECRETKEYBYTES);
static_assert(crypto_kx_SECRETKEYBYTES == crypto_scalarmult_SCALARBYTES);

// X25519 clamps a private key (low three bits and the top bit cleared, bit 254 set), so every
// key whose other bits are all zero, or all one, yields one of two public keys that anyone
// can compute. Compared by the public key: the digits of such a key take many forms.
bool degenerateKey(const PublicKey &publicKey)
{
    static const std::array<PublicKey, 2> known = [] {
        std::array<PublicKey, 2> k{};
        std::array<std::uint8_t, kKeySize> scalar{};
        ::crypto_scalarmult_base(k[0].data(), scalar.data());
        scalar.fill(0xFF);
        ::crypto_scalarmult_base(k[1].data(), scalar.data());
        return k;
    }();
    return std::find(known.begin(), known.end(), publicKey) != known.end();
}
#endif

} // namespace

bool available()
{
#if VADUV_WITH_SODIUM
    static const bool ok = ::sodium_init() >= 0;
    return ok;
#else
    return false;
#endif
}

std::optional<KeyPair> generate()
{
#if VADUV_WITH_SODIUM
    if (!available())
        return std::nullopt;
    KeyPair pair;
    ::crypto_kx_keypair(pair.publicKey.data(), pair.privateKey.data());
    return pair;
#else
    return std::nullopt;
#endif
}

std::optional<KeyPair> fromPrivate(std::span<const std::uint8_t, kKeySize> privateKey)
{
#if VADUV_WITH_SODIUM
    if (!available())
        return std::nullopt;
    KeyPair pair;
    std::memcpy(pair.privateKey.data(), privateKey.data(), kKeySize);
    // crypto_kx's key pairs are X25519's: the public key is the private scalar times the base.
    if (::crypto_scalarmult_base(pair.publicKey.data(), pair.privateKey.data()) != 0
        || degenerateKey(pair.publicKey))
        return std::nullopt;
    return pair;
#else
    (void)privateKey;
    return std::nullopt;
#endif
}

std::optional<Identity> parseIdentityText(std::string_view text, std::string &error)
{
    std::optional<KeyPair> pairs[2];
    std::size_t count = 0;
    for (const std::string_view line : textfile::split(text, '\n')) {
        const auto fields = textfile::fields(line, kBlanks);
        const std::size_t n = fields.size();
        if (n == 0)
            continue;
        if (n == 1 && hex::parse<kKeySize>(fields[0])) {
            // Said apart from the two other 64-digit files a peer holds, which must never be
            // taken for its identity.
            error = "a bare key of 64 hex digits: a public key (.pub) or a pre-shared key, not an "
                    "identity (vaduv keygen --identity makes one)";
            return std::nullopt;
        }
        if (n != 2 || fields[0] != kLinePrefix) {
            error = "expected lines of the form '" + std::string(kLinePrefix) + " <64 hex digits>'";
            return std::nullopt;
        }
        if (count == 2) {
            error = "more than two private keys (the one in use and the next)";
            return std::nullopt;
        }
        auto bytes = hex::parse<kKeySize>(fields[1]);
        if (!bytes) {
            error = count == 0 ? "the first private key is not 64 hex digits"
                               : "the second private key is not 64 hex digits";
            return std::nullopt;
        }
        pairs[count] = fromPrivate(*bytes);
        secret::wipe(bytes->data(), bytes->size());
        if (!pairs[count]) {
            error = available() ? "not a usable private key (one whose public key anyone can compute)"
                                : "this build has no identities (no libsodium)";
            return std::nullopt;
        }
        ++count;
    }
    if (count == 0) {
        error = "no private key";
        return std::nullopt;
    }
    if (count == 2 && pairs[0]->privateKey == pairs[1]->privateKey) {
        error = "the same private key twice";
        return std::nullopt;
    }
    Identity id{*pairs[0], std::nullopt};
    if (count == 2)
        id.next = *pairs[1];
    return id;
}

bool usable(const PublicKey &publicKey)
{
    // The points of small order, whose shared result with any private key is one of a few
    // values (crypto_kx refuses them): u = 0, 1, the two of order 8, p - 1, and p, p + 1 as
    // unreduced encodings of 0 and 1. X25519 ignores the top bit, so it is not compared.
    static const std::array<PublicKey, 7> smallOrder = [] {
        constexpr std::array<std::string_view, 7> texts = {
            "0000000000000000000000000000000000000000000000000000000000000000",
            "0100000000000000000000000000000000000000000000000000000000000000",
            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        };
        std::array<PublicKey, 7> keys{};
        for (std::size_t i = 0; i < texts.size(); ++i)
            keys[i] = *hex::parse<kKeySize>(texts[i]);
        return keys;
    }();
    PublicKey masked = publicKey;
    masked[kKeySize - 1] &= 0x7F;
    if (std::find(smallOrder.begin(), smallOrder.end(), masked) != smallOrder.end())
        return false;
    return !degenerate(publicKey);
}

bool degenerate(const PublicKey &publicKey)
{
#if VADUV_WITH_SODIUM
    return available() && degenerateKey(publicKey);
#else
    (void)publicKey;
    return false;
#endif
}

std::string identityText(const KeyPair &pair)
{
    return std::string(kLinePrefix) + ' ' + hex::text(pair.privateKey.b) + '\n';
}

std::string publicKeyText(const PublicKey &key)
{
    return hex::text(key);
}

std::optional<PublicKey> parsePublicKey(std::string_view token)
{
    return hex::parse<kKeySize>(token);
}

} // namespace vaduv::identity
