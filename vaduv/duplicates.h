// SPDX-License-Identifier: MIT
// Duplicate suppression for the listener.
#ifndef VADUV_DUPLICATES_H
#define VADUV_DUPLICATES_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vaduv {

// Requests already handed to a handler, keyed by (sender id, sequence). Bounded: the oldest
// entry goes once kCapacity are held, long after its sender stopped retransmitting (2 s).
// Allocated once; an insert allocates nothing (open addressing with linear probing, and
// backward-shift deletion so no tombstones pile up).
class DuplicateTable {
public:
    static constexpr std::size_t kCapacity = 65536;

    DuplicateTable();

    // True the first time a key is seen (among the last kCapacity); thread-safe.
    bool insert(std::uint64_t sender, std::uint32_t sequence);

private:
    static constexpr std::size_t kSlots = 2 * kCapacity; // load factor at most 1/2
    static constexpr std::size_t kMask = kSlots - 1;
    struct Key {
        std::uint64_t sender = 0;
        std::uint32_t sequence = 0;
        bool operator==(const Key &) const = default;
    };

    static std::size_t home(const Key &k);
    void erase(const Key &key);

    std::mutex m_mutex;
    std::vector<std::uint32_t> m_slots; // ring index + 1, 0 when free
    std::vector<Key> m_ring;            // keys in insertion order
    std::size_t m_size = 0;
    std::size_t m_next = 0;
};

} // namespace vaduv

#endif // VADUV_DUPLICATES_H
