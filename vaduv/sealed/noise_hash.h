// SPDX-License-Identifier: MIT
// The hash functions of the Noise handshake (noise.h), for BLAKE2b:
//
//   hash(pieces)         BLAKE2b-512 of the pieces one after the other (libsodium, unkeyed)
//   hmac(key, pieces)    HMAC-BLAKE2b as RFC 2104 builds it over 128-byte blocks: a key of
//                        more than 128 bytes is hashed first, a shorter one padded with zeros.
//                        Not BLAKE2b's own keyed mode, which gives other values.
//   hkdf(ck, ikm)        temp = hmac(ck, ikm), out1 = hmac(temp, 0x01),
//                        out2 = hmac(temp, out1 || 0x02), out3 = hmac(temp, out2 || 0x03)
//
// Every intermediate value that depends on a key is wiped before returning. Without
// libsodium (noise::available() false) the outputs are zeros: nothing may rely on them.
#ifndef VADUV_SEALED_NOISE_HASH_H
#define VADUV_SEALED_NOISE_HASH_H

#include "secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vaduv::noise {

inline constexpr std::size_t kHashSize = 64;   // HASHLEN
inline constexpr std::size_t kBlockSize = 128; // BLOCKLEN

using Digest = std::array<std::uint8_t, kHashSize>;
// A chaining key or an HKDF output: as secret as the keys it yields.
using SecretDigest = secret::Bytes<kHashSize>;
// Byte strings hashed one after the other, as if concatenated.
using Pieces = std::initializer_list<std::span<const std::uint8_t>>;

void hash(Pieces pieces, std::span<std::uint8_t, kHashSize> out);

void hmac(std::span<const std::uint8_t> key, Pieces message, std::span<std::uint8_t, kHashSize> out);

void hkdf(std::span<const std::uint8_t, kHashSize> chainingKey,
          std::span<const std::uint8_t> inputKeyMaterial, SecretDigest &out1, SecretDigest &out2);
void hkdf(std::span<const std::uint8_t, kHashSize> chainingKey,
          std::span<const std::uint8_t> inputKeyMaterial, SecretDigest &out1, SecretDigest &out2,
          SecretDigest &out3);

} // namespace vaduv::noise

#endif // VADUV_SEALED_NOISE_HASH_H
