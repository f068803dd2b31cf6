// SPDX-License-Identifier: MIT
#include "cookie.h"

#include <cstring>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::cookie {
namespace {

// True when now is before since + lifetime; a time before since (a clock that stepped back)
// counts as expired, so nothing is trusted longer than meant. Unsigned, so no range overflows.
bool within(std::int64_t sinceUs, std::int64_t nowUs, std::int64_t lifetimeUs)
{
    // The end is exclusive: with since at 10 s and a lifetime of 120 s, 129 s is within and 130 s
    // is not.
    return nowUs >= sinceUs && std::uint64_t(nowUs) - std::uint64_t(sinceUs) < std::uint64_t(lifetimeUs);
}

#if VADUV_WITH_SODIUM
using Bytes = std::span<const std::uint8_t>;
using Mac = std::array<std::uint8_t, kMacSize>;
using MacBytes = std::span<const std::uint8_t, kMacSize>;

// Where the two MACs sit at a message's end, and what each covers.
Bytes beforeMac1(Bytes m) { return m.first(m.size() - kMacsSize); }
// Covers mac1 as well: in a 100-byte message mac1 covers bytes 0 to 67 and sits at 68 to 83, while
// mac2 covers 0 to 83 and sits at 84 to 99. Callers test for kMacsSize first, as a shorter message
// would make these subtractions wrap.
Bytes beforeMac2(Bytes m) { return m.first(m.size() - kMacSize); }
MacBytes mac1Of(Bytes m) { return m.subspan(m.size() - kMacsSize).first<kMacSize>(); }
MacBytes mac2Of(Bytes m) { return m.last<kMacSize>(); }

static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kReplySize == kNonceSize + kMacSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
// A 16-byte cookie is itself used as a MAC key, so kMacSize has to suit the hash both as output
// and as key length.
static_assert(kMacSize >= crypto_generichash_BYTES_MIN && kMacSize >= crypto_generichash_KEYBYTES_MIN);

bool ready()
{
    // Runs once, on the first call; sodium_init returns 1 when the library was set up already,
    // which counts as success too.
    static const bool ok = ::sodium_init() >= 0;
    return ok;
}

// Writes exactly kMacSize bytes to out. Taking a pointer lets the result go straight into a
// secret::Bytes as well as into a Mac.
template <std::size_t N>
void macInto(std::uint8_t *out, const secret::Bytes<N> &key, Bytes input)
{
    ::crypto_generichash(out, kMacSize, input.data(), input.size(), key.data(), N);
}

template <std::size_t N>
Mac mac(const secret::Bytes<N> &key, Bytes input)
{
    Mac out;
    macInto(out.data(), key, input);
    return out;
}

bool sameMac(MacBytes a, MacBytes b)
{
    // Takes the same time wherever the bytes differ, so timing does not tell how much of a guessed
    // MAC was right.
    return ::sodium_memcmp(a.data(), b.data(), kMacSize) == 0;
}

// BLAKE2b-256(label || material), unkeyed.
secret::Bytes<32> derive(const char (&label)[9], Material material)
{
    // label is eight characters and a terminator; the length 8 below keeps the terminator out of
    // the hash.
    secret::Bytes<32> out;
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, out.size());
    ::crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(label), 8);
    ::crypto_generichash_update(&state, material.data(), material.size());
    ::crypto_generichash_final(&state, out.data(), out.size());
    ::sodium_memzero(&state, sizeof state);
    return out;
}
#endif

} // namespace

bool available()
{
#if VADUV_WITH_SODIUM
    return ready();
#else
    return false;
#endif
}

Keys::Keys(Material material)
{
#if VADUV_WITH_SODIUM
    // The keys are not derived in this case; the methods that use them ask ready() again first and
    // fail.
    if (!ready())
        return;
    mac1 = derive("mac1----", material);
    cookie = derive("cookie--", material);
#else
    (void)material;
#endif
}

Checker::Checker(Material material) : m_keys(material) {}

bool Checker::checkMac1(std::span<const std::uint8_t> message) const
{
#if VADUV_WITH_SODIUM
    if (message.size() < kMacsSize || !ready())
        return false;
    const Mac expected = mac(m_keys.mac1, beforeMac1(message));
    return sameMac(expected, mac1Of(message));
#else
    (void)message;
    return false;
#endif
}

void Checker::renew(std::int64_t nowUs)
{
#if VADUV_WITH_SODIUM
    // m_drawn is needed because m_drawnUs starts at 0, a possible clock reading: without it a
    // secret never drawn would pass as current for the first 120 s.
    if (m_drawn && within(m_drawnUs, nowUs, kSecretLifetimeUs))
        return;
    ::randombytes_buf(m_secret.data(), m_secret.size());
    m_drawnUs = nowUs;
    m_drawn = true;
#else
    (void)nowUs;
#endif
}

// Call renew() first: this uses m_secret as it stands. The same source bytes give the same cookie
// until the next draw, and another port gives another cookie.
secret::Bytes<kMacSize> Checker::cookieFor(std::span<const std::uint8_t> source) const
{
    secret::Bytes<kMacSize> cookie;
#if VADUV_WITH_SODIUM
    macInto(cookie.data(), m_secret, source);
#else
    (void)source;
#endif
    return cookie;
}

bool Checker::checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                        std::int64_t nowUs)
{
#if VADUV_WITH_SODIUM
    if (message.size() < kMacsSize || !ready())
        return false;
    // Renewing here too makes a cookie from an expired secret fail even when no reply has been
    // made since.
    renew(nowUs);
    const Mac expected = mac(cookieFor(source), beforeMac2(message));
    return sameMac(expected, mac2Of(message));
#else
    (void)message, (void)source, (void)nowUs;
    return false;
#endif
}

std::optional<Reply> Checker::reply(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> source, std::int64_t nowUs)
{
#if VADUV_WITH_SODIUM
    // Comes first so that a message without a valid mac1 costs no encryption; it also ensures the
    // length that mac1Of needs below.
    if (!checkMac1(message))
        return std::nullopt;
    renew(nowUs);
    const secret::Bytes<kMacSize> cookie = cookieFor(source);
    const auto ad = mac1Of(message);
    Reply out;
    ::randombytes_buf(out.data(), kNonceSize);
    unsigned long long sealed = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &sealed, cookie.data(),
                                                 cookie.size(), ad.data(), ad.size(), nullptr,
                                                 out.data(), m_keys.cookie.data());
    // The 16-byte cookie and its 16-byte tag make 32 bytes, which fill the reply after the 24-byte
    // nonce.
    if (sealed != kReplySize - kNonceSize)
        return std::nullopt;
    return out;
#else
    (void)message, (void)source, (void)nowUs;
    return std::nullopt;
#endif
}

Maker::Maker(Material material) : m_keys(material) {}

bool Maker::holdsCookie(std::int64_t nowUs) const
{
    return m_hasCookie && within(m_cookieUs, nowUs, kCookieLifetimeUs);
}

bool Maker::stamp(std::span<std::uint8_t> message, std::int64_t nowUs)
{
#if VADUV_WITH_SODIUM
    if (message.size() < kMacsSize || !ready())
        return false;
    // mac1 has to be in the message before mac2 is computed, since mac2 covers it.
    const Mac mac1 = mac(m_keys.mac1, beforeMac1(message));
    std::memcpy(message.data() + message.size() - kMacsSize, mac1.data(), kMacSize);
    // Stays zero without a fresh cookie, and is still written, so no old bytes remain in the
    // field.
    Mac mac2{};
    if (holdsCookie(nowUs))
        mac2 = mac(m_cookie, beforeMac2(message));
    std::memcpy(message.data() + message.size() - kMacSize, mac2.data(), kMacSize);
    // Replaces the previous message's mac1, so a late reply to that one no longer opens.
    m_sentMac1 = mac1;
    m_awaitingReply = true;
    return true;
#else
    (void)message, (void)nowUs;
    return false;
#endif
}

bool Maker::consume(std::span<const std::uint8_t> reply, std::int64_t nowUs)
{
#if VADUV_WITH_SODIUM
    if (reply.size() != kReplySize || !m_awaitingReply || !ready())
        return false;
    // Decrypted into a local, so a reply that fails leaves the cookie already held untouched.
    secret::Bytes<kMacSize> cookie;
    unsigned long long opened = 0;
    const std::uint8_t *nonce = reply.data();
    const std::uint8_t *sealed = nonce + kNonceSize;
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &opened, nullptr, sealed,
                                                     kReplySize - kNonceSize, m_sentMac1.data(),
                                                     m_sentMac1.size(), nonce, m_keys.cookie.data())
            != 0
        || opened != kMacSize)
        return false;
    m_cookie = cookie;
    m_cookieUs = nowUs;
    m_hasCookie = true;
    m_awaitingReply = false; // one reply per message: a copy played back later changes nothing
    return true;
#else
    (void)reply, (void)nowUs;
    return false;
#endif
}

} // namespace vaduv::cookie
