// SPDX-License-Identifier: MIT
#include "seal.h"

#include <algorithm>
#include <cstring>

#if VADUV_WITH_SODIUM
#include "../platform.h"

#include <sodium.h>

#include <atomic>
#endif

namespace vaduv::seal {
namespace {

constexpr std::uint8_t kMagic0 = 'V';
constexpr std::uint8_t kMagic1 = 'D';

#if VADUV_WITH_SODIUM
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Bumped in the child of every fork, so that no nonce drawn for the parent is used twice.
std::atomic<std::uint64_t> g_forks{0};

bool ready()
{
    static const bool ok = [] {
        platform::onForkChild([] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return ::sodium_init() >= 0;
    }();
    return ok;
}

// Random nonces drawn in blocks, one system call per 32 datagrams instead of one each (it
// was a fifth of the cost of sealing a datagram). Per thread, so no lock; dropped in a forked
// child, which must never repeat its parent's nonces under the same key.
class NoncePool {
public:
    void take(std::uint8_t *nonce)
    {
        const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
        if (m_used == m_bytes.size() || forks != m_forks) {
            ::randombytes_buf(m_bytes.data(), m_bytes.size());
            m_used = 0;
            m_forks = forks;
        }
        std::memcpy(nonce, m_bytes.data() + m_used, kNonceSize);
        m_used += kNonceSize;
    }

private:
    std::array<std::uint8_t, 32 * kNonceSize> m_bytes{};
    std::size_t m_used = m_bytes.size();
    std::uint64_t m_forks = 0;
};
thread_local NoncePool t_nonces;

// The associated data: the outer bytes, then the binding.
struct Associated {
    std::array<std::uint8_t, kOuterSize + kBindingSize> bytes{};
    std::size_t size = 0;
    Associated(const std::uint8_t *outer, std::span<const std::uint8_t> binding)
    {
        std::memcpy(bytes.data(), outer, kOuterSize);
        const std::size_t extra = std::min(binding.size(), kBindingSize);
        if (extra)
            std::memcpy(bytes.data() + kOuterSize, binding.data(), extra);
        size = kOuterSize + extra;
    }
};

std::optional<std::size_t> openWith(const Key &key, std::span<const std::uint8_t> binding,
                                    std::span<const std::uint8_t> datagram,
                                    std::span<std::uint8_t> buffer)
{
    const std::size_t cipherLen = datagram.size() - kOuterSize;
    if (buffer.size() < cipherLen - kTagSize)
        return std::nullopt;
    const Associated ad(datagram.data(), binding);
    unsigned long long plainLen = 0;
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt(
            buffer.data(), &plainLen, nullptr, datagram.data() + kOuterSize, cipherLen,
            ad.bytes.data(), ad.size, datagram.data() + 4, key.bytes.data())
        != 0)
        return std::nullopt;
    return std::size_t(plainLen);
}

void putU64(std::uint8_t *p, std::uint64_t v)
{
    for (std::size_t i = 0; i < 8; ++i)
        p[i] = std::uint8_t(v >> (8 * (7 - i)));
}

std::uint64_t getU64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}
#endif

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<KeyBytes> parseHexKey(std::string_view s)
{
    if (s.size() != 2 * kKeySize)
        return std::nullopt;
    KeyBytes k{};
    for (std::size_t i = 0; i < kKeySize; ++i) {
        const int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        k[i] = std::uint8_t(hi << 4 | lo);
    }
    return k;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

KeyRing::~KeyRing()
{
#if VADUV_WITH_SODIUM
    ::sodium_memzero(current.bytes.data(), current.bytes.size());
    if (next)
        ::sodium_memzero(next->bytes.data(), next->bytes.size());
#else
    // Nothing secret is ever held without libsodium, but leave no key behind either way.
    std::memset(current.bytes.data(), 0, current.bytes.size());
#endif
}

bool available()
{
#if VADUV_WITH_SODIUM
    return ready();
#else
    return false;
#endif
}

Key makeKey(std::span<const std::uint8_t, kKeySize> bytes)
{
    Key k;
    std::memcpy(k.bytes.data(), bytes.data(), kKeySize);
#if VADUV_WITH_SODIUM
    // The id is a hash of the key: it names the key without telling anything about it.
    static constexpr char kLabel[] = "vaduv key id";
    std::uint8_t digest[crypto_generichash_BYTES];
    ::crypto_generichash(digest, sizeof digest, k.bytes.data(), k.bytes.size(),
                         reinterpret_cast<const unsigned char *>(kLabel), sizeof kLabel - 1);
    k.id = digest[0];
#endif
    return k;
}

KeyBytes randomKey()
{
    KeyBytes k{};
#if VADUV_WITH_SODIUM
    if (ready())
        ::crypto_aead_xchacha20poly1305_ietf_keygen(k.data());
#endif
    return k;
}

std::optional<KeyRing> parseKeyText(std::string_view text)
{
    std::string_view keys[3];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i]))
            ++i;
        if (i > start) {
            if (count == 2)
                return std::nullopt; // at most the current and the next key
            keys[count++] = text.substr(start, i - start);
        }
    }
    if (count == 0)
        return std::nullopt;
    KeyRing ring;
    auto current = parseHexKey(keys[0]);
    if (!current)
        return std::nullopt;
    ring.current = makeKey(*current);
    if (count == 2) {
        auto next = parseHexKey(keys[1]);
        if (!next)
            return std::nullopt;
        ring.next = makeKey(*next);
    }
    return ring;
}

std::string keyText(const KeyBytes &key)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * kKeySize + 1);
    for (const std::uint8_t b : key) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    s += '\n';
    return s;
}

bool looksSealed(std::span<const std::uint8_t> datagram)
{
    return datagram.size() >= kOuterSize && datagram[0] == kMagic0 && datagram[1] == kMagic1
        && datagram[2] == kSealedVersion;
}

std::size_t seal(const Key &key, std::span<const std::uint8_t> binding, const Inner &inner,
                 std::span<const std::uint8_t> plain, std::span<std::uint8_t> out)
{
#if VADUV_WITH_SODIUM
    if (!ready() || out.size() < plain.size() + kOverhead
        || plain.size() + kOverhead > kMaxSealed || binding.size() > kBindingSize)
        return 0;
    std::uint8_t *p = out.data();
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kSealedVersion;
    p[3] = key.id;
    t_nonces.take(p + 4);
    // The inner fields and the datagram are laid out in place and encrypted there.
    std::uint8_t *in = p + kOuterSize;
    if (!plain.empty())
        std::memmove(in + kInnerSize, plain.data(), plain.size());
    putU64(in, inner.instance);
    putU64(in + 8, std::uint64_t(inner.stamp));
    const Associated ad(p, binding);
    unsigned long long sealedLen = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(in, &sealedLen, in, kInnerSize + plain.size(),
                                                 ad.bytes.data(), ad.size, nullptr, p + 4,
                                                 key.bytes.data());
    return kOuterSize + std::size_t(sealedLen);
#else
    (void)key, (void)binding, (void)inner, (void)plain, (void)out;
    return 0;
#endif
}

std::optional<Opened> open(const KeyRing &ring, std::span<const std::uint8_t> binding,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer)
{
#if VADUV_WITH_SODIUM
    if (!looksSealed(datagram) || datagram.size() < kOverhead || datagram.size() > kMaxSealed
        || !ready())
        return std::nullopt;
    const std::uint8_t id = datagram[3];
    std::optional<std::size_t> n;
    bool withNext = false;
    if (ring.current.id == id)
        n = openWith(ring.current, binding, datagram, buffer);
    if (!n && ring.next && ring.next->id == id) {
        n = openWith(*ring.next, binding, datagram, buffer);
        withNext = bool(n);
    }
    if (!n)
        return std::nullopt;
    Opened o;
    o.inner.instance = getU64(buffer.data());
    o.inner.stamp = std::int64_t(getU64(buffer.data() + 8));
    o.plain = std::span<const std::uint8_t>(buffer.data() + kInnerSize, *n - kInnerSize);
    o.withNext = withNext;
    return o;
#else
    (void)ring, (void)binding, (void)datagram, (void)buffer;
    return std::nullopt;
#endif
}

} // namespace vaduv::seal
