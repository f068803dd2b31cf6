// SPDX-License-Identifier: MIT
// The set of first messages answered, against a plain model (a map of fingerprints to the time
// each was inserted) in long random runs with a stepped clock; fingerprints that share their
// slot, or wrap around the table's end, exercise the probing and the backward-shift deletion.
#include "vaduv/sealed/seen_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using vaduv::SeenSet;
using Fingerprint = SeenSet::Fingerprint;
using I = SeenSet::Insert;

constexpr std::int64_t kSec = 1'000'000;

// Fingerprint number n; its first 8 bytes (where its slot comes from) are `home`.
Fingerprint fingerprint(std::uint64_t home, std::uint32_t n)
{
    Fingerprint f{};
    for (std::size_t i = 0; i < 8; ++i)
        f[i] = std::uint8_t(home >> (8 * i));
    for (std::size_t i = 0; i < 4; ++i)
        f[8 + i] = std::uint8_t(n >> (8 * i));
    return f;
}

struct Model {
    std::size_t capacity;
    std::int64_t window;
    std::map<Fingerprint, std::int64_t> held;
    std::int64_t latest = INT64_MIN;

    bool live(std::int64_t inserted, std::int64_t now) const { return std::max(now, latest) - inserted < window; }
    I insert(const Fingerprint &f, std::int64_t now)
    {
        latest = std::max(now, latest);
        std::erase_if(held, [&](const auto &e) { return !live(e.second, latest); });
        if (held.contains(f))
            return I::Present;
        if (held.size() == capacity)
            return I::Full;
        held[f] = latest;
        return I::Added;
    }
    bool contains(const Fingerprint &f, std::int64_t now) const
    {
        const auto it = held.find(f);
        return it != held.end() && live(it->second, now);
    }
};

enum class Homes {
    Random,   // as a keyed hash makes them
    Crowded,  // a few slots, some at the table's end so that probe runs wrap
    OneSlot,  // every fingerprint in one probe run: slow, but the answers hold
};

struct Scenario {
    const char *name;
    std::uint64_t seed;
    std::size_t capacity;
    std::int64_t window;
    Homes homes;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class SeenSetRun : public ::testing::TestWithParam<Scenario> {};

TEST_P(SeenSetRun, MatchesTheModel)
{
    const Scenario &run = GetParam();
    SeenSet set(run.capacity, run.window);
    Model model{run.capacity, run.window, {}};
    std::mt19937_64 random(run.seed);
    const std::uint64_t slots = std::bit_ceil(2 * run.capacity);
    std::vector<Fingerprint> pool;
    for (std::uint32_t n = 0; n < 5 * run.capacity + 10; ++n) {
        std::uint64_t home = random();
        if (run.homes == Homes::Crowded)
            home = slots - 4 + random() % 8; // the last four slots and, wrapped, the first four
        else if (run.homes == Homes::OneSlot)
            home = 3;
        pool.push_back(fingerprint(home, n));
    }
    // Steps of the clock: mostly small, in bursts of none, some past the window, some back.
    const std::int64_t mean = std::max<std::int64_t>(1, 2 * run.window / std::int64_t(run.capacity));
    std::int64_t now = 1000 * kSec;
    for (int step = 0; step < 100'000; ++step) {
        switch (random() % 50) {
        case 0: now += run.window + std::int64_t(random() % 3); break;
        case 1: now -= std::int64_t(random() % std::uint64_t(run.window)); break;
        case 2: case 3: case 4: case 5: case 6: break;
        default: now += std::int64_t(random() % std::uint64_t(mean)); break;
        }
        const Fingerprint &f = pool[random() % pool.size()];
        ASSERT_EQ(set.insert(f, now), model.insert(f, now)) << "step " << step;
        // Looked up a little later, when some held entries have expired but are not forgotten.
        const Fingerprint &g = pool[random() % pool.size()];
        const std::int64_t later = now + std::int64_t(random() % std::uint64_t(2 * run.window));
        ASSERT_EQ(set.contains(g, later), model.contains(g, later)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SeenSetRun,
    ::testing::Values(Scenario{"random", 1, 64, 5 * kSec, Homes::Random},
                      Scenario{"crowded", 2, 64, 5 * kSec, Homes::Crowded},
                      Scenario{"one_slot", 3, 24, 5 * kSec, Homes::OneSlot},
                      Scenario{"capacity_1", 4, 1, 3 * kSec, Homes::Random},
                      Scenario{"larger", 5, 1000, 4 * kSec, Homes::Random},
                      Scenario{"window_of_1_us", 6, 16, 1, Homes::Crowded}),
    [](const auto &info) { return std::string(info.param.name); });

class FourSeconds : public ::testing::Test {
protected:
    static constexpr std::int64_t kWindow = 4 * kSec;
    static constexpr std::int64_t kT = 50 * kSec;
    SeenSet set{4, kWindow};
};

TEST_F(FourSeconds, AFullSetRefusesNewOnesUntilTheOldestExpires)
{
    for (std::uint32_t n = 0; n < 4; ++n)
        ASSERT_EQ(set.insert(fingerprint(n, n), kT + n * kSec / 2), I::Added);
    EXPECT_EQ(set.insert(fingerprint(9, 9), kT + 2 * kSec), I::Full);
    EXPECT_EQ(set.insert(fingerprint(2, 2), kT + 2 * kSec), I::Present) << "held ones are still told apart";
    EXPECT_EQ(set.insert(fingerprint(9, 9), kT + kWindow - 1), I::Full) << "nothing has expired yet";
    EXPECT_EQ(set.insert(fingerprint(9, 9), kT + kWindow), I::Added) << "the oldest made room";
    EXPECT_FALSE(set.contains(fingerprint(0, 0), kT + kWindow));
    EXPECT_EQ(set.insert(fingerprint(10, 10), kT + kWindow), I::Full) << "for one only";
    EXPECT_EQ(set.insert(fingerprint(10, 10), kT + kWindow + kSec), I::Added);
}

TEST_F(FourSeconds, AFingerprintIsNewAgainOnceItExpires)
{
    const Fingerprint f = fingerprint(1, 1);
    ASSERT_EQ(set.insert(f, kT), I::Added);
    EXPECT_EQ(set.insert(f, kT + kWindow - 1), I::Present);
    EXPECT_TRUE(set.contains(f, kT + kWindow - 1));
    EXPECT_FALSE(set.contains(f, kT + kWindow));
    EXPECT_EQ(set.insert(f, kT + kWindow), I::Added);
    EXPECT_EQ(set.insert(f, kT + 2 * kWindow - 1), I::Present) << "held from its new insertion";
}

TEST_F(FourSeconds, AClockThatStepsBackHoldsEntriesNoShorter)
{
    ASSERT_EQ(set.insert(fingerprint(1, 1), kT), I::Added);
    ASSERT_EQ(set.insert(fingerprint(2, 2), kT - 10 * kSec), I::Added); // counts as kT
    EXPECT_EQ(set.insert(fingerprint(2, 2), kT + kWindow - 1), I::Present);
    EXPECT_EQ(set.insert(fingerprint(2, 2), kT + kWindow), I::Added);
}

TEST(SeenSet, BoundsAndMemoryAreAsStated)
{
    SeenSet tiny(0, 0); // brought to one entry and a window of 1 us
    EXPECT_EQ(tiny.capacity(), 1u);
    ASSERT_EQ(tiny.insert(fingerprint(1, 1), 0), I::Added);
    EXPECT_EQ(tiny.insert(fingerprint(1, 1), 0), I::Present);
    EXPECT_EQ(tiny.insert(fingerprint(2, 2), 0), I::Full);
    EXPECT_EQ(tiny.insert(fingerprint(2, 2), 1), I::Added);
    for (const std::size_t capacity : {std::size_t(4096), std::size_t(3000)}) {
        const SeenSet set(capacity, kSec);
        EXPECT_GE(set.memoryBytes(), 40 * capacity) << capacity;
        EXPECT_LE(set.memoryBytes(), 48 * capacity + sizeof(SeenSet)) << capacity;
    }
}

// Extreme times: the differences are taken unsigned, so nothing overflows.
TEST(SeenSet, TimesAtTheEndsOfTheRange)
{
    SeenSet set(2, kSec);
    ASSERT_EQ(set.insert(fingerprint(1, 1), INT64_MIN), I::Added);
    EXPECT_EQ(set.insert(fingerprint(1, 1), INT64_MIN + kSec - 1), I::Present);
    EXPECT_EQ(set.insert(fingerprint(2, 2), INT64_MAX), I::Added);
    EXPECT_FALSE(set.contains(fingerprint(1, 1), INT64_MAX));
    EXPECT_EQ(set.insert(fingerprint(1, 1), INT64_MAX), I::Added);
}

} // namespace
