// SPDX-License-Identifier: MIT
// The listener's session table against a plain model in long random runs (caps, replacement,
// lifetimes with a stepped clock, peers ended), stations acting together, the lifetimes at
// their boundaries, expiry's work spread over calls, the indices drawn, and sessions ended
// while another thread looks them up. The sender's session cache: one handshake among many
// threads, a failed one taken over by exactly one waiter, waits bounded by their deadline, when
// a session stops being usable, the least recently used destination replaced, and keys changed
// under a handshake in flight.
#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/session_cache.h"
#include "vaduv/sealed/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using vaduv::identity::PublicKey;
using vaduv::platform::Address;
using vaduv::sealed::Session;
using vaduv::sealed::SessionCache;
using vaduv::sealed::SessionTable;
using Peer = SessionTable::Peer;
using Added = SessionTable::Added;
using Outcome = SessionCache::Acquired::Outcome;
using namespace std::chrono_literals;

constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kT0 = 1'000 * kSec; // a boot time well past zero

// Transport keys from a handshake state; the tables never use them.
const vaduv::noise::SymmetricState::Split &dummyKeys()
{
    static const vaduv::noise::SymmetricState::Split keys = [] {
        vaduv::noise::SymmetricState s(vaduv::noise::protocolName(vaduv::noise::Pattern::NNpsk0));
        const std::array<std::uint8_t, 32> material{1, 2, 3};
        s.mixKey(material);
        return s.split();
    }();
    return keys;
}

std::shared_ptr<const Session> makeSession(Session::Side side, std::uint32_t localIndex, std::int64_t createdUs)
{
    return std::allocate_shared<Session>(vaduv::secret::Allocator<Session>{}, side, localIndex, 0x5eedu,
                                         dummyKeys(), createdUs);
}

PublicKey stationKey(std::uint8_t n)
{
    PublicKey k{};
    k.fill(n);
    return k;
}
Peer station(std::uint8_t n) { return stationKey(n); }

// --- the listener's table

struct Listener {
    SessionTable table;
    std::int64_t now = kT0;

    Listener() = default;
    explicit Listener(SessionTable::Limits limits, SessionTable::IndexSource source = {})
        : table(limits, std::move(source))
    {
    }

    // A session for peer made now, under an index the table drew.
    std::pair<std::uint32_t, Added> add(const Peer &peer, std::uint64_t senderId = 1)
    {
        const std::optional<std::uint32_t> index = table.freshIndex();
        if (!index)
            return {0, Added::refusedIndex};
        return {*index, table.add(makeSession(Session::Side::Responder, *index, now), peer, senderId, now)};
    }
    // A transport datagram opened with the session: confirmed, and active now.
    bool open(std::uint32_t index)
    {
        const auto found = table.lookup(index, now);
        if (found)
            found->session->noteOpened(now);
        return found.has_value();
    }
    bool holds(std::uint32_t index) const { return table.lookup(index, now).has_value(); }
};

bool expired(const Session &s, std::int64_t now)
{
    if (s.lastOpenedUs() == 0)
        return now - s.createdUs() >= 10 * kSec;
    return now - s.lastOpenedUs() >= 180 * kSec;
}

// What the table promises, kept plainly: every session it holds, in the order added, dropped
// the moment it expires.
struct Model {
    struct Entry {
        std::uint32_t index;
        Peer peer;
        std::uint64_t senderId;
        std::shared_ptr<const Session> session;
    };
    SessionTable::Limits limits;
    std::vector<Entry> live;

    void purge(std::int64_t now)
    {
        std::erase_if(live, [&](const Entry &e) { return expired(*e.session, now); });
    }
    std::size_t countOf(const Peer &peer) const
    {
        return std::size_t(std::count_if(live.begin(), live.end(), [&](const Entry &e) { return e.peer == peer; }));
    }
    template <class Pred>
    void eraseFirst(Pred pred, std::vector<std::uint32_t> &gone)
    {
        const auto it = std::find_if(live.begin(), live.end(), pred);
        gone.push_back(it->index);
        live.erase(it);
    }

    Added add(Entry entry, std::int64_t now, std::vector<std::uint32_t> &gone)
    {
        purge(now);
        Added outcome = Added::added;
        if (countOf(entry.peer) >= limits.perPeer) {
            eraseFirst([&](const Entry &e) { return e.peer == entry.peer; }, gone);
            outcome = Added::replacedPeersOldest;
        } else if (live.size() >= limits.global) {
            const auto unconfirmed = [](const Entry &e) { return !e.session->confirmed(); };
            if (std::none_of(live.begin(), live.end(), unconfirmed))
                return Added::refusedFull;
            eraseFirst(unconfirmed, gone);
            outcome = Added::replacedUnconfirmed;
        }
        live.push_back(std::move(entry));
        return outcome;
    }
    void endPeer(const Peer &peer, std::vector<std::uint32_t> &gone)
    {
        while (countOf(peer) > 0)
            eraseFirst([&](const Entry &e) { return e.peer == peer; }, gone);
    }
};

TEST(SessionTable, MatchesAModelThroughCapsReplacementAndLifetimes)
{
    // Five stations and the shared peer of a pre-shared key want more than the table holds.
    // Small enough that one expire() call reclaims everything due, so its size is exact too.
    const SessionTable::Limits limits{.perPeer = 3, .global = 10};
    Listener l(limits);
    Model model{limits, {}};
    const std::array<Peer, 6> peers{station(1), station(2), station(3), station(4), station(5), std::nullopt};
    // Mostly short steps, so the table fills; now and then one across a lifetime's end.
    const std::array<std::int64_t, 12> steps{1,         kSec / 10,      kSec / 10,  kSec / 2,
                                             kSec,      kSec,           3 * kSec,   10 * kSec - 1,
                                             10 * kSec, 60 * kSec,      180 * kSec - 1, 180 * kSec};
    std::mt19937_64 rng(20240611);
    const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    std::array<int, 5> outcomes{};

    for (int op = 0; op < 30'000 && !HasFailure(); ++op) {
        SCOPED_TRACE(testing::Message() << "op " << op);
        std::vector<std::uint32_t> gone;
        const std::size_t what = pick(100);
        if (what < 35) {
            const Peer &peer = peers[pick(peers.size())];
            const std::uint64_t senderId = rng();
            const auto [index, added] = l.add(peer, senderId);
            ASSERT_NE(index, 0u);
            for (const Model::Entry &e : model.live)
                ASSERT_NE(e.index, index);
            const auto found = l.table.lookup(index, l.now);
            const Added expected = model.add({index, peer, senderId, found ? found->session : nullptr}, l.now, gone);
            ASSERT_EQ(added, expected);
            ++outcomes[std::size_t(added)];
        } else if (what < 65) {
            if (!model.live.empty()) {
                const Model::Entry &e = model.live[pick(model.live.size())];
                EXPECT_EQ(l.open(e.index), !expired(*e.session, l.now));
            }
        } else if (what < 80) {
            l.now += steps[pick(steps.size())];
        } else if (what < 95) {
            l.table.expire(l.now);
            model.purge(l.now);
            EXPECT_EQ(l.table.size(), model.live.size());
            for (const Peer &p : peers)
                EXPECT_EQ(l.table.sessionsOf(p), model.countOf(p));
        } else if (what < 99) {
            const Peer &peer = peers[pick(peers.size() - 1)];
            l.table.endPeer(*peer);
            model.endPeer(peer, gone);
        } else {
            l.table.endAll();
            for (const Model::Entry &e : model.live)
                gone.push_back(e.index);
            model.live.clear();
        }
        for (const Model::Entry &e : model.live) {
            const auto found = l.table.lookup(e.index, l.now);
            ASSERT_EQ(found.has_value(), !expired(*e.session, l.now)) << std::hex << e.index;
            if (found) {
                EXPECT_EQ(found->session, e.session);
                EXPECT_EQ(found->peer, e.peer);
                EXPECT_EQ(found->senderId, e.senderId);
            }
        }
        for (const std::uint32_t index : gone)
            EXPECT_FALSE(l.holds(index)) << std::hex << index;
    }
    // Every rule had its turn.
    for (const Added a : {Added::added, Added::replacedPeersOldest, Added::replacedUnconfirmed, Added::refusedFull})
        EXPECT_GT(outcomes[std::size_t(a)], 0) << int(a);
}

TEST(SessionTable, StationsActingTogetherCrowdOutOnlyTheirOwn)
{
    // 16 stations each refill their cap again and again, confirming their sessions every other
    // round; a 17th keeps its four confirmed sessions in use throughout.
    const SessionTable::Limits limits{.perPeer = 4, .global = 40};
    Listener l(limits);
    const Peer victim = station(100);
    std::vector<std::uint32_t> victims;
    for (int i = 0; i < 4; ++i) {
        victims.push_back(l.add(victim).first);
        ASSERT_TRUE(l.open(victims.back()));
    }
    std::array<int, 5> outcomes{};
    for (int round = 0; round < 20; ++round) {
        for (std::uint8_t c = 1; c <= 16; ++c)
            for (int i = 0; i < 6; ++i) {
                const auto [index, added] = l.add(station(c));
                ++outcomes[std::size_t(added)];
                if (round % 2 == 0 && added != Added::refusedFull)
                    l.open(index);
            }
        for (const std::uint32_t index : victims)
            ASSERT_TRUE(l.open(index)) << "round " << round;
        for (std::uint8_t c = 1; c <= 16; ++c)
            EXPECT_LE(l.table.sessionsOf(station(c)), limits.perPeer);
        EXPECT_EQ(l.table.sessionsOf(victim), 4u);
        EXPECT_LE(l.table.size(), limits.global);
        l.now += kSec;
    }
    // Each way of making room was taken, none at the 17th station's cost.
    EXPECT_GT(outcomes[std::size_t(Added::replacedPeersOldest)], 0);
    EXPECT_GT(outcomes[std::size_t(Added::replacedUnconfirmed)], 0);
    EXPECT_GT(outcomes[std::size_t(Added::refusedFull)], 0);
}

TEST(SessionTable, LifetimesAtTheirBoundaries)
{
    // A session made at 0; opened at `opens`; held at `at`? The clock steps a second at a time
    // with expire() at each step, so the lists and the heap carry it, not lookup() alone.
    struct Case {
        const char *name;
        std::vector<std::int64_t> opens;
        std::int64_t at;
        bool held;
    };
    const Case cases[] = {
        {"unconfirmed, just under 10 s", {}, 10 * kSec - 1, true},
        {"unconfirmed at 10 s", {}, 10 * kSec, false},
        {"confirmed at the last moment", {10 * kSec - 1}, 60 * kSec, true},
        {"confirmed, idle just under 180 s", {5 * kSec}, 185 * kSec - 1, true},
        {"confirmed, idle 180 s", {5 * kSec}, 185 * kSec, false},
        {"in use past 180 s from its start", {5 * kSec, 150 * kSec}, 330 * kSec - 1, true},
        {"in use, then idle 180 s", {5 * kSec, 150 * kSec}, 330 * kSec, false},
        {"in use for 20 minutes",
         {5 * kSec, 170 * kSec, 340 * kSec, 510 * kSec, 680 * kSec, 850 * kSec, 1020 * kSec, 1190 * kSec},
         1200 * kSec,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        const std::uint32_t index = l.add(station(1)).first;
        std::set<std::int64_t> times(c.opens.begin(), c.opens.end());
        for (std::int64_t t = kSec; t < c.at; t += kSec)
            times.insert(t);
        times.insert(c.at);
        for (const std::int64_t t : times) {
            l.now = kT0 + t;
            if (std::count(c.opens.begin(), c.opens.end(), t)) {
                ASSERT_TRUE(l.open(index)) << t;
            }
            l.table.expire(l.now);
        }
        EXPECT_EQ(l.holds(index), c.held);
        EXPECT_EQ(l.table.size(), c.held ? 1u : 0u);
    }
}

TEST(SessionTable, ExpiryReclaimsInBoundedStepsWhatLookupsRefuse)
{
    // Hundreds of sessions (the slots double on the way) of stations whose processes come, stay
    // active a while or never confirm, fall silent and are ended, on a stepped clock: a lookup
    // refuses a session the moment it expires; expire() reclaims it within a bounded number of
    // calls, each doing a bounded share.
    Listener l;
    std::mt19937_64 rng(7);
    struct Held {
        std::uint32_t index;
        std::uint8_t station;
        std::shared_ptr<const Session> session;
        std::int64_t quietFrom; // opened every round until then
    };
    std::vector<Held> held;
    const auto add = [&](std::uint8_t st) {
        const auto [index, added] = l.add(station(st));
        ASSERT_EQ(added, Added::added);
        const bool confirms = rng() % 4 != 0;
        held.push_back({index, st, l.table.lookup(index, l.now)->session,
                        confirms ? l.now + std::int64_t(rng() % (400 * kSec)) : l.now});
    };
    const auto heldBy = [&](std::uint8_t st) {
        return std::count_if(held.begin(), held.end(), [&](const Held &h) { return h.station == st; });
    };
    for (int i = 0; i < 400; ++i)
        add(std::uint8_t(i % 8));

    std::size_t mostAtOnce = 0;
    for (int round = 0; round < 600 && !HasFailure(); ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        l.now += std::int64_t(rng() % (4 * kSec));
        for (const Held &h : held)
            if (l.now < h.quietFrom)
                l.open(h.index);
        if (rng() % 40 == 0) {
            const std::uint8_t st = std::uint8_t(rng() % 8);
            l.table.endPeer(stationKey(st));
            std::erase_if(held, [&](const Held &h) { return h.station == st; });
        }
        for (int n = int(rng() % 4); n > 0; --n)
            if (const std::uint8_t st = std::uint8_t(rng() % 8); heldBy(st) < 60)
                add(st); // below the cap: what goes is the model's to say

        for (const Held &h : held)
            ASSERT_EQ(l.holds(h.index), !expired(*h.session, l.now)) << std::hex << h.index;
        const std::size_t went = std::erase_if(held, [&](const Held &h) { return expired(*h.session, l.now); });
        mostAtOnce = std::max(mostAtOnce, went);
        // Three steps a session at most: out of the young list, put back, gone.
        for (std::size_t calls = 3 * l.table.size() / SessionTable::kStepsPerCall + 1; calls > 0; --calls) {
            ASSERT_LE(l.table.expire(l.now), SessionTable::kStepsPerCall);
        }
        ASSERT_EQ(l.table.size(), held.size());
    }
    EXPECT_GT(mostAtOnce, 2 * SessionTable::kStepsPerCall); // more went at once than one call takes
}

TEST(SessionTable, AnExpiredSessionMakesRoomBeforeALiveOne)
{
    // Expiry behind (300 sessions went at once, none reclaimed yet): a station at its cap
    // whose second session expired loses that one for its new session, not its oldest.
    Listener l(SessionTable::Limits{.perPeer = 4, .global = 1000});
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(l.add(station(std::uint8_t(10 + i % 75))).second, Added::added);
    std::array<std::uint32_t, 4> own{};
    for (std::uint32_t &index : own)
        index = l.add(station(1)).first;
    l.now += kSec;
    for (const std::size_t i : {0, 2, 3})
        ASSERT_TRUE(l.open(own[i]));
    l.now += 9 * kSec;
    ASSERT_FALSE(l.holds(own[1]));

    const auto [fresh, added] = l.add(station(1));
    EXPECT_EQ(added, Added::added);
    for (const std::uint32_t index : {own[0], own[2], own[3], fresh})
        EXPECT_TRUE(l.holds(index));
    EXPECT_EQ(l.table.sessionsOf(station(1)), 4u);
}

TEST(SessionTable, IndicesAreNonZeroAndNeverShareASlot)
{
    std::deque<std::uint32_t> draws;
    int drawn = 0;
    Listener l(SessionTable::Limits{}, [&] {
        ++drawn;
        if (draws.empty())
            return 0u;
        const std::uint32_t v = draws.front();
        draws.pop_front();
        return v;
    });
    draws = {0, 0x1234'5678};
    ASSERT_EQ(l.table.freshIndex(), 0x1234'5678u);
    const auto first = makeSession(Session::Side::Responder, 0x1234'5678, l.now);
    ASSERT_EQ(l.table.add(first, station(1), 1, l.now), Added::added);

    // Taken, sharing its slot (the same low bits), zero: each passed over.
    draws = {0x1234'5678, 0xabcd'ef78, 0, 0x0000'0001};
    EXPECT_EQ(l.table.freshIndex(), 1u);
    // Nothing usable drawn: no index, after a bounded number of draws.
    drawn = 0;
    EXPECT_EQ(l.table.freshIndex(), std::nullopt);
    EXPECT_EQ(drawn, SessionTable::kIndexDraws);

    // add() refuses what freshIndex() would not have given, and keeps what it holds.
    const std::shared_ptr<const Session> refused[] = {
        nullptr,
        makeSession(Session::Side::Responder, 0, l.now),
        makeSession(Session::Side::Responder, 0x1234'5678, l.now),
        makeSession(Session::Side::Responder, 0xabcd'ef78, l.now),
    };
    for (const auto &s : refused)
        EXPECT_EQ(l.table.add(s, station(2), 2, l.now), Added::refusedIndex);
    EXPECT_EQ(l.table.size(), 1u);
    const auto found = l.table.lookup(0x1234'5678, l.now);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session, first);
    EXPECT_EQ(l.table.lookup(0xabcd'ef78, l.now), std::nullopt);
}

TEST(SessionTable, EndingWhileTheReceiverLooksUp)
{
    // The receiver looks up, adds and expires; the watcher ends one peer, then everything. A
    // lookup that began after an end returned finds nothing of what it ended; one that finished
    // before the end began finds it.
    Listener l;
    std::vector<std::uint32_t> ofA, ofB;
    for (int i = 0; i < 32; ++i) {
        ofA.push_back(l.add(station(1)).first);
        ofB.push_back(l.add(station(2)).first);
    }
    const std::shared_ptr<const Session> held = l.table.lookup(ofA[0], kT0)->session;
    std::atomic<bool> endingA{false}, endedA{false}, endingAll{false}, endedAll{false}, stop{false};
    std::atomic<int> rounds{0};
    int wrong = 0;

    std::thread receiver([&] {
        while (!stop) {
            for (const auto &[ofPeer, ending, ended] :
                 {std::tie(ofA, endingA, endedA), std::tie(ofB, endingAll, endedAll)})
                for (const std::uint32_t index : ofPeer) {
                    const bool afterEnd = ended.load();
                    const bool found = l.table.lookup(index, kT0).has_value();
                    if ((afterEnd && found) || (!found && !ending.load()))
                        ++wrong;
                }
            if (const auto index = l.table.freshIndex())
                l.table.add(makeSession(Session::Side::Responder, *index, kT0), station(3), 3, kT0);
            l.table.expire(kT0);
            ++rounds;
        }
    });
    const auto waitRounds = [&](int n) {
        for (const int until = rounds + n; rounds < until;)
            std::this_thread::yield();
    };
    waitRounds(50);
    endingA = true;
    l.table.endPeer(stationKey(1));
    endedA = true;
    waitRounds(50);
    endingAll = true;
    l.table.endAll();
    endedAll = true;
    waitRounds(50);
    stop = true;
    receiver.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(l.table.sessionsOf(station(1)), 0u);
    EXPECT_LE(l.table.sessionsOf(station(3)), SessionTable::kPerPeerCap);
    // The table dropped it long ago; its holder still reads it.
    EXPECT_EQ(held->localIndex(), ofA[0]);
}

// --- the sender's cache

Address destination(std::uint8_t n) { return vaduv::platform::fromV4({192, 0, 2, n}, 9000); }

// Runs the handshake an acquire() asked for: a session made at createdUs, its response (clock
// listenerUs) received at receivedUs.
std::shared_ptr<const Session> handshake(SessionCache &cache, SessionCache::Acquired &a, std::uint32_t index,
                                         std::int64_t createdUs, std::int64_t receivedUs,
                                         std::int64_t listenerUs = 0)
{
    auto s = makeSession(Session::Side::Initiator, index, createdUs);
    EXPECT_TRUE(cache.complete(std::move(a.attempt), s, index, listenerUs, receivedUs));
    return s;
}

// kThreads acquire `to` at once; each returns its outcome and the session it ended up with
// (for the one that handshakes, the one it made after `run`).
struct Crowd {
    static constexpr int kThreads = 16;
    std::array<Outcome, kThreads> outcomes{};
    std::array<std::shared_ptr<const Session>, kThreads> sessions;

    void run(SessionCache &cache, const Address &to, int threads, std::int64_t deadlineUs)
    {
        std::latch start(threads);
        std::vector<std::thread> crowd;
        for (int i = 0; i < threads; ++i)
            crowd.emplace_back([&, i] {
                start.arrive_and_wait();
                SessionCache::Acquired a = cache.acquire(to, kT0, deadlineUs);
                outcomes[i] = a.outcome;
                if (a.outcome == Outcome::handshake) {
                    std::this_thread::sleep_for(20ms); // the others queue behind it
                    sessions[i] = handshake(cache, a, 1000 + std::uint32_t(i), kT0, kT0);
                } else {
                    sessions[i] = a.session;
                }
            });
        for (std::thread &t : crowd)
            t.join();
    }
    int count(int threads, Outcome o) const { return int(std::count(outcomes.begin(), outcomes.begin() + threads, o)); }
};

TEST(SessionCache, ManyThreadsOneHandshake)
{
    SessionCache cache;
    Crowd crowd;
    crowd.run(cache, destination(1), Crowd::kThreads, kT0 + 60 * kSec);
    EXPECT_EQ(crowd.count(Crowd::kThreads, Outcome::handshake), 1);
    EXPECT_EQ(crowd.count(Crowd::kThreads, Outcome::ready), Crowd::kThreads - 1);
    ASSERT_TRUE(crowd.sessions[0]);
    for (const auto &s : crowd.sessions)
        EXPECT_EQ(s, crowd.sessions[0]);
}

TEST(SessionCache, AFailedHandshakeIsTakenOverOnce)
{
    SessionCache cache;
    SessionCache::Acquired first = cache.acquire(destination(1), kT0, kT0);
    ASSERT_EQ(first.outcome, Outcome::handshake);
    constexpr int kWaiters = 8;
    Crowd crowd;
    std::thread failing([&] {
        std::this_thread::sleep_for(50ms); // the crowd waits on it meanwhile
        cache.fail(std::move(first.attempt));
    });
    crowd.run(cache, destination(1), kWaiters, kT0 + 60 * kSec);
    failing.join();
    EXPECT_EQ(crowd.count(kWaiters, Outcome::handshake), 1);
    EXPECT_EQ(crowd.count(kWaiters, Outcome::ready), kWaiters - 1);
    for (int i = 1; i < kWaiters; ++i)
        EXPECT_EQ(crowd.sessions[i], crowd.sessions[0]);
}

TEST(SessionCache, WaitsEndAtTheirDeadline)
{
    SessionCache cache;
    {
        SessionCache::Acquired holder = cache.acquire(destination(1), kT0, kT0);
        ASSERT_EQ(holder.outcome, Outcome::handshake);

        // A deadline already passed: no wait at all.
        EXPECT_EQ(cache.acquire(destination(1), kT0, kT0).outcome, Outcome::timedOut);
        EXPECT_EQ(cache.acquire(destination(1), kT0, kT0 - kSec).outcome, Outcome::timedOut);
        // 100 ms ahead: four threads give up then, not before.
        std::vector<std::thread> waiters;
        std::array<std::chrono::steady_clock::duration, 4> waited{};
        std::array<Outcome, 4> outcomes{};
        for (std::size_t i = 0; i < waited.size(); ++i)
            waiters.emplace_back([&, i] {
                const auto started = std::chrono::steady_clock::now();
                outcomes[i] = cache.acquire(destination(1), kT0, kT0 + 100'000).outcome;
                waited[i] = std::chrono::steady_clock::now() - started;
            });
        for (std::thread &t : waiters)
            t.join();
        for (std::size_t i = 0; i < waited.size(); ++i) {
            EXPECT_EQ(outcomes[i], Outcome::timedOut);
            EXPECT_GE(waited[i], 100ms);
        }
        // holder goes without complete() or fail(): its attempt fails.
    }
    EXPECT_EQ(cache.acquire(destination(1), kT0, kT0).outcome, Outcome::handshake);
}

TEST(SessionCache, WhenASessionStopsBeingUsable)
{
    // A session made createdAgo before now, the last datagram opened with it openedAgo before
    // now (the response, when nothing else), asked for with confirmAge.
    struct Case {
        const char *name;
        std::int64_t createdAgo, openedAgo, confirmAge;
        bool ready;
    };
    const Case cases[] = {
        {"fresh", kSec, kSec, SessionCache::kConfirmAgeUs, true},
        {"just under the rekey age", 120 * kSec - 1, kSec, SessionCache::kConfirmAgeUs, true},
        {"at the rekey age", 120 * kSec, kSec, SessionCache::kConfirmAgeUs, false},
        {"heard from the confirmation age ago", 30 * kSec, 5 * kSec, 5 * kSec, true},
        {"heard from a microsecond before that", 30 * kSec, 5 * kSec + 1, 5 * kSec, false},
        {"confirmation age 0, heard from now", kSec, 0, 0, true},
        {"a long confirmation age does not outlast the rekey", 130 * kSec, kSec, 1000 * kSec, false},
        {"heard from after now (another thread's clock)", kSec, -kSec, 0, true},
    };
    const std::int64_t now = kT0 + 200 * kSec;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionCache cache;
        SessionCache::Acquired a = cache.acquire(destination(1), now - c.createdAgo, now - c.createdAgo);
        ASSERT_EQ(a.outcome, Outcome::handshake);
        const auto made = handshake(cache, a, 7, now - c.createdAgo, now - c.openedAgo, 42 * kSec);
        SessionCache::Acquired b = cache.acquire(destination(1), now, now, c.confirmAge);
        EXPECT_EQ(b.outcome, c.ready ? Outcome::ready : Outcome::handshake);
        if (c.ready) {
            EXPECT_EQ(b.session, made);
            EXPECT_EQ(b.token.instance, 7u);
            EXPECT_EQ(b.token.listenerClockAt(now), 42 * kSec + c.openedAgo);
        }
    }
}

TEST(SessionCache, LeastRecentlyUsedDestinationGoes)
{
    SessionCache cache(4);
    const auto install = [&](std::uint8_t n) {
        SessionCache::Acquired a = cache.acquire(destination(n), kT0, kT0);
        ASSERT_EQ(a.outcome, Outcome::handshake) << int(n);
        handshake(cache, a, n, kT0, kT0);
    };
    for (std::uint8_t n = 0; n < 4; ++n)
        install(n);
    EXPECT_EQ(cache.acquire(destination(0), kT0, kT0).outcome, Outcome::ready); // 1 is now the oldest
    install(4);
    EXPECT_EQ(cache.size(), 4u);
    for (const std::uint8_t n : {0, 2, 3, 4})
        EXPECT_EQ(cache.acquire(destination(n), kT0, kT0).outcome, Outcome::ready) << int(n);
    SessionCache::Acquired pending = cache.acquire(destination(1), kT0, kT0); // 0 goes
    ASSERT_EQ(pending.outcome, Outcome::handshake);

    // Four newer destinations while 1's handshake runs: 1 goes, and its handshake installs nothing.
    for (const std::uint8_t n : {5, 6, 7, 8})
        cache.acquire(destination(n), kT0, kT0);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_FALSE(cache.complete(std::move(pending.attempt), makeSession(Session::Side::Initiator, 1, kT0), 1, 0, kT0));
    EXPECT_EQ(cache.acquire(destination(1), kT0, kT0).outcome, Outcome::handshake);
}

// A destination's session was made with one public key of its listener; asked for with another
// (the peers file gives the destination another key now), it is dropped at once and a handshake
// starts; a thread still asking for the old key does not take the new key's session either.
TEST(SessionCache, ASessionMadeWithAnotherKeyOfTheListenerIsNeverUsed)
{
    SessionCache cache;
    PublicKey oldKey{}, newKey{};
    oldKey[0] = 1;
    newKey[0] = 2;
    constexpr std::int64_t kAge = SessionCache::kConfirmAgeUs;
    SessionCache::Acquired a = cache.acquire(destination(1), kT0, kT0, kAge, oldKey);
    ASSERT_EQ(a.outcome, Outcome::handshake);
    const std::weak_ptr<const Session> made = handshake(cache, a, 1, kT0, kT0);
    EXPECT_EQ(cache.acquire(destination(1), kT0, kT0, kAge, oldKey).outcome, Outcome::ready);

    SessionCache::Acquired b = cache.acquire(destination(1), kT0, kT0, kAge, newKey);
    ASSERT_EQ(b.outcome, Outcome::handshake);
    EXPECT_TRUE(made.expired()) << "the old key's session is still kept";
    SessionCache::Acquired waiter;
    std::thread t([&] { waiter = cache.acquire(destination(1), kT0, kT0 + 60 * kSec, kAge, oldKey); });
    std::this_thread::sleep_for(20ms); // it waits for b's handshake
    const auto fresh = handshake(cache, b, 2, kT0, kT0);
    t.join();
    EXPECT_EQ(waiter.outcome, Outcome::handshake);
    EXPECT_NE(waiter.session, fresh);
    // Without identities every session is made with the same (no) key.
    SessionCache::Acquired plain = cache.acquire(destination(2), kT0, kT0);
    handshake(cache, plain, 3, kT0, kT0);
    EXPECT_EQ(cache.acquire(destination(2), kT0, kT0).outcome, Outcome::ready);
}

TEST(SessionCache, KeysChangedUnderAHandshakeInFlight)
{
    SessionCache cache;
    SessionCache::Acquired a = cache.acquire(destination(1), kT0, kT0);
    handshake(cache, a, 1, kT0, kT0);
    SessionCache::Acquired old = cache.acquire(destination(2), kT0, kT0);
    ASSERT_EQ(old.outcome, Outcome::handshake);

    // A waiter on the old keys' handshake is woken by endAll() and runs the next one itself.
    SessionCache::Acquired waiter;
    std::thread t([&] { waiter = cache.acquire(destination(2), kT0, kT0 + 60 * kSec); });
    std::this_thread::sleep_for(20ms);
    cache.endAll();
    t.join();
    ASSERT_EQ(waiter.outcome, Outcome::handshake);
    const auto fresh = handshake(cache, waiter, 3, kT0, kT0);

    // The old keys' handshake ends into nothing; the destinations' old sessions are gone.
    EXPECT_FALSE(cache.complete(std::move(old.attempt), makeSession(Session::Side::Initiator, 2, kT0), 2, 0, kT0));
    EXPECT_EQ(cache.acquire(destination(2), kT0, kT0).session, fresh);
    EXPECT_EQ(cache.acquire(destination(1), kT0, kT0).outcome, Outcome::handshake);
}

} // namespace
