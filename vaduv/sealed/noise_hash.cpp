// SPDX-License-Identifier: MIT
#include "noise_hash.h"

#include <cstring>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::noise {
namespace {

#if VADUV_WITH_SODIUM
static_assert(crypto_generichash_BYTES_MAX >= kHashSize);

// Streams the pieces through BLAKE2b-512; out may be one of the pieces (read before written).
void hashAfter(std::span<const std::uint8_t> first, Pieces pieces, std::span<std::uint8_t, kHashSize> out)
{
    // When hmac calls this, the state has absorbed key-dependent bytes, which is why it is wiped
    // once the digest is out.
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, kHashSize);
    // An empty span may carry a null pointer. Skipping it leaves the digest unchanged, since zero
    // bytes add nothing to the stream.
    if (!first.empty())
        ::crypto_generichash_update(&state, first.data(), first.size());
    for (const auto piece : pieces)
        if (!piece.empty())
            ::crypto_generichash_update(&state, piece.data(), piece.size());
    ::crypto_generichash_final(&state, out.data(), kHashSize);
    ::sodium_memzero(&state, sizeof state);
}
#endif

// Each output is fed back in as input to the next, so the order of the calls is fixed. chainingKey
// is read only for temp, before any output is written, so it may share storage with out1. A null
// out3 stops the chain after two outputs.
void hkdfInto(std::span<const std::uint8_t, kHashSize> chainingKey,
              std::span<const std::uint8_t> inputKeyMaterial, SecretDigest &out1, SecretDigest &out2,
              SecretDigest *out3)
{
    static constexpr std::uint8_t kOne = 1, kTwo = 2, kThree = 3;
    SecretDigest temp;
    hmac(chainingKey, {inputKeyMaterial}, temp.b);
    hmac(temp.b, {std::span(&kOne, 1)}, out1.b);
    // The message here is 65 bytes: the 64 of out1, then the counter byte 2.
    hmac(temp.b, {out1.b, std::span(&kTwo, 1)}, out2.b);
    if (out3)
        hmac(temp.b, {out2.b, std::span(&kThree, 1)}, out3->b);
}

} // namespace

void hash(Pieces pieces, std::span<std::uint8_t, kHashSize> out)
{
#if VADUV_WITH_SODIUM
    hashAfter({}, pieces, out);
#else
    (void)pieces;
    std::memset(out.data(), 0, out.size());
#endif
}

void hmac(std::span<const std::uint8_t> key, Pieces message, std::span<std::uint8_t, kHashSize> out)
{
#if VADUV_WITH_SODIUM
    // Both pads are made before anything is written: out may be the key or a piece.
    secret::Bytes<kBlockSize> inner, outer;
    // Relies on inner starting out as zeros: a 64-byte chaining key leaves 64 zero bytes behind
    // it, and a 200-byte key becomes its 64-byte hash followed by 64 zeros. A key of exactly 128
    // bytes is copied whole.
    if (key.size() > kBlockSize) {
        hashAfter({}, {key}, std::span<std::uint8_t, kHashSize>(inner.data(), kHashSize));
    } else if (!key.empty()) {
        std::memcpy(inner.data(), key.data(), key.size());
    }
    // Copied before the XOR, so both pads start from the same padded key.
    outer = inner;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        inner.b[i] ^= 0x36;
        outer.b[i] ^= 0x5c;
    }
    SecretDigest innerHash;
    hashAfter(inner.b, message, innerHash.b);
    hashAfter(outer.b, {innerHash.b}, out);
#else
    (void)key, (void)message;
    std::memset(out.data(), 0, out.size());
#endif
}

void hkdf(std::span<const std::uint8_t, kHashSize> chainingKey,
          std::span<const std::uint8_t> inputKeyMaterial, SecretDigest &out1, SecretDigest &out2)
{
    hkdfInto(chainingKey, inputKeyMaterial, out1, out2, nullptr);
}

void hkdf(std::span<const std::uint8_t, kHashSize> chainingKey,
          std::span<const std::uint8_t> inputKeyMaterial, SecretDigest &out1, SecretDigest &out2,
          SecretDigest &out3)
{
    hkdfInto(chainingKey, inputKeyMaterial, out1, out2, &out3);
}

} // namespace vaduv::noise
