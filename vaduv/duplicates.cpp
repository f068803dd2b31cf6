// SPDX-License-Identifier: MIT
#include "duplicates.h"
#include "probe_run.h"

#include <bit>

namespace vaduv {
namespace {

// Puts the first byte lowest whatever the machine's byte order: 01 02 with n = 2 gives 0x0201. n
// may be 0, which gives 0, and must not exceed 8.
std::uint64_t load64(const std::uint8_t *p, std::size_t n = 8)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

std::uint64_t sipHash24(const std::array<std::uint8_t, 16> &key, std::span<const std::uint8_t> data)
{
    const std::uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    };
    // The bytes that fill whole words: of 12 bytes, 8 are absorbed here and 4 are left for the
    // last word.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        absorb(load64(data.data() + i));
    // At most seven bytes remain, so the top byte is free for the length, of which the shift keeps
    // the low 8 bits. This word is absorbed even when no bytes are left over.
    absorb(load64(data.data() + whole, data.size() - whole) | (std::uint64_t(data.size()) << 56));
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

DuplicateTable::DuplicateTable(const std::array<std::uint8_t, 16> &secret)
    : m_secret(secret), m_slots(kSlots, 0), m_ring(kCapacity)
{
}

// Lays the key out byte by byte, so neither padding nor byte order enters the hash. The mask keeps
// the low 17 bits, a slot from 0 to 131071.
std::uint32_t DuplicateTable::home(std::uint64_t sender, std::uint32_t sequence) const
{
    std::array<std::uint8_t, 12> bytes;
    for (int i = 0; i < 8; ++i)
        bytes[std::size_t(i)] = std::uint8_t(sender >> (8 * i));
    for (int i = 0; i < 4; ++i)
        bytes[std::size_t(8 + i)] = std::uint8_t(sequence >> (8 * i));
    return std::uint32_t(sipHash24(m_secret, bytes) & kMask);
}

// Search and insertion share one lock, so of two threads bringing the same key only one gets true.
// A repeated key keeps its place in the ring; seeing it again does not delay its eviction.
bool DuplicateTable::insert(std::uint64_t sender, std::uint32_t sequence)
{
    const std::uint32_t h = home(sender, sequence); // outside the lock: it only reads the secret
    std::lock_guard lock(m_mutex);
    std::size_t i = h;
    // Ends at a free slot, which always exists because at most half of the slots are in use.
    for (; m_slots[i] != 0; i = (i + 1) & kMask) {
        ++m_probes;
        const Entry &e = m_ring[m_slots[i] - 1];
        if (e.sender == sender && e.sequence == sequence)
            return false;
    }
    ++m_probes;
    if (m_size == kCapacity) {
        // Once the ring is full, m_next points at the oldest entry. It must leave the slots before
        // its ring entry is overwritten below, while the index still leads to the old key.
        erase(m_next);
        // Erasing may have moved entries across the free slot found above: look again.
        for (i = h; m_slots[i] != 0; i = (i + 1) & kMask)
            ++m_probes;
    } else {
        ++m_size;
    }
    m_ring[m_next] = {sender, sequence, h};
    // Stored plus one because 0 marks a free slot: ring index 0 is kept as 1.
    m_slots[i] = std::uint32_t(m_next + 1);
    m_next = (m_next + 1) % kCapacity;
    return true;
}

std::uint64_t DuplicateTable::probes()
{
    std::lock_guard lock(m_mutex);
    return m_probes;
}

// Runs with m_mutex already held by insert(), and must not lock it again.
void DuplicateTable::erase(std::size_t ringIndex)
{
    eraseFromProbeRun(m_slots, kMask, m_ring, ringIndex);
}

} // namespace vaduv
