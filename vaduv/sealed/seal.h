// SPDX-License-Identifier: MIT
// The sealed datagram: a plain datagram (header and body) encrypted and authenticated with a
// pre-shared key, so that only a holder of the key can read, forge or alter it.
//
//   magic "VD" (2) | version 2 (1) | key id (1) | nonce (24) | ciphertext | tag (16)
//
// The ciphertext holds a stamp (8, microseconds of the sender's wall clock, big-endian)
// followed by the plain datagram. The first 28 bytes are authenticated as associated data.
// XChaCha20-Poly1305 (IETF) from libsodium; the 192-bit nonce is random for every datagram.
// docs/security.md explains the choices.
#ifndef VADUV_SEAL_H
#define VADUV_SEAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vaduv::seal {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::uint8_t kSealedVersion = 2;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kStampSize = 8;
inline constexpr std::size_t kOuterSize = 4 + kNonceSize;
// What a sealed datagram adds to the plain one it carries.
inline constexpr std::size_t kOverhead = kOuterSize + kStampSize + kTagSize;

using KeyBytes = std::array<std::uint8_t, kKeySize>;

// One key and its short id (derived from the key, so peers need not agree on numbering).
struct Key {
    KeyBytes bytes{};
    std::uint8_t id = 0;
};

// What a peer holds: the key it seals with and, during a rotation, the next one it also
// opens with. Wiped when destroyed.
struct KeyRing {
    Key current;
    std::optional<Key> next;

    KeyRing() = default;
    KeyRing(const KeyRing &) = default;
    KeyRing &operator=(const KeyRing &) = default;
    ~KeyRing();
};

// Built with libsodium: without it no key can be used, and a configured key is refused.
bool available();

// Makes a Key from raw bytes (computes its id). available() must hold.
Key makeKey(std::span<const std::uint8_t, kKeySize> bytes);

// A fresh random key. available() must hold.
KeyBytes randomKey();

// Parses a key file's text: one or two keys of 64 hex digits, one per line (the first seals,
// the second is also accepted), surrounding blanks ignored. nullopt when malformed.
std::optional<KeyRing> parseKeyText(std::string_view text);

// The text a key file holds for one key: 64 lowercase hex digits and a newline.
std::string keyText(const KeyBytes &key);

// True when the datagram claims to be sealed (magic and version); proves nothing yet.
bool looksSealed(std::span<const std::uint8_t> datagram);

// Seals plain under key with the given stamp into out; returns the sealed size, or 0 when
// it does not fit out.
std::size_t seal(const Key &key, std::uint64_t stamp, std::span<const std::uint8_t> plain,
                 std::span<std::uint8_t> out);

struct Opened {
    std::uint64_t stamp = 0;
    std::span<const std::uint8_t> plain; // inside the caller's buffer
    bool withNext = false;               // opened with the ring's next key
};

// Opens a sealed datagram with the ring's key its id names (both, should their ids clash),
// writing the plain datagram into buffer. nullopt for anything not sealed by a key of the
// ring, altered, truncated or too large for buffer.
std::optional<Opened> open(const KeyRing &ring, std::span<const std::uint8_t> datagram,
                           std::span<std::uint8_t> buffer);

} // namespace vaduv::seal

#endif // VADUV_SEAL_H
