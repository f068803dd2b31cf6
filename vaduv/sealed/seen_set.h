// SPDX-License-Identifier: MIT
// First messages already answered, remembered for a while: a set of 16-byte fingerprints, each
// held for a window after it was inserted, at most `capacity` at once.
//
// Everything is allocated at construction; insert and lookup allocate nothing and look at a few
// slots (open addressing with linear probing at a load of at most 1/2, and backward-shift
// deletion so no tombstones pile up). Entries expire in the order they came, kept in a ring: an
// insert first forgets the expired entries at the ring's head, each entry once, so its cost is
// O(1) amortised. When `capacity` unexpired entries are held an insert is refused (Full), never
// made room for by forgetting a live one: that message could then be answered twice. The caller
// answers nothing new until entries expire (fail closed).
//
// A fingerprint's slot is taken from its first 8 bytes as they are. The caller computes
// fingerprints with a keyed hash under a secret of its own, so nobody outside can choose ones
// that crowd into one probe run; anything less uniform (raw message bytes, an unkeyed hash)
// would void the few-slots bound, though never the answers.
//
// Memory: 32 bytes per entry of capacity (fingerprint, time, home slot) plus 4 per slot, the
// slots being the power of two at least twice the capacity: 40 to 48 bytes per entry (160 to
// 192 KiB for 4096). memoryBytes() gives the figure.
//
// Times are microseconds from a monotonic clock; a time earlier than one seen before counts as
// that one. One thread uses a set; nothing locks.
#ifndef VADUV_SEALED_SEEN_SET_H
#define VADUV_SEALED_SEEN_SET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vaduv {

class SeenSet {
public:
    using Fingerprint = std::array<std::uint8_t, 16>;
    // Slots hold 32-bit ring indices; a million entries take 48 MiB.
    static constexpr std::size_t kMaxCapacity = std::size_t(1) << 20;

    enum class Insert {
        Added,   // new: answer it
        Present, // inserted less than the window ago: answered already
        Full,    // new, but capacity entries are live: answer nothing new for now
    };

    // capacity from 1 to kMaxCapacity, windowUs at least 1 (values outside count as the
    // nearest bound). An entry inserted at t is held while now < t + windowUs.
    SeenSet(std::size_t capacity, std::int64_t windowUs);

    Insert insert(const Fingerprint &fingerprint, std::int64_t nowUs);
    // Whether fingerprint is held and unexpired at nowUs; changes nothing.
    bool contains(const Fingerprint &fingerprint, std::int64_t nowUs) const;

    std::size_t capacity() const { return m_ring.size(); }
    std::size_t memoryBytes() const;

private:
    struct Entry {
        Fingerprint fingerprint{};
        std::int64_t insertedUs = 0;
        std::uint32_t home = 0; // its slot, kept so expiry need not read the fingerprint again
    };

    std::uint32_t home(const Fingerprint &fingerprint) const;
    // The slot holding fingerprint, or the free slot ending its probe run.
    std::size_t find(const Fingerprint &fingerprint) const;
    bool live(const Entry &e, std::int64_t nowUs) const;
    void expire(std::int64_t nowUs);
    void erase(std::size_t ringIndex);

    std::int64_t m_windowUs;
    std::vector<std::uint32_t> m_slots; // ring index + 1, 0 when free
    std::size_t m_mask;
    std::vector<Entry> m_ring;          // entries in insertion order
    std::size_t m_head = 0;             // the oldest entry
    std::size_t m_size = 0;
    std::int64_t m_latestUs = std::numeric_limits<std::int64_t>::min();
};

} // namespace vaduv

#endif // VADUV_SEALED_SEEN_SET_H
