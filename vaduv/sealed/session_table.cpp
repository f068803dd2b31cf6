// SPDX-License-Identifier: MIT
#include "session_table.h"

#include "../platform.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::sealed {
namespace {

constexpr std::uint32_t kNone = 0; // no session: indices are never 0
constexpr std::uint32_t kNotInHeap = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kInitialSlots = 64;

std::uint32_t drawIndex()
{
#if VADUV_WITH_SODIUM
    static const bool ready = ::sodium_init() >= 0;
    if (ready)
        return ::randombytes_random();
#endif
    std::array<std::uint8_t, 4> bytes{};
    if (!platform::randomBytes(bytes))
        return 0; // never accepted: no index without a random source
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

std::int64_t later(std::int64_t t, std::int64_t spanUs)
{
    return t > std::numeric_limits<std::int64_t>::max() - spanUs ? std::numeric_limits<std::int64_t>::max()
                                                                 : t + spanUs;
}

// When s goes: 10 s after it was made while unconfirmed, 180 s after its last datagram once
// confirmed. A now before a time another thread took is before that, too.
std::int64_t expiresAt(const Session &s)
{
    const std::int64_t lastOpened = s.lastOpenedUs();
    if (lastOpened == 0)
        return later(s.createdUs(), SessionTable::kUnconfirmedLifetimeUs);
    return later(lastOpened, SessionTable::kIdleLifetimeUs);
}

bool expired(const Session &s, std::int64_t nowUs) { return nowUs >= expiresAt(s); }

struct PeerHash {
    std::size_t operator()(const SessionTable::Peer &p) const noexcept
    {
        return p ? identity::KeyHash{}(*p) : 0;
    }
};

// Sessions that went, released once the table's mutex is no longer held.
class Doomed {
public:
    void push(std::shared_ptr<const Session> s) { m_items[m_size++] = std::move(s); }

private:
    // expire()'s steps, and the one session add() may replace.
    std::array<std::shared_ptr<const Session>, SessionTable::kStepsPerCall + 1> m_items;
    std::size_t m_size = 0;
};

std::size_t maxSlots(const SessionTable::Limits &limits)
{
    return std::bit_ceil(2 * limits.global);
}

} // namespace

// Everything the mutex guards. Lists and the heap link sessions by index, which stays valid
// when the slots double.
struct SessionTable::State {
    struct Links {
        std::uint32_t older = kNone, newer = kNone;
    };
    struct Ends {
        std::uint32_t oldest = kNone, newest = kNone;
    };
    struct PeerSessions {
        Peer key;
        Ends ends;
        std::size_t count = 0;
    };
    struct Slot {
        std::shared_ptr<const Session> session; // empty: free
        std::uint64_t senderId = 0;
        PeerSessions *peer = nullptr; // a map node: stays put while the map changes
        std::int64_t dueUs = 0;       // when to look at it again (added + 10 s while young)
        std::uint32_t index = 0;
        std::uint32_t heapPos = kNotInHeap; // in the heap, or else in the young list
        Links ofPeer, young;
    };
    static_assert(sizeof(Slot) <= 64);

    std::vector<Slot> slots;
    std::uint32_t mask;
    std::size_t size = 0;
    Ends young;                      // sessions in their first 10 s, in the order added
    std::vector<std::uint32_t> heap; // the others (confirmed), soonest due first
    std::unordered_map<Peer, PeerSessions, PeerHash> peers;

    explicit State(std::size_t slotCount)
        : slots(slotCount), mask(std::uint32_t(slotCount - 1))
    {
        heap.reserve(slotCount / 2);
    }

    Slot &at(std::uint32_t index) { return slots[index & mask]; }
    const Slot &at(std::uint32_t index) const { return slots[index & mask]; }
    bool slotTaken(std::uint32_t index) const { return at(index).session != nullptr; }

    std::optional<Found> find(std::uint32_t index, std::int64_t nowUs) const
    {
        const Slot &s = at(index);
        if (!s.session || s.index != index || expired(*s.session, nowUs))
            return std::nullopt;
        return Found{s.session, s.peer->key, s.senderId};
    }

    // --- lists (young, and each peer's), oldest first

    void append(Ends &ends, Links Slot::*links, std::uint32_t index)
    {
        (at(index).*links) = {ends.newest, kNone};
        if (ends.newest != kNone)
            (at(ends.newest).*links).newer = index;
        else
            ends.oldest = index;
        ends.newest = index;
    }

    void unlink(Ends &ends, Links Slot::*links, std::uint32_t index)
    {
        const Links l = at(index).*links;
        (l.older != kNone ? (at(l.older).*links).newer : ends.oldest) = l.newer;
        (l.newer != kNone ? (at(l.newer).*links).older : ends.newest) = l.older;
        (at(index).*links) = {};
    }

    // --- the heap of confirmed sessions by dueUs

    void heapSet(std::size_t pos, std::uint32_t index)
    {
        heap[pos] = index;
        at(index).heapPos = std::uint32_t(pos);
    }
    bool dueBefore(std::size_t a, std::size_t b) const { return at(heap[a]).dueUs < at(heap[b]).dueUs; }

    void siftUp(std::size_t pos)
    {
        while (pos > 0 && dueBefore(pos, (pos - 1) / 2)) {
            const std::uint32_t parent = heap[(pos - 1) / 2];
            heapSet((pos - 1) / 2, heap[pos]);
            heapSet(pos, parent);
            pos = (pos - 1) / 2;
        }
    }

    void siftDown(std::size_t pos)
    {
        for (;;) {
            std::size_t first = pos;
            for (const std::size_t child : {2 * pos + 1, 2 * pos + 2})
                if (child < heap.size() && dueBefore(child, first))
                    first = child;
            if (first == pos)
                return;
            const std::uint32_t moved = heap[first];
            heapSet(first, heap[pos]);
            heapSet(pos, moved);
            pos = first;
        }
    }

    void heapPush(std::uint32_t index)
    {
        heap.push_back(index);
        heapSet(heap.size() - 1, index);
        siftUp(heap.size() - 1);
    }

    void heapRemove(std::uint32_t index)
    {
        const std::size_t pos = at(index).heapPos;
        const std::uint32_t last = heap.back();
        heap.pop_back();
        at(index).heapPos = kNotInHeap;
        if (pos == heap.size())
            return;
        heapSet(pos, last);
        siftUp(pos);
        siftDown(at(last).heapPos);
    }

    // --- sessions in and out

    void grow()
    {
        std::vector<Slot> bigger(slots.size() * 2);
        const std::uint32_t biggerMask = std::uint32_t(bigger.size() - 1);
        for (Slot &s : slots)
            if (s.session)
                bigger[s.index & biggerMask] = std::move(s);
        slots.swap(bigger);
        mask = biggerMask;
        heap.reserve(slots.size() / 2);
    }

    void insert(std::shared_ptr<const Session> session, const Peer &peer, std::uint64_t senderId,
                std::int64_t nowUs, std::size_t slotLimit)
    {
        if (2 * (size + 1) > slots.size() && slots.size() < slotLimit)
            grow(); // an index free under the old mask is free under the new one
        const std::uint32_t index = session->localIndex();
        PeerSessions &p = peers.try_emplace(peer, PeerSessions{peer, {}, 0}).first->second;
        Slot &s = at(index);
        s.session = std::move(session);
        s.senderId = senderId;
        s.peer = &p;
        s.index = index;
        s.dueUs = later(nowUs, kUnconfirmedLifetimeUs);
        append(p.ends, &Slot::ofPeer, index);
        ++p.count;
        append(young, &Slot::young, index);
        ++size;
    }

    std::shared_ptr<const Session> remove(std::uint32_t index)
    {
        Slot &s = at(index);
        if (s.heapPos != kNotInHeap)
            heapRemove(index);
        else
            unlink(young, &Slot::young, index);
        PeerSessions &p = *s.peer;
        unlink(p.ends, &Slot::ofPeer, index);
        if (--p.count == 0)
            peers.erase(Peer(p.key));
        std::shared_ptr<const Session> session = std::move(s.session);
        s = Slot{};
        --size;
        return session;
    }

    // Out of the young list into the heap, due when it would expire.
    void graduate(std::uint32_t index)
    {
        unlink(young, &Slot::young, index);
        at(index).dueUs = expiresAt(*at(index).session);
        heapPush(index);
    }

    // --- expiry

    // One piece of work due at nowUs: the oldest young session dropped or moved to the heap
    // after its first 10 s, or the heap's first dropped or put back (opened since). False
    // when nothing is due.
    bool step(std::int64_t nowUs, Doomed &doomed)
    {
        if (young.oldest != kNone && at(young.oldest).dueUs <= nowUs) {
            const std::uint32_t index = young.oldest;
            if (expired(*at(index).session, nowUs))
                doomed.push(remove(index));
            else
                graduate(index);
            return true;
        }
        if (!heap.empty() && at(heap.front()).dueUs <= nowUs) {
            const std::uint32_t index = heap.front();
            if (expired(*at(index).session, nowUs)) {
                doomed.push(remove(index));
            } else {
                at(index).dueUs = expiresAt(*at(index).session);
                siftDown(0);
            }
            return true;
        }
        return false;
    }

    bool due(std::int64_t nowUs) const
    {
        return (young.oldest != kNone && at(young.oldest).dueUs <= nowUs) ||
               (!heap.empty() && at(heap.front()).dueUs <= nowUs);
    }

    std::size_t work(std::int64_t nowUs, Doomed &doomed)
    {
        const std::size_t before = size;
        for (std::size_t i = 0; i < kStepsPerCall && step(nowUs, doomed); ++i) {
        }
        return before - size;
    }

    // The peer's session to give up for a new one: an expired one, else its oldest.
    std::uint32_t peersVictim(const PeerSessions &p, std::int64_t nowUs) const
    {
        for (std::uint32_t i = p.ends.oldest; i != kNone; i = at(i).ofPeer.newer)
            if (expired(*at(i).session, nowUs))
                return i;
        return p.ends.oldest;
    }

    // The oldest unconfirmed session, moving confirmed ones met on the way to the heap (each
    // once); kNone when none is found within kStepsPerCall.
    std::uint32_t oldestUnconfirmed()
    {
        for (std::size_t i = 0; i < kStepsPerCall && young.oldest != kNone; ++i) {
            if (!at(young.oldest).session->confirmed())
                return young.oldest;
            graduate(young.oldest);
        }
        return kNone;
    }
};

SessionTable::SessionTable() : SessionTable(Limits{}) {}

SessionTable::SessionTable(Limits limits, IndexSource source)
    : m_source(source ? std::move(source) : IndexSource(drawIndex))
{
    m_limits.global = std::clamp<std::size_t>(limits.global, 1, kMaxGlobalCap);
    m_limits.perPeer = std::clamp<std::size_t>(limits.perPeer, 1, m_limits.global);
    m_state = std::make_unique<State>(std::min(kInitialSlots, maxSlots(m_limits)));
}

SessionTable::~SessionTable() = default;

std::optional<std::uint32_t> SessionTable::freshIndex()
{
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < kIndexDraws; ++i) {
        const std::uint32_t index = m_source();
        if (index != kNone && !m_state->slotTaken(index))
            return index;
    }
    return std::nullopt;
}

SessionTable::Added SessionTable::add(std::shared_ptr<const Session> session, const Peer &peer,
                                      std::uint64_t senderId, std::int64_t nowUs)
{
    if (!session || session->localIndex() == kNone)
        return Added::refusedIndex;
    Doomed doomed; // destroyed after the lock is released
    std::lock_guard lock(m_mutex);
    State &st = *m_state;
    if (st.slotTaken(session->localIndex()))
        return Added::refusedIndex;
    st.work(nowUs, doomed); // what expired goes first
    Added outcome = Added::added;
    if (const auto p = st.peers.find(peer); p != st.peers.end() && p->second.count >= m_limits.perPeer) {
        // Once expiry has caught up, the oldest is live; before, one that expired goes first.
        const std::uint32_t victim = st.due(nowUs) ? st.peersVictim(p->second, nowUs) : p->second.ends.oldest;
        if (!expired(*st.at(victim).session, nowUs))
            outcome = Added::replacedPeersOldest;
        doomed.push(st.remove(victim));
    } else if (st.size >= m_limits.global) {
        const std::uint32_t victim = st.oldestUnconfirmed();
        if (victim == kNone)
            return Added::refusedFull;
        if (!expired(*st.at(victim).session, nowUs))
            outcome = Added::replacedUnconfirmed;
        doomed.push(st.remove(victim));
    }
    st.insert(std::move(session), peer, senderId, nowUs, maxSlots(m_limits));
    return outcome;
}

std::optional<SessionTable::Found> SessionTable::lookup(std::uint32_t index, std::int64_t nowUs) const
{
    std::lock_guard lock(m_mutex);
    return m_state->find(index, nowUs);
}

std::size_t SessionTable::expire(std::int64_t nowUs)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_state->due(nowUs))
            return 0; // what nearly every call finds, without setting up for more
    }
    Doomed doomed;
    std::lock_guard lock(m_mutex);
    return m_state->work(nowUs, doomed);
}

void SessionTable::endPeer(const identity::PublicKey &peer)
{
    const Peer key(peer);
    std::vector<std::shared_ptr<const Session>> doomed;
    doomed.reserve(m_limits.perPeer);
    std::lock_guard lock(m_mutex);
    State &st = *m_state;
    for (auto p = st.peers.find(key); p != st.peers.end(); p = st.peers.find(key))
        doomed.push_back(st.remove(p->second.ends.oldest));
}

void SessionTable::endAll()
{
    auto state = std::make_unique<State>(std::min(kInitialSlots, maxSlots(m_limits)));
    {
        std::lock_guard lock(m_mutex);
        std::swap(state, m_state);
    }
    // The old table and its sessions go here, with the mutex released.
}

std::size_t SessionTable::size() const
{
    std::lock_guard lock(m_mutex);
    return m_state->size;
}

std::size_t SessionTable::sessionsOf(const Peer &peer) const
{
    std::lock_guard lock(m_mutex);
    const auto p = m_state->peers.find(peer);
    return p == m_state->peers.end() ? 0 : p->second.count;
}

std::size_t SessionTable::memoryBytes() const
{
    std::lock_guard lock(m_mutex);
    const State &st = *m_state;
    // A map node: the value, its key's hash and a link, roughly.
    const std::size_t node = sizeof(std::pair<const Peer, State::PeerSessions>) + 2 * sizeof(void *);
    return sizeof(*this) + sizeof(State) + st.slots.size() * sizeof(State::Slot) +
           st.heap.capacity() * sizeof(std::uint32_t) + st.peers.bucket_count() * sizeof(void *) +
           st.peers.size() * node;
}

} // namespace vaduv::sealed
