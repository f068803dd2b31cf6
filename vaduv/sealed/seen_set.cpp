// SPDX-License-Identifier: MIT
#include "seen_set.h"
#include "../probe_run.h"

#include <algorithm>
#include <bit>

namespace vaduv {
namespace {

// The lower bound keeps the ring non-empty, so the remainders by its size are defined; the upper
// one keeps ring index + 1 within 32 bits.
std::size_t boundedCapacity(std::size_t capacity)
{
    return std::clamp<std::size_t>(capacity, 1, SeenSet::kMaxCapacity);
}

} // namespace

// A capacity of 3 gives bit_ceil(6) = 8 slots and the mask 7. m_mask reads m_slots, so m_slots
// must stay declared before it.
SeenSet::SeenSet(std::size_t capacity, std::int64_t windowUs)
    : m_windowUs(std::max<std::int64_t>(windowUs, 1)),
      m_slots(std::bit_ceil(2 * boundedCapacity(capacity)), 0), m_mask(m_slots.size() - 1),
      m_ring(boundedCapacity(capacity))
{
}

std::size_t SeenSet::memoryBytes() const
{
    static_assert(sizeof(Entry) == 32);
    return sizeof(*this) + m_slots.size() * sizeof(std::uint32_t) + m_ring.size() * sizeof(Entry);
}

std::uint32_t SeenSet::home(const Fingerprint &fingerprint) const
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t(fingerprint[i]) << (8 * i);
    return std::uint32_t(v & m_mask);
}

// Ends because at most half the slots are taken, so a free one stops the walk.
std::size_t SeenSet::find(const Fingerprint &fingerprint) const
{
    std::size_t i = home(fingerprint);
    while (m_slots[i] != 0 && m_ring[m_slots[i] - 1].fingerprint != fingerprint)
        i = (i + 1) & m_mask;
    return i;
}

bool SeenSet::live(const Entry &e, std::int64_t nowUs) const
{
    // Times never go back past m_latestUs, so now >= insertedUs: the difference fits unsigned.
    nowUs = std::max(nowUs, m_latestUs);
    return std::uint64_t(nowUs) - std::uint64_t(e.insertedUs) < std::uint64_t(m_windowUs);
}

// Expires nothing itself, so the slot found may still hold an entry past its window: hence the
// check with live().
bool SeenSet::contains(const Fingerprint &fingerprint, std::int64_t nowUs) const
{
    const std::uint32_t slot = m_slots[find(fingerprint)];
    return slot != 0 && live(m_ring[slot - 1], nowUs);
}

SeenSet::Insert SeenSet::insert(const Fingerprint &fingerprint, std::int64_t nowUs)
{
    // Raised before anything is stored, so times in the ring never decrease and expire() can stop
    // at the first live entry.
    m_latestUs = std::max(nowUs, m_latestUs);
    expire(m_latestUs);
    // Looked up after expire(), whose deletions may shift slots.
    const std::size_t i = find(fingerprint);
    if (m_slots[i] != 0)
        return Insert::Present; // every entry left is live
    if (m_size == m_ring.size())
        return Insert::Full;
    // With 4 places, head 3 and size 2, the next entry goes to (3 + 2) % 4 = 1.
    const std::size_t at = (m_head + m_size) % m_ring.size();
    m_ring[at] = {fingerprint, m_latestUs, std::uint32_t(home(fingerprint))};
    m_slots[i] = std::uint32_t(at + 1);
    ++m_size;
    return Insert::Added;
}

void SeenSet::expire(std::int64_t nowUs)
{
    while (m_size != 0 && !live(m_ring[m_head], nowUs)) {
        erase(m_head);
        m_head = (m_head + 1) % m_ring.size();
        --m_size;
    }
}

void SeenSet::erase(std::size_t ringIndex)
{
    eraseFromProbeRun(m_slots, m_mask, m_ring, ringIndex);
}

} // namespace vaduv
