// SPDX-License-Identifier: MIT
#include "session_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace vaduv::sealed {
namespace {

using Clock = std::chrono::steady_clock;

// No wait is longer than this, whatever deadline is asked: the arithmetic cannot overflow.
constexpr std::int64_t kLongestWaitUs = std::int64_t(24) * 3600 * 1'000'000;

// Whether sinceUs is less than spanUs before nowUs; a now before since (a time taken by
// another thread later than ours) counts as within.
bool within(std::int64_t sinceUs, std::int64_t nowUs, std::int64_t spanUs)
{
    // Elapsed time equal to the span is already outside: with a start of 5,000,000 and a span of
    // 120,000,000, 124,999,999 is within and 125,000,000 is not.
    return nowUs < sinceUs || std::uint64_t(nowUs) - std::uint64_t(sinceUs) < std::uint64_t(spanUs);
}

std::int64_t waitUs(std::int64_t nowUs, std::int64_t deadlineUs)
{
    if (deadlineUs <= nowUs)
        return 0;
    // Subtracted unsigned, since a far deadline minus a negative now would overflow a signed
    // value; the cap brings the result back into signed range.
    return std::int64_t(std::min<std::uint64_t>(std::uint64_t(deadlineUs) - std::uint64_t(nowUs),
                                                 std::uint64_t(kLongestWaitUs)));
}

} // namespace

// Leaves the source without a cache, so only one Attempt ever answers for the handshake and the
// source's destructor does nothing.
SessionCache::Attempt::Attempt(Attempt &&other) noexcept
    : m_cache(std::exchange(other.m_cache, nullptr)), m_to(other.m_to), m_id(other.m_id)
{
}

SessionCache::Attempt &SessionCache::Attempt::operator=(Attempt &&other) noexcept
{
    if (this != &other) {
        // The handshake held until now must fail before it is overwritten, or its entry would stay
        // in flight and waiters would sleep until their deadlines.
        if (m_cache)
            m_cache->fail(std::move(*this));
        m_cache = std::exchange(other.m_cache, nullptr);
        m_to = other.m_to;
        m_id = other.m_id;
    }
    return *this;
}

SessionCache::Attempt::~Attempt()
{
    if (m_cache)
        m_cache->fail(std::move(*this));
}

// A capacity of 0 would make entryFor() take the back of an empty list.
SessionCache::SessionCache(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}

// Needs m_mutex held. Unlike entryFor(), it neither creates an entry nor changes the replacement
// order.
SessionCache::Entry *SessionCache::find(const Binding &to)
{
    const auto it = m_entries.find(to);
    return it == m_entries.end() ? nullptr : &it->second;
}

// Needs m_mutex held. Finds or creates the entry and makes it the most recent; a full cache first
// gives up its oldest destination, whose session leaves through released.
SessionCache::Entry &SessionCache::entryFor(const Binding &to, std::shared_ptr<const Session> &released)
{
    if (const auto it = m_entries.find(to); it != m_entries.end()) {
        // splice moves the node itself, so the iterator stored in the entry stays valid.
        m_lru.splice(m_lru.begin(), m_lru, it->second.lru);
        return it->second;
    }
    if (m_entries.size() >= m_capacity) {
        const auto victim = m_entries.find(m_lru.back());
        if (victim->second.inFlight != 0)
            m_changed.notify_all(); // its waiters start over
        released = std::move(victim->second.session);
        m_entries.erase(victim);
        m_lru.pop_back();
    }
    m_lru.push_front(to);
    Entry &e = m_entries[to];
    e.lru = m_lru.begin();
    return e;
}

// Ignores the peer key: acquire() has removed a session made with another one. The confirmation
// age is inclusive: last opened at 40,000,000 with an age of 10,000,000, a session passes at
// 50,000,000 and fails at 50,000,001.
bool SessionCache::usable(const Entry &e, std::int64_t nowUs, std::int64_t confirmAgeUs)
{
    if (!e.session || !within(e.session->createdUs(), nowUs, kRekeyAfterUs))
        return false;
    const std::int64_t lastOpened = e.session->lastOpenedUs();
    if (lastOpened == 0)
        return false;
    const std::int64_t confirmAge = std::max<std::int64_t>(confirmAgeUs, 0);
    return nowUs < lastOpened || std::uint64_t(nowUs) - std::uint64_t(lastOpened) <= std::uint64_t(confirmAge);
}

SessionCache::Acquired SessionCache::ready(const Entry &e)
{
    Acquired a;
    a.outcome = Acquired::Outcome::ready;
    a.session = e.session;
    a.token = e.token;
    return a;
}

SessionCache::Acquired SessionCache::acquire(const platform::Address &to, std::int64_t nowUs,
                                             std::int64_t deadlineUs, std::int64_t confirmAgeUs,
                                             const noise::PublicKey &peer)
{
    const Binding key = bindingOf(to);
    const Clock::time_point started = Clock::now();
    const Clock::time_point until = started + std::chrono::microseconds(waitUs(nowUs, deadlineUs));
    std::shared_ptr<const Session> released; // a replaced destination's: dropped after unlocking
    std::vector<std::shared_ptr<const Session>> stale; // made with another key: the same
    std::unique_lock lock(m_mutex);
    // Attempt ids start at 1, so 0 means this call has not waited yet.
    std::uint64_t awaited = 0;
    for (std::int64_t now = nowUs;;) {
        // Looked up afresh on each pass, because waiting releases the mutex and the entry may be
        // erased meanwhile.
        Entry &e = entryFor(key, released);
        if (e.session && e.peer != peer)
            stale.push_back(std::move(e.session));
        // Without the first test, waiters asking for a confirmation age of 0 would reject the
        // session just made and run handshakes one after another.
        if ((awaited != 0 && e.installedBy == awaited && e.session) || usable(e, now, confirmAgeUs))
            return ready(e);
        if (e.inFlight == 0) {
            // Ids are never reused across destinations, so a late attempt cannot match an entry
            // created again after its own was dropped.
            e.inFlight = ++m_lastAttempt;
            e.inFlightPeer = peer;
            Acquired a;
            a.outcome = Acquired::Outcome::handshake;
            // Neither the empty attempt overwritten nor the moved-from temporary calls fail(),
            // which would lock the mutex already held here.
            a.attempt = Attempt(this, key, e.inFlight);
            return a;
        }
        awaited = e.inFlight;
        const bool ended = m_changed.wait_until(lock, until, [&] {
            const Entry *f = find(key);
            return !f || f->inFlight != awaited;
        });
        if (!ended)
            return {};
        // Steady time elapsed is added to the caller's nowUs, keeping ages on the caller's clock.
        now = nowUs + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    }
}

bool SessionCache::complete(Attempt &&attempt, std::shared_ptr<const Session> session,
                            std::uint64_t instance, std::int64_t listenerUs, std::int64_t receivedUs)
{
    if (attempt.m_cache != this)
        return false;
    if (!session) {
        fail(std::move(attempt));
        return false;
    }
    // Cleared before the entry is checked, so the destructor does not fail the attempt again, even
    // when nothing is installed.
    attempt.m_cache = nullptr;
    // Nobody else holds the session yet: nothing races this.
    if (session->lastOpenedUs() == 0)
        session->noteOpened(receivedUs);
    // Declared outside the locked block, so the old session is released after unlocking.
    std::shared_ptr<const Session> replaced;
    {
        std::lock_guard lock(m_mutex);
        Entry *e = find(attempt.m_to);
        if (!e || e->inFlight != attempt.m_id)
            return false;
        replaced = std::exchange(e->session, std::move(session));
        e->peer = e->inFlightPeer;
        e->token = {instance, listenerUs, receivedUs};
        e->installedBy = attempt.m_id;
        e->inFlight = 0;
    }
    // One condition variable serves all destinations; waking a single thread could pick one
    // waiting for another.
    m_changed.notify_all();
    return true;
}

void SessionCache::fail(Attempt &&attempt)
{
    if (attempt.m_cache != this)
        return;
    attempt.m_cache = nullptr;
    {
        std::lock_guard lock(m_mutex);
        Entry *e = find(attempt.m_to);
        if (!e || e->inFlight != attempt.m_id)
            return;
        e->inFlight = 0;
    }
    m_changed.notify_all();
}

// m_lastAttempt keeps counting, so attempts begun before this call match no later entry; waiters
// find theirs gone and start over.
void SessionCache::endAll()
{
    std::unordered_map<Binding, Entry, BindingHash> entries;
    std::list<Binding> lru;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_entries);
        lru.swap(m_lru);
    }
    m_changed.notify_all();
    // The sessions go here, with the mutex released.
}

// Also counts destinations that have only a handshake in flight or a failed one, without a
// session.
std::size_t SessionCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace vaduv::sealed
