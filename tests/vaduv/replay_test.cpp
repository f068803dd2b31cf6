// SPDX-License-Identifier: MIT
// The replay guard of one listener instance on its own, with its clock in the test's hands.
#include "vaduv/sealed/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include <string>
#include <vector>

namespace {

using vaduv::ReplayGuard;
using V = ReplayGuard::Verdict;

constexpr std::int64_t kMs = 1'000;
constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kFresh = ReplayGuard::kFreshUs;
constexpr std::int64_t kAhead = ReplayGuard::kAheadUs;
constexpr std::uint32_t kSeqWindow = ReplayGuard::kSequenceWindow;

// One request as the guard sees it: who, which, stamped when (the sender's estimate of the
// instance's clock at its first send), arriving when (the instance's clock).
struct Step {
    std::uint64_t sender;
    std::uint32_t sequence;
    std::int64_t stamp;
    std::int64_t now;
    V expected;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"a new request, its retransmissions (same stamp), and a replay once too old",
     {{1, 5, 10 * kSec, 10 * kSec, V::New}, {1, 5, 10 * kSec, 10 * kSec + 1400 * kMs, V::Repeat},
      {1, 5, 10 * kSec, 10 * kSec + kFresh, V::Repeat},
      {1, 5, 10 * kSec, 10 * kSec + kFresh + 1, V::Stale}}},
    {"held on the path past the give-up and the allowance: never runs",
     {{1, 5, 10 * kSec, 10 * kSec + kFresh + 1, V::Stale},
      {1, 6, 10 * kSec, 10 * kSec + 10 * kSec, V::Stale},
      {1, 7, 10 * kSec, 10 * kSec + kFresh, V::New}}},
    {"issued before the instance was bound (a negative stamp) counts its age the same",
     {{1, 5, -1 * kSec, kFresh - kSec, V::New}, {1, 6, -1 * kSec, kFresh - kSec + 1, V::Stale}}},
    {"stamped ahead: allowed up to the tolerance",
     {{1, 5, 10 * kSec + kAhead, 10 * kSec, V::New}, {1, 6, 10 * kSec + kAhead + 1, 10 * kSec, V::Ahead}}},
    {"stamps at the ends of the range do not overflow",
     {{1, 5, INT64_MAX, 10 * kSec, V::Ahead}, {1, 6, INT64_MIN, 10 * kSec, V::Stale}}},
    {"out of order within the sequence window",
     {{1, 100, 10, 10, V::New}, {1, 90, 11, 11, V::New}, {1, 100 - kSeqWindow + 1, 12, 12, V::New},
      {1, 90, 11, 13, V::Repeat}}},
    {"too far behind the newest sequence to tell",
     {{1, 100 + kSeqWindow, 10, 10, V::New}, {1, 100, 11, 11, V::Behind}}},
    {"the window slides: an old bit does not stand for a new sequence",
     {{1, 1, 10, 10, V::New}, {1, 1 + kSeqWindow, 11, 11, V::New},
      {1, 1 + 2 * kSeqWindow, 12, 12, V::New}, {1, 1 + kSeqWindow + 1, 13, 13, V::New}}},
    {"sequences wrap",
     {{1, 0xFFFFFFFE, 10, 10, V::New}, {1, 0, 11, 11, V::New}, {1, 0xFFFFFFFF, 12, 12, V::New},
      {1, 0xFFFFFFFE, 10, 13, V::Repeat}, {1, 0, 11, 11 + kFresh + 1, V::Stale}}},
    {"senders are apart",
     {{1, 5, 10, 10, V::New}, {2, 5, 11, 11, V::New}, {0, 5, 12, 12, V::New}}},
    {"a sender quiet for longer than the freshness limit starts afresh",
     {{1, 5, 10, 10, V::New}, {1, 9, 10 + kFresh + 5, 10 + kFresh + 5, V::New},
      {1, 5, 10, 10 + kFresh + 6, V::Stale}}},
};

class Guard : public ::testing::TestWithParam<Case> {};

TEST_P(Guard, Decides)
{
    ReplayGuard guard;
    int i = 0;
    for (const Step &s : GetParam().steps) {
        EXPECT_EQ(guard.check(s.sender, s.sequence, s.stamp, s.now), s.expected) << "step " << i;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Guard, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(Guard, AReplayAfter70000OtherRequestsIsRefused)
{
    ReplayGuard guard;
    ASSERT_EQ(guard.check(7, 1, 10, 10), V::New);
    // From the same sender and from many others, inside the freshness limit.
    std::int64_t now = 20;
    for (std::uint32_t n = 0; n < 70000; ++n, now += 10) {
        guard.check(7, 2 + n, now, now);
        guard.check(1000 + n % 3000, n, now, now);
    }
    EXPECT_EQ(guard.check(7, 1, 10, now), V::Behind);
    EXPECT_EQ(guard.check(7, 1, 10, 10 + kFresh + 1), V::Stale);
}

// One key holder makes up 4,096 senders, stamped as far ahead as allowed: the table is full,
// and a genuine new sender is refused, but only until those stamps are too old to run.
TEST(Guard, MadeUpSendersHoldTheTableNoLongerThanTheFreshnessLimit)
{
    ReplayGuard guard;
    const std::int64_t t = 100 * kSec;
    for (std::uint64_t s = 0; s < ReplayGuard::kMaxSenders; ++s)
        ASSERT_EQ(guard.check(0xBAD0000 + s, 1, t + kAhead, t), V::New);
    EXPECT_EQ(guard.check(42, 1, t + kSec, t + kSec), V::Full);
    EXPECT_EQ(guard.check(0xBAD0000, 2, t + kSec, t + kSec), V::New) << "known senders go on";
    const std::int64_t freed = t + kAhead + kFresh + 1;
    EXPECT_LE(freed - t, 3 * kSec) << "the table is held for 3 s at most";
    EXPECT_EQ(guard.check(42, 1, freed, freed), V::New);
    EXPECT_LE(guard.senders(), 2u);
    EXPECT_EQ(guard.check(0xBAD0005, 1, t + kAhead, freed), V::Stale) << "a forgotten one is stale";
}

// Where the listener knows the peer (identities), one station's made-up senders fill its own
// share of the records: other stations, and a key every peer shares, still find room. The
// share only counts: a request is still told apart by sender and sequence alone.
TEST(Guard, MadeUpSendersOfOneStationFillItsShareOnly)
{
    ReplayGuard guard;
    const std::int64_t t = 100 * kSec;
    constexpr std::uint64_t kA = 0xA, kB = 0xB;
    for (std::uint64_t s = 0; s < ReplayGuard::kMaxSendersPerShare; ++s)
        ASSERT_EQ(guard.check(0xBAD0000 + s, 1, t + kAhead, t, kA), V::New);
    EXPECT_EQ(guard.check(0xBAD1000, 1, t, t, kA), V::ShareFull);
    EXPECT_EQ(guard.check(0xBAD0000, 2, t, t, kA), V::New) << "its known senders go on";
    EXPECT_EQ(guard.check(42, 1, t, t, kB), V::New) << "another station";
    EXPECT_EQ(guard.check(43, 1, t, t), V::New) << "a shared key";
    EXPECT_EQ(guard.check(0xBAD0000, 2, t, t, kB), V::Repeat) << "a share that changed makes no repeat new";
    const std::int64_t freed = t + kAhead + kFresh + 1;
    EXPECT_EQ(guard.check(0xBAD1000, 1, freed, freed, kA), V::New) << "the share frees as its records expire";
}

// Stations that keep their shares full fill the table between them (512 of them): a sender of
// any other peer still gets a record, in the place of the stalest record of the largest share,
// and the sender that lost it runs nothing more until what it sent is too old to run.
TEST(Guard, StationsFillingTheirSharesTogetherKeepNoOtherSenderOut)
{
    ReplayGuard guard;
    std::int64_t t = 100 * kSec;
    constexpr std::size_t kStations = ReplayGuard::kMaxSenders / ReplayGuard::kMaxSendersPerShare;
    auto senderOf = [](std::size_t station, std::size_t n) { return 0xBAD00000 + station * 0x1000 + n; };
    for (std::size_t st = 0; st < kStations; ++st)
        for (std::size_t n = 0; n < ReplayGuard::kMaxSendersPerShare; ++n)
            ASSERT_EQ(guard.check(senderOf(st, n), 1, t + std::int64_t(n), t, 1 + st), V::New);
    ASSERT_EQ(guard.senders(), ReplayGuard::kMaxSenders);
    t += 100;
    // 37 newcomers of other stations and of a controller (no share): all taken.
    for (std::uint64_t n = 0; n < 37; ++n)
        EXPECT_EQ(guard.check(5000 + n, 1, t, t, n % 2 ? 1'000'000 + n : 0), V::New) << n;
    EXPECT_EQ(guard.senders(), ReplayGuard::kMaxSenders);
    // The stations refilling their shares gain nothing: each is as large as any already.
    for (std::size_t st = 0; st < kStations; ++st)
        EXPECT_NE(guard.check(senderOf(st, 999), 1, t, t, 1 + st), V::New) << st;
    // Whose record went (the stalest of a largest share, stamped t + 0): refused, even the
    // request it ran before, until that is too old to run; then it starts afresh.
    std::size_t evicted = 0;
    for (std::size_t st = 0; st < kStations; ++st)
        if (guard.check(senderOf(st, 0), 1, t, t, 1 + st) == V::Evicted)
            ++evicted;
    EXPECT_GT(evicted, 0u);
    const std::int64_t stale = t + kFresh + 1; // every record of then expired
    std::size_t again = 0;
    for (std::size_t st = 0; st < kStations; ++st)
        if (guard.check(senderOf(st, 0), 2, stale, stale, 1 + st) == V::New)
            ++again;
    EXPECT_EQ(again, kStations) << "every record of then is stale now: all start afresh";
}

// A sender with many requests in flight, arriving in any order and each copied: with a bitmap
// every first copy runs and no copy twice; a station whose share holds its bitmaps already
// keeps its newest few sequences only, refuses some first copies as too far behind, and still
// runs nothing twice.
TEST(Guard, ManyRequestsInFlightRunOnceWithOrWithoutABitmap)
{
    for (const bool bitmap : {true, false}) {
        SCOPED_TRACE(bitmap ? "with a bitmap" : "without one");
        ReplayGuard guard;
        const std::uint64_t share = 77;
        const std::int64_t t = 10 * kSec;
        if (!bitmap) { // the station's other senders hold every bitmap its share may have
            for (std::uint64_t s = 0; s < ReplayGuard::kWindowsPerShare; ++s)
                for (std::uint32_t q = 0; q <= ReplayGuard::kFewSequences; ++q)
                    ASSERT_EQ(guard.check(900 + s, 1000 - q, t, t, share), V::New);
        }
        ASSERT_EQ(guard.windows(), bitmap ? 0 : ReplayGuard::kWindowsPerShare);
        std::vector<std::uint32_t> order;
        for (std::uint32_t q = 0; q < 300; ++q)
            order.push_back(0xFFFFFF00u + q); // across the wrap, too
        // Every first copy in one order, then every second copy in another.
        std::mt19937 random(7);
        std::map<std::uint32_t, int> ran;
        std::size_t refused = 0;
        for (int copy = 0; copy < 2; ++copy) {
            std::shuffle(order.begin(), order.end(), random);
            for (const std::uint32_t q : order) {
                const V v = guard.check(1, q, t, t, share);
                ran[q] += v == V::New;
                refused += copy == 0 && v == V::Behind;
                EXPECT_TRUE(v == V::New || v == V::Repeat || v == V::Behind) << q;
            }
        }
        for (const auto &[q, n] : ran)
            EXPECT_LE(n, 1) << q;
        if (bitmap) {
            EXPECT_EQ(refused, 0u);
            EXPECT_EQ(guard.windows(), 1u);
        } else {
            EXPECT_GT(refused, 0u);
            EXPECT_EQ(guard.windows(), ReplayGuard::kWindowsPerShare);
        }
    }
}

// 100,000 stations reporting within the freshness limit, each a process with one request in
// flight: every report runs, and none needs a bitmap.
TEST(Guard, HundredThousandStationsReportingAtOnceAllGetIn)
{
    ReplayGuard guard;
    std::int64_t t = 10 * kSec;
    std::size_t taken = 0;
    for (std::uint64_t station = 1; station <= 100'000; ++station, t += 20)
        taken += guard.check(station << 20, 42, t, t, station) == V::New;
    EXPECT_EQ(taken, 100'000u);
    EXPECT_EQ(guard.windows(), 0u);
}

} // namespace