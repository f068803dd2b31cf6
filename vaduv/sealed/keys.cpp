// SPDX-License-Identifier: MIT
#include "keys.h"

#include "defines.h"
#include "secret.h"
#include "secret_memory.h"
#include "../platform.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace vaduv::keys {
namespace {

// A ring in memory of its own, wiped when the last holder lets go (see secret_memory.h).
std::shared_ptr<seal::KeyRing> makeRing()
{
    return std::allocate_shared<seal::KeyRing>(secret::Allocator<seal::KeyRing>());
}

seal::Key keyOf(const std::uint8_t *bytes)
{
    return seal::makeKey(std::span<const std::uint8_t, seal::kKeySize>(bytes, seal::kKeySize));
}

class Config {
public:
    State get()
    {
        std::lock_guard lock(m_mutex);
        if (!m_loaded) {
            m_state = fromEnvironment();
            m_loaded = true;
        }
        return m_state;
    }

    void put(State s)
    {
        std::lock_guard lock(m_mutex);
        std::swap(m_state, s); // the old key is released outside the lock
        m_loaded = true;
        m_generation.fetch_add(1, std::memory_order_release);
    }

    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // A forked child has only the forking thread: a lock another thread held at the fork
    // would never be released there.
    void afterFork() { ::new (&m_mutex) std::mutex; }

private:
    static State fromEnvironment()
    {
        const char *path = std::getenv(kKeyFileVariable);
        if (!path)
            return {};
        // Set but empty is what a script with an unset $KEYFILE passes: it meant a key.
        if (!*path)
            return {VADUV_ERR_KEY_MISSING, nullptr};
        if (!seal::available())
            return {VADUV_ERR_KEY_UNSUPPORTED, nullptr};
        auto ring = makeRing();
        const int err = readKeyFile(path, *ring);
        if (err != VADUV_OK)
            return {err, nullptr};
        return {VADUV_OK, std::move(ring)};
    }

    std::mutex m_mutex;
    bool m_loaded = false;
    State m_state;
    std::atomic<std::uint64_t> m_generation{0}; // counts put()s
};

Config &config()
{
    static Config *const c = [] {
        static Config instance;
        platform::onForkChild([] { config().afterFork(); });
        return &instance;
    }();
    return *c;
}

// Wipes what it held of the key file.
struct Secret {
    std::array<char, 512> bytes{};
    ~Secret() { secret::wipe(bytes.data(), bytes.size()); }
};

} // namespace

State current()
{
    return config().get();
}

const State &cached()
{
    // Many senders at once would otherwise all take one lock and share one reference count
    // for every request: with more threads than cores, a preempted holder stalls them all.
    thread_local State t_state;
    thread_local std::uint64_t t_generation = ~std::uint64_t(0);
    Config &c = config();
    const std::uint64_t g = c.generation();
    if (g != t_generation) {
        t_state = c.get();
        t_generation = g;
    }
    return t_state;
}

namespace {

// The caller's own cached copy lets go of the replaced ring at once, so that after
// SetKey(NULL, NULL) the key is gone unless another thread is still using it. Never called
// while this thread holds a reference from cached(): set() is not reached from a send.
void dropReplaced()
{
    (void)cached();
}

} // namespace

int set(const std::uint8_t *key, const std::uint8_t *next)
{
    if (!key && next)
        return VADUV_ERR_KEY_NEXT_ONLY; // a caller's mistake: keep what was configured
    if (!key) {
        config().put({});
        dropReplaced();
        return VADUV_OK;
    }
    if (!seal::available()) {
        config().put({VADUV_ERR_KEY_UNSUPPORTED, nullptr});
        dropReplaced();
        return VADUV_ERR_KEY_UNSUPPORTED;
    }
    auto ring = makeRing();
    seal::Key k = keyOf(key);
    ring->current = k;
    if (next) {
        seal::Key n = keyOf(next);
        ring->next = n;
        secret::wipe(&n, sizeof n);
    }
    secret::wipe(&k, sizeof k);
    config().put({VADUV_OK, std::move(ring)});
    dropReplaced();
    return VADUV_OK;
}

int readKeyFile(const char *path, seal::KeyRing &ring)
{
    Secret text;
    std::size_t size = 0;
    switch (platform::readPrivateFile(path, text.bytes, size)) {
    case platform::FileStatus::Ok: break;
    case platform::FileStatus::Missing: return VADUV_ERR_KEY_MISSING;
    case platform::FileStatus::NotPrivate: return VADUV_ERR_KEY_PERMISSIONS;
    case platform::FileStatus::NotOwned: return VADUV_ERR_KEY_OWNER;
    case platform::FileStatus::UnsafeDirectory: return VADUV_ERR_KEY_DIRECTORY;
    case platform::FileStatus::TooLarge: return VADUV_ERR_KEY_MALFORMED; // far longer than two keys
    }
    auto parsed = seal::parseKeyText(std::string_view(text.bytes.data(), size));
    if (!parsed)
        return VADUV_ERR_KEY_MALFORMED;
    ring = *parsed;
    return VADUV_OK;
}

std::size_t overhead()
{
    return current().ring ? seal::kOverhead : 0;
}

} // namespace vaduv::keys
