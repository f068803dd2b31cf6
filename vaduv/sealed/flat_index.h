// SPDX-License-Identifier: MIT
// Rows of a table found by a hash of one of their fields: open addressing over 32-bit row
// numbers in one array sized once, so that indexing 100,000 rows allocates once, not per row.
// The index keeps the hash's top 32 bits beside each row and asks the caller to compare a row
// only when they match. Hashes of a peers file's fields need no key: whoever writes that file
// is trusted with more than its speed.
#ifndef VADUV_SEALED_FLAT_INDEX_H
#define VADUV_SEALED_FLAT_INDEX_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace vaduv {

class FlatIndex {
public:
    // Rows are numbered below this: a peers file of 64 MiB holds fewer lines.
    static constexpr std::uint32_t kMaxRows = (1u << 20) - 1;

    FlatIndex() = default;
    // Room for rows entries at most, kept at most three quarters full.
    explicit FlatIndex(std::size_t rows)
        : m_slots(std::bit_ceil(std::max<std::size_t>(16, rows + rows / 3 + 1))),
          m_mask(m_slots.size() - 1)
    {
    }

    void insert(std::uint64_t hash, std::uint32_t row)
    {
        std::size_t at = hash & m_mask;
        while (m_slots[at])
            at = (at + 1) & m_mask;
        m_slots[at] = tag(hash) | (row + 1);
    }

    // Brings the slot of hash towards the cache: a table of 100,000 rows does not fit it, and
    // lookups issued one after the other would each wait for memory.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&m_slots[hash & m_mask]); }

    // Calls visit(row) for each row inserted with this hash (and, rarely, another whose hash
    // shares its top bits) until visit returns true; returns that row.
    template <class Visit>
    std::optional<std::uint32_t> find(std::uint64_t hash, Visit visit) const
    {
        if (m_slots.empty())
            return std::nullopt;
        for (std::size_t at = hash & m_mask; m_slots[at]; at = (at + 1) & m_mask)
            if ((m_slots[at] & kTagMask) == tag(hash)) {
                const std::uint32_t row = (m_slots[at] & ~kTagMask) - 1;
                if (visit(row))
                    return row;
            }
        return std::nullopt;
    }

private:
    // A slot is the hash's top 12 bits and the row plus one (0: empty): 4 bytes, so that the
    // index of 100,000 rows takes half a megabyte.
    static constexpr std::uint32_t kTagMask = ~kMaxRows;
    static std::uint32_t tag(std::uint64_t hash) { return std::uint32_t(hash >> 32) & kTagMask; }

    std::vector<std::uint32_t> m_slots;
    std::size_t m_mask = 0;
};

// A 64-bit mix (splitmix64's finalizer): spreads keys whose bits are not random.
constexpr std::uint64_t mix64(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Short texts (names): FNV-1a, then mixed.
constexpr std::uint64_t hashText(std::string_view s)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : s)
        h = (h ^ std::uint8_t(c)) * 0x100000001b3ULL;
    return mix64(h);
}

// Fixed-size byte strings (keys, addresses), eight bytes at a time.
inline std::uint64_t hashBytes(const std::uint8_t *p, std::size_t n)
{
    std::uint64_t h = n;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix64(h ^ w);
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix64(h ^ w);
}

} // namespace vaduv

#endif // VADUV_SEALED_FLAT_INDEX_H
