// SPDX-License-Identifier: MIT
// Duplicate suppression for the listener.
#ifndef VADUV_DUPLICATES_H
#define VADUV_DUPLICATES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace vaduv {

// SipHash-2-4 of data under a 128-bit key (the reference algorithm, little-endian words).
std::uint64_t sipHash24(const std::array<std::uint8_t, 16> &key, std::span<const std::uint8_t> data);

// Requests already handed to a handler, keyed by (sender id, sequence). Bounded: the oldest
// entry goes once kCapacity are held, long after its sender stopped retransmitting (2 s).
// Allocated once; an insert allocates nothing (open addressing with linear probing, and
// backward-shift deletion so no tombstones pile up).
//
// Sender ids and sequences come from the network, so the slot of a key is a keyed hash
// (SipHash) under a secret drawn per process: nobody outside can compute keys that crowd into
// one probe run, and the expected cost of an insert stays a couple of probes whatever arrives.
class DuplicateTable {
public:
    static constexpr std::size_t kCapacity = 65536;

    // secret: 16 random bytes, drawn per process (and kept from the network).
    explicit DuplicateTable(const std::array<std::uint8_t, 16> &secret);

    // True the first time a key is seen (among the last kCapacity); thread-safe.
    bool insert(std::uint64_t sender, std::uint32_t sequence);

    // Slots looked at by all inserts so far (the cost of probing), for tests and benchmarks.
    std::uint64_t probes();

private:
    static constexpr std::size_t kSlots = 2 * kCapacity; // load factor at most 1/2
    static constexpr std::size_t kMask = kSlots - 1;
    struct Entry {
        std::uint64_t sender = 0;
        std::uint32_t sequence = 0;
        std::uint32_t home = 0; // its slot, kept so eviction does not hash again
    };

    std::uint32_t home(std::uint64_t sender, std::uint32_t sequence) const;
    void erase(std::size_t ringIndex);

    std::array<std::uint8_t, 16> m_secret;
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_slots; // ring index + 1, 0 when free
    std::vector<Entry> m_ring;          // keys in insertion order
    std::size_t m_size = 0;
    std::size_t m_next = 0;
    std::uint64_t m_probes = 0;
};

} // namespace vaduv

#endif // VADUV_DUPLICATES_H
