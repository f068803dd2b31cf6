// SPDX-License-Identifier: MIT
#include "keys.h"

#include "defines.h"
#include "identity_file.h"
#include "secret.h"
#include "secret_memory.h"
#include "../immortal.h"
#include "../per_thread.h"
#include "../platform.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>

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

// Where each part of the configuration comes from: the environment at first use, or a setter.
struct KeyPart {
    int error = VADUV_OK;
    std::shared_ptr<const seal::KeyRing> ring;
    std::string detail; // with error: the file, and what to run to fix it
};
struct IdentityPart {
    int error = VADUV_OK;       // VADUV_ERR_IDENTITY_INCOMPLETE: one file without the other
    std::string identityFile;   // an empty name is a missing file
    std::string peersFile;
    bool configured = false;    // false: no identities
    bool identityGiven = false; // with VADUV_ERR_IDENTITY_INCOMPLETE: which one was
};

KeyPart keyFromEnvironment();
IdentityPart identityFromEnvironment();
State combine(const KeyPart &key, const IdentityPart &identity);

class Config {
public:
    State get()
    {
        std::lock_guard lock(m_mutex);
        load();
        State s = m_state;
        s.generation = m_generation.load(std::memory_order_relaxed);
        return s;
    }

    void putKey(KeyPart k)
    {
        State old;
        {
            std::lock_guard lock(m_mutex);
            load();
            m_key = std::move(k);
            m_keyLoaded = true;
            old = std::exchange(m_state, combine(m_key, m_identity));
            m_generation.fetch_add(1, std::memory_order_release);
        }
        endSessions(old);
        // The old key is released here, outside the lock.
    }

    State putIdentity(IdentityPart i)
    {
        State old, now;
        {
            std::lock_guard lock(m_mutex);
            load();
            m_identity = std::move(i);
            m_identityLoaded = true;
            old = std::exchange(m_state, combine(m_key, m_identity));
            now = m_state;
            m_generation.fetch_add(1, std::memory_order_release);
        }
        endSessions(old);
        return now;
    }

    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // A forked child has only the forking thread: a lock another thread held at the fork
    // would never be released there.
    void afterFork()
    {
        ::new (&m_mutex) std::mutex;
        if (m_state.peers)
            m_state.peers->afterFork();
        // The parent's sessions stay the parent's; every thread's copy is taken again.
        if (m_state.sessions)
            m_state.sessions = std::make_shared<Sessions>();
        m_generation.fetch_add(1, std::memory_order_release);
    }

private:
    // A sender thread may still hold the old configuration for the request it sends: its
    // sessions end now all the same, and that request makes a new one under the old keys.
    static void endSessions(const State &old)
    {
        if (old.sessions)
            old.sessions->cache.endAll();
    }

    void load()
    {
        if (m_keyLoaded && m_identityLoaded && m_combined)
            return;
        if (!m_keyLoaded)
            m_key = keyFromEnvironment();
        if (!m_identityLoaded)
            m_identity = identityFromEnvironment();
        m_keyLoaded = m_identityLoaded = m_combined = true;
        m_state = combine(m_key, m_identity);
    }

    std::mutex m_mutex;
    bool m_keyLoaded = false, m_identityLoaded = false, m_combined = false;
    KeyPart m_key;
    IdentityPart m_identity;
    State m_state;
    std::atomic<std::uint64_t> m_generation{0}; // counts changes
};

KeyPart keyFromEnvironment()
{
    const char *path = std::getenv(kKeyFileVariable);
    if (!path)
        return {};
    // Set but empty is what a script with an unset $KEYFILE passes: it meant a key.
    if (!*path)
        return {VADUV_ERR_KEY_MISSING, nullptr, {}};
    if (!seal::available())
        return {VADUV_ERR_KEY_UNSUPPORTED, nullptr, {}};
    auto ring = makeRing();
    std::string detail;
    const int err = readKeyFile(path, *ring, &detail);
    if (err != VADUV_OK)
        return {err, nullptr, std::move(detail)};
    return {VADUV_OK, std::move(ring), {}};
}

// Null means "not configured"; an empty name is a file that is not there, never "no
// identities": a script whose variable is unset meant one, and must not fall back to plain
// datagrams or to the pre-shared key alone.
IdentityPart identityPart(const char *identityFile, const char *peersFile)
{
    if (!identityFile && !peersFile)
        return {};
    if (!identityFile || !peersFile)
        return {VADUV_ERR_IDENTITY_INCOMPLETE, identityFile ? identityFile : "",
                peersFile ? peersFile : "", false, bool(identityFile)};
    return {VADUV_OK, identityFile, peersFile, true};
}

IdentityPart identityFromEnvironment()
{
    return identityPart(std::getenv(kIdentityFileVariable), std::getenv(kPeersFileVariable));
}

State refused(int error, std::string detail = {})
{
    State s;
    s.error = error;
    s.detail = std::move(detail);
    return s;
}

State combine(const KeyPart &key, const IdentityPart &part)
{
    if (key.error != VADUV_OK)
        return refused(key.error, key.detail);
    if (part.error != VADUV_OK)
        return refused(part.error,
                       part.identityGiven
                           ? std::string(kIdentityFileVariable) + " is set, " + kPeersFileVariable + " is not"
                           : std::string(kPeersFileVariable) + " is set, " + kIdentityFileVariable + " is not");
    State s;
    s.ring = key.ring;
    if (!part.configured) {
        if (s.ring)
            s.sessions = std::make_shared<Sessions>();
        return s;
    }
    if (!seal::available() || !identity::available())
        return refused(VADUV_ERR_KEY_UNSUPPORTED);
    auto read = identity::readIdentityFile(part.identityFile.c_str());
    if (!read.identity) {
        const int code = read.error == identity::FileError::Missing ? VADUV_ERR_IDENTITY_MISSING
            : read.error == identity::FileError::NotPrivate        ? VADUV_ERR_IDENTITY_PERMISSIONS
            : read.error == identity::FileError::Unsupported       ? VADUV_ERR_KEY_UNSUPPORTED
                                                                   : VADUV_ERR_IDENTITY_MALFORMED;
        return refused(code, part.identityFile + ": " + read.reason);
    }
    auto watch = peerswatch::PeersWatch::watched(part.peersFile, *read.identity);
    s.peers = std::move(watch);
    s.sessions = std::make_shared<Sessions>();
    return s;
}

Config &config()
{
    return immortal<Config>();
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
    struct Copy {
        State state;
        std::uint64_t generation = ~std::uint64_t(0);
    };
    Copy &mine = perThread<Copy>();
    Config &c = config();
    const std::uint64_t g = c.generation();
    if (g != mine.generation) {
        mine.state = c.get();
        mine.generation = g;
    }
    return mine.state;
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
        config().putKey({});
        dropReplaced();
        return VADUV_OK;
    }
    if (!seal::available()) {
        config().putKey({VADUV_ERR_KEY_UNSUPPORTED, nullptr, {}});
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
    config().putKey({VADUV_OK, std::move(ring), {}});
    dropReplaced();
    return VADUV_OK;
}

int setIdentity(const char *identityFile, const char *peersFile, std::string &detail)
{
    const State s = config().putIdentity(identityPart(identityFile, peersFile));
    dropReplaced();
    if (s.error != VADUV_OK) {
        detail = s.detail;
        return s.error;
    }
    // The peers file is read now, so that a bad one is reported to the caller at once.
    if (s.peers && !s.peers->get()) {
        detail = s.peers->path() + ": " + s.peers->problem().text();
        return VADUV_ERR_PEERS_FILE;
    }
    return VADUV_OK;
}

namespace {

PeersReport reportOf(const peerswatch::Status &status)
{
    switch (status.state) {
    case peerswatch::FileState::Good: return {VADUV_PEERS_GOOD, VADUV_OK, {}, {}};
    case peerswatch::FileState::Refused: return {VADUV_PEERS_REFUSED, VADUV_OK, {}, status.problem};
    case peerswatch::FileState::Closed: return {VADUV_PEERS_CLOSED, VADUV_OK, {}, status.problem};
    }
    return {};
}

} // namespace

PeersReport peersReport()
{
    const State s = current();
    if (s.error != VADUV_OK)
        return {-1, s.error, s.detail, {}};
    if (!s.peers)
        return {VADUV_PEERS_OFF, VADUV_OK, {}, {}};
    return reportOf(s.peers->status());
}

PeersReport checkPeersFile(const char *path)
{
    const State s = current();
    return reportOf(peerswatch::check(path ? path : "", s.peers ? &s.peers->own() : nullptr));
}

int readKeyFile(const char *path, seal::KeyRing &ring, std::string *detail)
{
    Secret text;
    std::size_t size = 0;
    const platform::FileStatus status = platform::readPrivateFile(path, text.bytes, size);
    if (detail && (status == platform::FileStatus::NotPrivate || status == platform::FileStatus::NotOwned
                   || status == platform::FileStatus::UnsafeDirectory))
        *detail = std::string(path) + ": " + platform::refusalFix(status, path);
    switch (status) {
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
    const State s = current();
    return s.ring || s.peers ? seal::kOverhead : 0;
}

} // namespace vaduv::keys
