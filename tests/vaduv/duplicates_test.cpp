// SPDX-License-Identifier: MIT
// The duplicate table against a plain reference model, well past its capacity so that
// eviction and the backward-shift deletion are exercised; its keyed hash against the reference
// vectors and against keys forged to collide.
#include "colliding_keys.h"
#include "vaduv/duplicates.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>
#include <set>
#include <span>
#include <utility>

namespace {

constexpr std::array<std::uint8_t, 16> kSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(DuplicateTable, MatchesAReferenceThroughManyEvictions)
{
    using Key = std::pair<std::uint64_t, std::uint32_t>;
    constexpr std::size_t kCap = vaduv::DuplicateTable::kCapacity;
    vaduv::DuplicateTable table(kSecret);
    std::set<Key> held;
    std::deque<Key> order;
    std::mt19937_64 random(7);
    const std::uint64_t senders[3] = {random(), random(), 0}; // 0: a sender id like any other
    std::uint32_t next[3] = {1, 1, 1};
    for (std::size_t n = 0; n < 3 * kCap; ++n) {
        const int s = int(random() % 3);
        // Mostly fresh requests, some repeats of recent or long-gone ones.
        std::uint32_t seq = next[s];
        const auto roll = random() % 10;
        if (roll < 2 && next[s] > 1)
            seq = next[s] - 1 - std::uint32_t(random() % std::min<std::uint32_t>(next[s] - 1, 50));
        else if (roll == 2 && next[s] > kCap + 10)
            seq = next[s] - std::uint32_t(kCap) - 5; // old enough to be forgotten, maybe
        else
            ++next[s];
        const Key key{senders[s], seq};
        const bool fresh = !held.contains(key);
        ASSERT_EQ(table.insert(key.first, key.second), fresh) << "step " << n;
        if (fresh) {
            if (order.size() == kCap) {
                held.erase(order.front());
                order.pop_front();
            }
            held.insert(key);
            order.push_back(key);
        }
    }
}

// SipHash-2-4 with key 00 01 .. 0f over the messages 00 01 .. (n-1) (the authors' vectors).
TEST(SipHash, MatchesTheReferenceVectors)
{
    std::array<std::uint8_t, 16> key;
    std::array<std::uint8_t, 15> message;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(i);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = std::uint8_t(i);
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {8, 0x93f5f5799a932462ull},
        {15, 0xa129ca6149be45e5ull},
    };
    for (const auto &[n, expected] : cases)
        EXPECT_EQ(vaduv::sipHash24(key, std::span(message.data(), n)), expected) << n << " bytes";
}

// Keys forged to share one slot under the former unkeyed mixer: spread by the keyed hash, each
// insert looks at a couple of slots, not at every key before it. (The cost in time is a figure
// of the benchmark, bench/duplicates_bench.cpp.)
TEST(DuplicateTable, KeysForgedAgainstTheOldMixerCostAFewProbesEach)
{
    const auto keys = vaduv::test::collidingKeys(vaduv::DuplicateTable::kCapacity);
    for (const auto &[sender, sequence] : {keys.front(), keys[1000], keys.back()})
        ASSERT_EQ(vaduv::test::oldSlot(sender, sequence), 0u) << "not a colliding set";
    vaduv::DuplicateTable table(kSecret);
    for (const auto &[sender, sequence] : keys)
        ASSERT_TRUE(table.insert(sender, sequence));
    for (const auto &[sender, sequence] : keys) // and every one is still known
        ASSERT_FALSE(table.insert(sender, sequence));
    const double perInsert = double(table.probes()) / double(2 * keys.size());
    EXPECT_LT(perInsert, 4.0);
}

} // namespace
