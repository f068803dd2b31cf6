// SPDX-License-Identifier: MIT
// Cookies: proof that the sender of a first message receives datagrams at the address it sends
// from, asked for before a listener does public-key work for it (WireGuard's mac1, mac2 and
// cookie reply, on BLAKE2b).
//
// A first message ends with two 16-byte MACs:
//
//   ... | mac1 (16) | mac2 (16)
//
//   mac1 = MAC(mac1 key, the bytes before mac1)
//   mac2 = MAC(cookie, the bytes before mac2), or 16 zeros when the sender holds no fresh cookie
//
// MAC(key, input) is keyed BLAKE2b with a 16-byte output. Both keys come from 32 bytes M that
// both ends know (the listener's static public key, or a value derived from a shared key):
//   mac1 key   = BLAKE2b-256("mac1----" || M)
//   cookie key = BLAKE2b-256("cookie--" || M)
// mac1 shows the sender knows M, so what a stranger sprays costs the listener one hash; mac2
// shows it received a cookie reply at its address lately, which a listener under load may
// require.
//
// A listener's cookie for an address is MAC(R, address bytes), R being a random secret drawn
// anew once it is 120 s old: a cookie needs no state per sender. A cookie reply (56 bytes) is
//
//   nonce (24, random) | XChaCha20-Poly1305(cookie key, nonce, cookie, ad = the message's mac1)
//
// It opens only with M, so no stranger reads or forges one, and only for the message it
// answers, so an old reply cannot be played back to a sender for a later message.
//
// Only the current R counts: a cookie holds for 120 s at most, less when it was made late in
// R's life, and its sender then gets a new reply, at the cost of one round trip. Accepting the
// previous R too would let a cookie, once seen, pass the check for up to twice as long.
//
// Times are microseconds from a monotonic clock. Without libsodium nothing is stamped or
// answered and every check fails.
#ifndef VADUV_SEALED_COOKIE_H
#define VADUV_SEALED_COOKIE_H

#include "secret.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vaduv::cookie {

inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kMacsSize = 2 * kMacSize; // what every first message ends with
inline constexpr std::size_t kMaterialSize = 32;       // M
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kReplySize = kNonceSize + kMacSize + 16; // nonce, cookie, tag
// The listener's R lives this long.
inline constexpr std::int64_t kSecretLifetimeUs = 120'000'000;
// A sender drops a cookie this much sooner, so that a cookie made just after R was drawn is not
// used for a message that reaches the listener after R changed (a reply's way and a message's
// way, with room for slow paths).
inline constexpr std::int64_t kCookieMarginUs = 5'000'000;
inline constexpr std::int64_t kCookieLifetimeUs = kSecretLifetimeUs - kCookieMarginUs;

using Material = std::span<const std::uint8_t, kMaterialSize>;
using Reply = std::array<std::uint8_t, kReplySize>;

// Built with libsodium: without it nothing here works.
bool available();

// The two keys both ends derive from M.
struct Keys {
    secret::Bytes<32> mac1;
    secret::Bytes<32> cookie;

    explicit Keys(Material material);
};

// The listener's side: one per listener, used by its receiver thread alone.
class Checker {
public:
    explicit Checker(Material material);

    // Whether message ends with a valid mac1 (false when it is shorter than kMacsSize).
    bool checkMac1(std::span<const std::uint8_t> message) const;

    // Whether message ends with a valid mac2 for a cookie given to source under the current R.
    // Checks mac2 alone: the caller has checked mac1 already. source is the datagram's sender as
    // bytes (16-byte address, IPv4-mapped for IPv4, and the 2-byte port).
    bool checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                   std::int64_t nowUs);

    // The cookie reply to message from source; nullopt when message does not end with a valid
    // mac1 (a reply goes only to a sender that knows M).
    std::optional<Reply> reply(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, std::int64_t nowUs);

private:
    // Draws R anew when there is none yet or it is kSecretLifetimeUs old.
    void renew(std::int64_t nowUs);
    secret::Bytes<kMacSize> cookieFor(std::span<const std::uint8_t> source) const;

    Keys m_keys;
    secret::Bytes<32> m_secret; // R
    std::int64_t m_drawnUs = 0;
    bool m_drawn = false;
};

// The sender's side: one per destination. Not thread-safe: one thread stamps and consumes, or
// the caller locks.
class Maker {
public:
    explicit Maker(Material material);

    // Writes mac1 and mac2 into message's last kMacsSize bytes (what is there is overwritten)
    // and remembers the mac1 for a reply. False, changing nothing, when message is shorter.
    bool stamp(std::span<std::uint8_t> message, std::int64_t nowUs);

    // Takes the cookie of a reply to the last message stamped. False, changing nothing, for a
    // reply of the wrong size, altered, under another M, to another message, or to a message
    // whose reply was taken already.
    bool consume(std::span<const std::uint8_t> reply, std::int64_t nowUs);

    // Whether the next stamp carries a cookie (one taken less than kCookieLifetimeUs ago).
    bool holdsCookie(std::int64_t nowUs) const;

private:
    Keys m_keys;
    secret::Bytes<kMacSize> m_cookie;
    std::int64_t m_cookieUs = 0;
    bool m_hasCookie = false;
    std::array<std::uint8_t, kMacSize> m_sentMac1{};
    bool m_awaitingReply = false;
};

} // namespace vaduv::cookie

#endif // VADUV_SEALED_COOKIE_H
