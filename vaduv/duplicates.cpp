// SPDX-License-Identifier: MIT
#include "duplicates.h"

namespace vaduv {

DuplicateTable::DuplicateTable() : m_slots(kSlots, 0), m_ring(kCapacity) {}

bool DuplicateTable::insert(std::uint64_t sender, std::uint32_t sequence)
{
    const Key key{sender, sequence};
    std::lock_guard lock(m_mutex);
    std::size_t i = home(key);
    for (; m_slots[i] != 0; i = (i + 1) & kMask) {
        if (m_ring[m_slots[i] - 1] == key)
            return false;
    }
    if (m_size == kCapacity) {
        erase(m_ring[m_next]);
        // Erasing may have moved entries across the free slot found above: look again.
        for (i = home(key); m_slots[i] != 0; i = (i + 1) & kMask) {
        }
    } else {
        ++m_size;
    }
    m_ring[m_next] = key;
    m_slots[i] = std::uint32_t(m_next + 1);
    m_next = (m_next + 1) % kCapacity;
    return true;
}

std::size_t DuplicateTable::home(const Key &k)
{
    // splitmix64's finaliser: sender ids are random, but sequences are consecutive.
    std::uint64_t x = k.sender ^ ((std::uint64_t(k.sequence) << 32) | k.sequence);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return std::size_t(x) & kMask;
}

void DuplicateTable::erase(const Key &key)
{
    std::size_t i = home(key);
    while (m_slots[i] != 0 && !(m_ring[m_slots[i] - 1] == key))
        i = (i + 1) & kMask;
    if (m_slots[i] == 0)
        return;
    // Pull later entries of the probe run back over the hole unless that would put them
    // before their home slot.
    for (std::size_t j = (i + 1) & kMask; m_slots[j] != 0; j = (j + 1) & kMask) {
        const std::size_t h = home(m_ring[m_slots[j] - 1]);
        const bool movable = j > i ? (h <= i || h > j) : (h <= i && h > j);
        if (movable) {
            m_slots[i] = m_slots[j];
            i = j;
        }
    }
    m_slots[i] = 0;
}

} // namespace vaduv
