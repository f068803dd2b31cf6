// SPDX-License-Identifier: MIT
// The sealed datagram: a plain datagram (header and body) encrypted and authenticated with a
// key, so that only a holder of the key can read, forge or alter it.
//
//   magic "VD" (2) | version 3 (1) | key id (1) | nonce (24) | ciphertext | tag (16)
//
// The ciphertext holds the inner fields, then the plain datagram:
//
//   instance (8, uint64) | stamp (8, int64) | plain version 1 datagram
//
// both big-endian. The associated data are the first 28 bytes followed by the binding: for a
// request or ping, the destination it was sent to (16-byte address, IPv4-mapped for IPv4, and
// the 2-byte port), so that it opens nowhere else; for an answer, nothing. XChaCha20-Poly1305
// (IETF) from libsodium; the 192-bit nonce is a random 16-byte prefix drawn once per thread
// (again in a forked child) and a 64-bit counter, big-endian, so no two datagrams share one.
// docs/protocol.md states the fields' meaning, docs/security.md the choices.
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
inline constexpr std::uint8_t kSealedVersion = 3;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kInnerSize = 8 + 8; // instance and stamp
inline constexpr std::size_t kOuterSize = 4 + kNonceSize;
// What a sealed datagram adds to the plain one it carries.
inline constexpr std::size_t kOverhead = kOuterSize + kInnerSize + kTagSize;
// A request's binding: the destination's address (16) and port (2).
inline constexpr std::size_t kBindingSize = 16 + 2;
// No datagram, sealed or not, is larger (the plain protocol's limit).
inline constexpr std::size_t kMaxSealed = 1232;

// The fields sealed ahead of the plain datagram.
struct Inner {
    std::uint64_t instance = 0; // the listener instance a request is meant for, or answers from
    std::int64_t stamp = 0;     // microseconds on that instance's clock
};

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

// To be called when a key goes (after wiping it): every thread drops the subkeys it derived
// from the keys it holds, at its next seal or open. A KeyRing does so when destroyed.
void retireKeys();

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

// Seals inner and plain under key, bound to binding (empty, or kBindingSize bytes), into out;
// returns the sealed size, or 0 when it does not fit out or kMaxSealed.
std::size_t seal(const Key &key, std::span<const std::uint8_t> binding, const Inner &inner,
                 std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

struct Opened {
    Inner inner;
    std::span<const std::uint8_t> plain; // inside the caller's buffer
    bool withNext = false;               // opened with the ring's next key
};

// Opens a sealed datagram bound to binding with the ring's key its id names (both, should
// their ids clash), writing what it holds into buffer. nullopt for anything larger than
// kMaxSealed, not sealed by a key of the ring for this binding, altered, truncated, or too
// large for buffer.
std::optional<Opened> open(const KeyRing &ring, std::span<const std::uint8_t> binding,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer);
// The same with one key (when its id matches).
std::optional<Opened> open(const Key &key, std::span<const std::uint8_t> binding,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer);

} // namespace vaduv::seal

#endif // VADUV_SEAL_H
