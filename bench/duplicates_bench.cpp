// SPDX-License-Identifier: MIT
// The duplicate table under hash flooding: inserts of keys forged to share one slot under the
// table's former unkeyed mixer, into a table built like the old one and into today's keyed
// table, beside inserts of ordinary (random) keys.
// Usage: vaduv_bench_duplicates [--quick]
#include "colliding_keys.h"
#include "common.h"

#include "vaduv/duplicates.h"

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using Keys = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The former table, as a reference: the same open addressing with linear probing, slots from
// the unkeyed mixer. No eviction is needed: the runs stay below its capacity.
class OldTable {
public:
    OldTable() : m_slots(2 * 65536, 0), m_keys(65536) {}
    bool insert(std::uint64_t sender, std::uint32_t sequence)
    {
        std::size_t i = vaduv::test::oldSlot(sender, sequence);
        for (; m_slots[i] != 0; i = (i + 1) & vaduv::test::kOldSlotMask)
            if (m_keys[m_slots[i] - 1] == std::pair(sender, sequence))
                return false;
        m_keys[m_used] = {sender, sequence};
        m_slots[i] = std::uint32_t(++m_used);
        return true;
    }

private:
    std::vector<std::uint32_t> m_slots;
    Keys m_keys;
    std::size_t m_used = 0;
};

// Nanoseconds per insert, measured over batches (one clock read per batch).
template <class Table>
std::vector<double> timeInserts(Table &table, const Keys &keys, std::size_t batch)
{
    std::vector<double> perInsert;
    for (std::size_t start = 0; start < keys.size(); start += batch) {
        const std::size_t end = std::min(keys.size(), start + batch);
        const auto t0 = Clock::now();
        for (std::size_t i = start; i < end; ++i)
            table.insert(keys[i].first, keys[i].second);
        perInsert.push_back(1000 * bench::microsSince(t0) / double(end - start));
    }
    return perInsert;
}

Keys randomKeys(std::size_t n)
{
    std::mt19937_64 random(42);
    Keys keys;
    for (std::size_t i = 0; i < n; ++i)
        keys.emplace_back(random(), std::uint32_t(random()));
    return keys;
}

std::array<std::uint8_t, 16> secret()
{
    std::array<std::uint8_t, 16> s;
    std::mt19937 random(std::random_device{}());
    for (auto &b : s)
        b = std::uint8_t(random());
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // The old table is quadratic on forged keys: 16,384 of them already cost it seconds.
    const std::size_t oldForged = quick ? 512 : 16384;
    const std::size_t n = quick ? 1024 : vaduv::DuplicateTable::kCapacity;
    const std::size_t batch = quick ? 64 : 256;
    const Keys forged = vaduv::test::collidingKeys(n);
    const Keys forgedForOld(forged.begin(), forged.begin() + std::ptrdiff_t(oldForged));
    const Keys random = randomKeys(n);

    std::printf("vaduv duplicate table: %zu keys per run (%zu forged for the old table), "
                "nanoseconds per insert over batches of %zu\n\n",
                n, oldForged, batch);
    bench::printHeader("Inserts of keys forged to collide under the former unkeyed mixer");
    OldTable oldRandom, oldForgedTable;
    const auto oldRandomStats = bench::summarize(timeInserts(oldRandom, random, batch));
    const auto oldForgedStats = bench::summarize(timeInserts(oldForgedTable, forgedForOld, batch));
    vaduv::DuplicateTable keyedRandom(secret()), keyedForged(secret());
    const auto keyedRandomStats = bench::summarize(timeInserts(keyedRandom, random, batch));
    const auto keyedForgedStats = bench::summarize(timeInserts(keyedForged, forged, batch));
    const double anchor = oldRandomStats.median;
    bench::printRow({"old unkeyed mixer, random keys (anchor)", "ns", oldRandomStats});
    bench::printRow({"old unkeyed mixer, forged keys", "ns", oldForgedStats,
                     std::to_string(oldForged) + " keys in one probe run", oldForgedStats.median / anchor});
    bench::printRow({"keyed SipHash table, random keys", "ns", keyedRandomStats, "",
                     keyedRandomStats.median / anchor});
    bench::printRow({"keyed SipHash table, the same forged keys", "ns", keyedForgedStats,
                     std::to_string(n) + " keys",
                     keyedForgedStats.median / anchor});
    return 0;
}
