// SPDX-License-Identifier: MIT
// Removing an entry from a table of linear probing without leaving a tombstone: the entries
// after it in its probe run move back over the hole, unless that would put one before its home
// slot. For tables whose slots hold an index into a ring of entries, plus one (0: free), and
// whose entries know their home slot.
#ifndef VADUV_PROBE_RUN_H
#define VADUV_PROBE_RUN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaduv {

template <class Entry>
void eraseFromProbeRun(std::vector<std::uint32_t> &slots, std::size_t mask,
                       const std::vector<Entry> &ring, std::size_t ringIndex)
{
    std::size_t i = ring[ringIndex].home;
    while (slots[i] != 0 && slots[i] - 1 != ringIndex)
        i = (i + 1) & mask;
    if (slots[i] == 0)
        return;
    for (std::size_t j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
        const std::size_t h = ring[slots[j] - 1].home;
        const bool movable = j > i ? (h <= i || h > j) : (h <= i && h > j);
        if (movable) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = 0;
}

} // namespace vaduv

#endif // VADUV_PROBE_RUN_H
