// SPDX-License-Identifier: MIT
// Which message counters a session's receiver may still take: each counter once, none at or
// past the session's limit, and none so far behind the highest taken that the window no longer
// tells whether it came.
//
// A sliding window as in RFC 6479: a ring of 64-bit words, so that sliding forward clears one
// word per 64 counters passed (at most the whole ring) and never shifts the bitmap. The ring
// holds kBits = 2048 bits, 256 bytes a session; the word of the highest counter is only partly
// in use, so the window is kWindow = kBits - 64 = 1984 counters: the highest taken and the 1983
// before it. Anything further behind is refused as if seen. Datagrams here are reordered by a
// few hundred at most; WireGuard's 8192 bits are sized for a tunnel's line-rate traffic
// decrypted on every core at once, which a session here never carries.
//
// Two steps, because a counter is recorded only once its message authenticated (a forged
// datagram must neither use up a counter nor slide the window): fresh() before opening, cheap
// and changing nothing; take() after, which records it.
//
// One receiver thread uses a window; nothing locks.
#ifndef VADUV_SEALED_COUNTER_WINDOW_H
#define VADUV_SEALED_COUNTER_WINDOW_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vaduv {

class CounterWindow {
public:
    static constexpr std::size_t kWords = 32;
    static constexpr std::uint64_t kBits = kWords * 64;
    static constexpr std::uint64_t kWindow = kBits - 64;
    static_assert((kWords & (kWords - 1)) == 0, "the ring index is a mask");

    // limit: the first counter the session never takes (its reject-after count).
    explicit CounterWindow(std::uint64_t limit) : m_limit(limit) {}

    // Whether counter could be taken: below the limit, not taken, not behind the window.
    bool fresh(std::uint64_t counter) const
    {
        if (counter >= m_limit)
            return false;
        if (counter >= m_next)
            return true; // beyond the highest taken, or nothing taken yet
        if (m_next - 1 - counter >= kWindow)
            return false;
        return (m_words[wordOf(counter)] & bitOf(counter)) == 0;
    }

    // Records counter once its message authenticated; false, changing nothing, when it is not
    // fresh.
    bool take(std::uint64_t counter)
    {
        if (!fresh(counter))
            return false;
        if (counter >= m_next)
            slideTo(counter);
        m_words[wordOf(counter)] |= bitOf(counter);
        return true;
    }

private:
    static std::size_t wordOf(std::uint64_t counter) { return std::size_t(counter / 64) & (kWords - 1); }
    static std::uint64_t bitOf(std::uint64_t counter) { return std::uint64_t(1) << (counter % 64); }

    // Makes counter the highest: the words of the counters passed are cleared for reuse.
    void slideTo(std::uint64_t counter)
    {
        if (m_next != 0) { // else every word is clear already
            const std::uint64_t from = (m_next - 1) / 64;
            const std::uint64_t passed = std::min<std::uint64_t>(counter / 64 - from, kWords);
            for (std::uint64_t i = 1; i <= passed; ++i)
                m_words[std::size_t(from + i) & (kWords - 1)] = 0;
        }
        m_next = counter + 1; // counter < m_limit, so this does not wrap
    }

    std::uint64_t m_limit;
    std::uint64_t m_next = 0; // one past the highest counter taken; 0 while none is
    std::array<std::uint64_t, kWords> m_words{};
};

} // namespace vaduv

#endif // VADUV_SEALED_COUNTER_WINDOW_H
