// SPDX-License-Identifier: MIT
// The duplicate table's former slot function: an unkeyed, invertible mixer of (sender id,
// sequence). Anyone could run it backwards and forge requests whose keys all share one slot;
// the test and the benchmark use such a forged set against the table of today.
#ifndef TESTS_VADUV_COLLIDING_KEYS_H
#define TESTS_VADUV_COLLIDING_KEYS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vaduv::test {

inline constexpr std::uint64_t kMix1 = 0xff51afd7ed558ccdull;
inline constexpr std::uint64_t kMix2 = 0xc4ceb9fe1a85ec53ull;
inline constexpr std::size_t kOldSlotMask = 2 * 65536 - 1;

inline std::uint64_t oldMix(std::uint64_t sender, std::uint32_t sequence)
{
    std::uint64_t x = sender ^ ((std::uint64_t(sequence) << 32) | sequence);
    x ^= x >> 33;
    x *= kMix1;
    x ^= x >> 33;
    x *= kMix2;
    x ^= x >> 33;
    return x;
}

inline std::size_t oldSlot(std::uint64_t sender, std::uint32_t sequence)
{
    return std::size_t(oldMix(sender, sequence)) & kOldSlotMask;
}

// The inverse of an odd multiplier modulo 2^64 (Newton's iteration).
constexpr std::uint64_t inverse(std::uint64_t a)
{
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i)
        x *= 2 - a * x;
    return x;
}

// n keys (sender id, sequence 1) that the old mixer sends to slot 0.
inline std::vector<std::pair<std::uint64_t, std::uint32_t>> collidingKeys(std::size_t n)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = std::uint64_t(i + 1) << 17; // low bits zero: slot 0
        x ^= x >> 33; // x ^= x >> 33 is its own inverse
        x *= inverse(kMix2);
        x ^= x >> 33;
        x *= inverse(kMix1);
        x ^= x >> 33;
        const std::uint32_t sequence = 1;
        keys.emplace_back(x ^ ((std::uint64_t(sequence) << 32) | sequence), sequence);
    }
    return keys;
}

} // namespace vaduv::test

#endif // TESTS_VADUV_COLLIDING_KEYS_H
