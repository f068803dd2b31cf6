// SPDX-License-Identifier: MIT
#include "seal.h"
#include "../text_file.h"
#include "hex.h"
#include "secret_memory.h"

#include <algorithm>
#include <cstring>

#if VADUV_WITH_SODIUM
#include "../per_thread.h"
#include "../platform.h"

#include <sodium.h>

#include <atomic>
#include <memory>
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

// Every seal and open goes through XChaCha20-Poly1305 in its two steps, as libsodium builds
// it: subkey = HChaCha20(key, nonce[0..16]), then ChaCha20-Poly1305 (IETF) under the subkey
// with the nonce 0x00000000 || nonce[16..24]. A nonce is a per-thread random 16-byte prefix
// and a 64-bit counter, so a thread computes its subkey once per key and seals without a
// system call; the bytes on the wire are what the one-step call makes for that nonce.
constexpr std::size_t kPrefixSize = crypto_core_hchacha20_INPUTBYTES;
constexpr std::size_t kSubkeySize = crypto_core_hchacha20_OUTPUTBYTES;
static_assert(kPrefixSize == 16 && kSubkeySize == kKeySize);
static_assert(kNonceSize - kPrefixSize == 8);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
using Prefix = std::array<std::uint8_t, kPrefixSize>;
using Subkey = std::array<std::uint8_t, kSubkeySize>;
using ShortNonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// Bumped whenever a key ring goes: cached subkeys of every thread are wiped at its next use.
std::atomic<std::uint64_t> g_retired{0};

bool sameKey(const KeyBytes &a, const KeyBytes &b)
{
    unsigned char d = 0; // constant time: a key is never compared by its first differing byte
    for (std::size_t i = 0; i < kKeySize; ++i)
        d |= a[i] ^ b[i];
    return d == 0;
}

Subkey subkeyOf(const KeyBytes &key, const std::uint8_t *prefix)
{
    Subkey s;
    ::crypto_core_hchacha20(s.data(), prefix, key.data(), nullptr);
    return s;
}

ShortNonce shortNonce(const std::uint8_t *nonce)
{
    ShortNonce n{};
    std::memcpy(n.data() + 4, nonce + kPrefixSize, kNonceSize - kPrefixSize);
    return n;
}

// A key and a subkey derived from it: both wiped when the entry goes.
struct Derived {
    KeyBytes key{};
    Prefix prefix{};
    Subkey subkey{};
    bool used = false;

    void wipe()
    {
        ::sodium_memzero(key.data(), key.size());
        ::sodium_memzero(subkey.data(), subkey.size());
        used = false;
    }
};

// This thread's nonces and the subkeys of its prefix, one per key it seals with (a sender
// uses one key, a listener answering during a rotation two). Per thread, so no lock. A forked
// child draws a new prefix: its parent's counter goes on under the same one.
class Sealer {
public:
    ~Sealer() { forget(); }

    // Writes the next nonce; returns the subkey it needs.
    const Subkey &next(const KeyBytes &key, std::uint8_t *nonce)
    {
        const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
        const std::uint64_t retired = g_retired.load(std::memory_order_relaxed);
        if (!m_drawn || forks != m_forks || m_counter == ~std::uint64_t(0)) {
            forget();
            ::randombytes_buf(m_prefix.data(), m_prefix.size());
            m_counter = 0;
            m_forks = forks;
            m_drawn = true;
        } else if (retired != m_retired) {
            forget();
        }
        m_retired = retired;
        std::memcpy(nonce, m_prefix.data(), kPrefixSize);
        const std::uint64_t n = m_counter++;
        for (std::size_t i = 0; i < 8; ++i)
            nonce[kPrefixSize + i] = std::uint8_t(n >> (8 * (7 - i)));
        for (Derived &d : m_keys)
            if (d.used && sameKey(d.key, key))
                return d.subkey;
        Derived &d = m_keys[m_victim];
        m_victim = (m_victim + 1) % m_keys.size();
        d.key = key;
        d.subkey = subkeyOf(key, m_prefix.data());
        d.used = true;
        return d.subkey;
    }

private:
    void forget()
    {
        for (Derived &d : m_keys)
            if (d.used)
                d.wipe();
    }

    Prefix m_prefix{};
    std::uint64_t m_counter = 0;
    std::uint64_t m_forks = 0;
    std::uint64_t m_retired = 0;
    bool m_drawn = false;
    std::array<Derived, 4> m_keys{};
    std::size_t m_victim = 0;
};

// The subkeys of the prefixes this thread has opened datagrams under: a listener sees one per
// sending thread, a sender one per answering listener. Set-associative and bounded; an entry
// goes in only once a datagram opened with it, so forged datagrams cannot push out real ones.
class Opener {
public:
    ~Opener() { forget(); }

    // The cached subkey for key and prefix, or nullptr.
    const Subkey *find(const KeyBytes &key, const std::uint8_t *prefix)
    {
        check();
        for (Derived &d : set(prefix))
            if (d.used && std::memcmp(d.prefix.data(), prefix, kPrefixSize) == 0
                && sameKey(d.key, key)) {
                return &d.subkey;
            }
        return nullptr;
    }

    void keep(const KeyBytes &key, const std::uint8_t *prefix, const Subkey &subkey)
    {
        check();
        std::span<Derived, kWays> ways = set(prefix);
        std::size_t &victim = m_victims[std::size_t(ways.data() - m_entries.data()) / kWays];
        Derived &d = ways[victim];
        victim = (victim + 1) % kWays;
        d.wipe();
        d.key = key;
        std::memcpy(d.prefix.data(), prefix, kPrefixSize);
        d.subkey = subkey;
        d.used = true;
    }

private:
    static constexpr std::size_t kWays = 4;
    static constexpr std::size_t kSets = 32;

    void check()
    {
        const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
        const std::uint64_t retired = g_retired.load(std::memory_order_relaxed);
        if (forks != m_forks || retired != m_retired) {
            forget();
            m_forks = forks;
            m_retired = retired;
        }
    }

    void forget()
    {
        for (Derived &d : m_entries)
            if (d.used)
                d.wipe();
    }

    std::span<Derived, kWays> set(const std::uint8_t *prefix)
    {
        // Prefixes are random, so their first byte spreads them; nothing secret picks the set
        // (a key's bytes would show in the cache's timing).
        const std::size_t i = prefix[0] % kSets;
        return std::span<Derived, kWays>(m_entries.data() + i * kWays, kWays);
    }

    std::array<Derived, kSets * kWays> m_entries{};
    std::array<std::size_t, kSets> m_victims{};
    std::uint64_t m_forks = 0;
    std::uint64_t m_retired = 0;
};

// Made on first use, in key memory (the subkeys are as secret as the keys): threads that only
// seal carry none of it.
Opener &opener()
{
    auto &held = perThread<secret::Unique<Opener>>();
    if (!held)
        held = secret::makeUnique<Opener>();
    return *held;
}

Sealer &sealer()
{
    auto &held = perThread<secret::Unique<Sealer>>();
    if (!held)
        held = secret::makeUnique<Sealer>();
    return *held;
}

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
    const std::uint8_t *nonce = datagram.data() + 4;
    Opener &cache = opener();
    const Subkey *cached = cache.find(key.bytes, nonce);
    Subkey fresh;
    if (!cached)
        fresh = subkeyOf(key.bytes, nonce);
    const ShortNonce shortN = shortNonce(nonce);
    unsigned long long plainLen = 0;
    const bool ok = ::crypto_aead_chacha20poly1305_ietf_decrypt(
                        buffer.data(), &plainLen, nullptr, datagram.data() + kOuterSize, cipherLen,
                        ad.bytes.data(), ad.size, shortN.data(),
                        cached ? cached->data() : fresh.data())
        == 0;
    if (ok && !cached)
        cache.keep(key.bytes, nonce, fresh);
    ::sodium_memzero(fresh.data(), fresh.size());
    if (!ok)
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

} // namespace

KeyRing::~KeyRing()
{
#if VADUV_WITH_SODIUM
    ::sodium_memzero(current.bytes.data(), current.bytes.size());
    if (next)
        ::sodium_memzero(next->bytes.data(), next->bytes.size());
    retireKeys();
#else
    // Nothing secret is ever held without libsodium, but leave no key behind either way.
    std::memset(current.bytes.data(), 0, current.bytes.size());
    if (next)
        std::memset(next->bytes.data(), 0, next->bytes.size());
#endif
}

void retireKeys()
{
#if VADUV_WITH_SODIUM
    g_retired.fetch_add(1, std::memory_order_relaxed);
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
    const auto keys = textfile::fields(text, " \t\r\n");
    const std::size_t count = keys.size();
    if (count == 0 || count > 2)
        return std::nullopt; // the current key, and the next one perhaps
    KeyRing ring;
    auto current = hex::parse<kKeySize>(keys[0]);
    if (!current)
        return std::nullopt;
    ring.current = makeKey(*current);
    if (count == 2) {
        auto next = hex::parse<kKeySize>(keys[1]);
        if (!next)
            return std::nullopt;
        ring.next = makeKey(*next);
    }
    return ring;
}

std::string keyText(const KeyBytes &key) { return hex::text(key) + '\n'; }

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
    const Subkey &subkey = sealer().next(key.bytes, p + 4);
    const ShortNonce shortN = shortNonce(p + 4);
    // The inner fields and the datagram are laid out in place and encrypted there.
    std::uint8_t *in = p + kOuterSize;
    if (!plain.empty())
        std::memmove(in + kInnerSize, plain.data(), plain.size());
    putU64(in, inner.instance);
    putU64(in + 8, std::uint64_t(inner.stamp));
    const Associated ad(p, binding);
    unsigned long long sealedLen = 0;
    ::crypto_aead_chacha20poly1305_ietf_encrypt(in, &sealedLen, in, kInnerSize + plain.size(),
                                                ad.bytes.data(), ad.size, nullptr, shortN.data(),
                                                subkey.data());
    return kOuterSize + std::size_t(sealedLen);
#else
    (void)key, (void)binding, (void)inner, (void)plain, (void)out;
    return 0;
#endif
}

namespace {

// Opens with current, or with next when current's id is not the datagram's (or both share it
// and current fails).
std::optional<Opened> openWithEither(const Key &current, const Key *next,
                                     std::span<const std::uint8_t> binding,
                                     std::span<const std::uint8_t> datagram,
                                     std::span<std::uint8_t> buffer)
{
#if VADUV_WITH_SODIUM
    if (!looksSealed(datagram) || datagram.size() < kOverhead || datagram.size() > kMaxSealed
        || !ready())
        return std::nullopt;
    const std::uint8_t id = datagram[3];
    std::optional<std::size_t> n;
    bool withNext = false;
    if (current.id == id)
        n = openWith(current, binding, datagram, buffer);
    if (!n && next && next->id == id) {
        n = openWith(*next, binding, datagram, buffer);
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
    (void)current, (void)next, (void)binding, (void)datagram, (void)buffer;
    return std::nullopt;
#endif
}

} // namespace

std::optional<Opened> open(const KeyRing &ring, std::span<const std::uint8_t> binding,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer)
{
    return openWithEither(ring.current, ring.next ? &*ring.next : nullptr, binding, datagram, buffer);
}

std::optional<Opened> open(const Key &key, std::span<const std::uint8_t> binding,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer)
{
    return openWithEither(key, nullptr, binding, datagram, buffer);
}

} // namespace vaduv::seal
