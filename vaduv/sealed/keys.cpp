// SPDX-License-Identifier: MIT
#include "keys.h"

#include "defines.h"
#include "../platform.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace vaduv::keys {
namespace {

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
        auto ring = std::make_shared<seal::KeyRing>();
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
    ~Secret()
    {
        volatile char *p = bytes.data();
        for (std::size_t i = 0; i < bytes.size(); ++i)
            p[i] = 0;
    }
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

int set(const std::uint8_t *key, const std::uint8_t *next)
{
    if (!key && next)
        return VADUV_ERR_KEY_NEXT_ONLY; // a caller's mistake: keep what was configured
    if (!key) {
        config().put({});
        return VADUV_OK;
    }
    if (!seal::available()) {
        config().put({VADUV_ERR_KEY_UNSUPPORTED, nullptr});
        return VADUV_ERR_KEY_UNSUPPORTED;
    }
    auto ring = std::make_shared<seal::KeyRing>();
    ring->current = seal::makeKey(std::span<const std::uint8_t, seal::kKeySize>(key, seal::kKeySize));
    if (next)
        ring->next = seal::makeKey(std::span<const std::uint8_t, seal::kKeySize>(next, seal::kKeySize));
    config().put({VADUV_OK, std::move(ring)});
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
