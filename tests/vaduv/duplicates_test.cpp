// SPDX-License-Identifier: MIT
// The duplicate table against a plain reference model, well past its capacity so that
// eviction and the backward-shift deletion are exercised.
#include "vaduv/duplicates.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <utility>

namespace {

TEST(DuplicateTable, MatchesAReferenceThroughManyEvictions)
{
    using Key = std::pair<std::uint64_t, std::uint32_t>;
    constexpr std::size_t kCap = vaduv::DuplicateTable::kCapacity;
    vaduv::DuplicateTable table;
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

} // namespace
