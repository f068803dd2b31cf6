// SPDX-License-Identifier: MIT
// The pre-shared key of the sealed link (docs/security.md): a key and its short id, the ring a
// peer holds (the key in use, and the next one during a rotation), and the text of a key file.
// A key alone makes the NNpsk0 handshake; with identities it is mixed in as IKpsk2's psk.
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
// The room the sealed link takes from a datagram (VADUV_SEAL_OVERHEAD): a version 1 datagram
// sent sealed is at most 1232 - 60 bytes. A transport message adds 40 (session.h); the rest
// leaves room for what a later version may add without a change to the interface.
inline constexpr std::size_t kOverhead = 60;

using KeyBytes = std::array<std::uint8_t, kKeySize>;

// One key and its short id (derived from the key, so peers need not agree on numbering).
struct Key {
    KeyBytes bytes{};
    std::uint8_t id = 0;
};

// What a peer holds: the key its handshakes use and, during a rotation, the next one a
// listener also takes. Wiped when destroyed.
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

} // namespace vaduv::seal

#endif // VADUV_SEAL_H
