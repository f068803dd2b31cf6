// SPDX-License-Identifier: MIT
#include "replay.h"

#include <algorithm>

namespace vaduv {

const char *ReplayGuard::why(Verdict verdict)
{
    switch (verdict) {
    case Verdict::New: return "a new request";
    case Verdict::Repeat: return "a repeat of a request taken";
    case Verdict::Stale: return "too old to run: held on the way, or replayed";
    case Verdict::Ahead: return "stamped ahead of this listener's clock";
    case Verdict::Behind: return "too far behind its sender's newest sequence to tell";
    case Verdict::Full: return "a new sender while the table of senders is full";
    case Verdict::ShareFull: return "a new sender of a peer that holds its share of the table of senders";
    case Verdict::Evicted: return "a sender whose record made room for another peer's: refused until stale";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a verdict added without a text.
    return "refused";
}

// Both limits are inclusive: at nowUs 10,000,000, stamps from 7,500,000 to 10,250,000 are New.
ReplayGuard::Verdict ReplayGuard::freshness(std::int64_t stampUs, std::int64_t nowUs)
{
    // The stamp comes from a key holder and may be any value; the bounds are computed from
    // our own clock, which is far from overflowing.
    if (stampUs > nowUs + kAheadUs)
        return Verdict::Ahead;
    if (stampUs < nowUs - kFreshUs)
        return Verdict::Stale;
    return Verdict::New;
}

// Undoes everything the record added to the counts before erasing it, so that the limits see live
// records only. A share's entry goes when its count reaches 0, which keeps both maps no larger
// than the set of shares in use. Returns the next iterator, which lets expire() erase while it
// walks.
ReplayGuard::Records::iterator ReplayGuard::forget(Records::iterator it)
{
    if (it->second.window) {
        --m_windows;
        if (const std::uint64_t share = it->second.share) {
            const auto counted = m_windowsPerShare.find(share);
            if (counted != m_windowsPerShare.end() && --counted->second == 0)
                m_windowsPerShare.erase(counted);
        }
    }
    if (const std::uint64_t share = it->second.share) {
        const auto counted = m_perShare.find(share);
        if (counted != m_perShare.end() && --counted->second == 0)
            m_perShare.erase(counted);
    } else {
        --m_unshared;
    }
    return m_records.erase(it);
}

std::size_t ReplayGuard::held(std::uint64_t share) const
{
    if (share == 0)
        return m_unshared;
    const auto counted = m_perShare.find(share);
    return counted == m_perShare.end() ? 0 : counted->second;
}

bool ReplayGuard::makeRoomFor(std::uint64_t share, std::int64_t nowUs)
{
    // Only when the table is full: a scan of the shares and of the records is cheap then.
    std::uint64_t largest = 0;
    // The records of share 0 compete as one group, and win a tie because a share must hold
    // strictly more to replace them.
    std::size_t most = m_unshared;
    for (const auto &[s, n] : m_perShare)
        if (n > most) {
            largest = s;
            most = n;
        }
    // The newcomer's share must stay below the largest even after it gains a record. With most at
    // 256, a share holding 254 may take a place, one holding 255 may not. Passing this test also
    // means most is at least 2, so the search below does find a record.
    if (held(share) + 1 >= most)
        return false; // as large as any: nobody holds more than its part
    if (m_evicted.size() >= kMaxEvicted) {
        std::erase_if(m_evicted, [&](const auto &e) { return e.second < nowUs; });
        if (m_evicted.size() >= kMaxEvicted)
            return false;
    }
    auto stalest = m_records.end();
    for (auto it = m_records.begin(); it != m_records.end(); ++it)
        if (it->second.share == largest
            && (stalest == m_records.end() || it->second.newestStamp < stalest->second.newestStamp))
            stalest = it;
    // Written before forget() destroys the record. A newest stamp of 8,000,000 keeps the sender
    // out through 10,500,000; after that freshness() refuses every copy of what it sent before.
    m_evicted[stalest->first] = stalest->second.newestStamp + kFreshUs;
    forget(stalest);
    return true;
}

bool ReplayGuard::expire(std::int64_t nowUs)
{
    // m_nextExpiry is a lower bound: a record's newest stamp may have moved on since it was
    // computed. At worst that costs a scan that frees nothing, so true does not promise room and
    // callers count again.
    if (m_nextExpiry != 0 && nowUs <= m_nextExpiry)
        return false; // nobody's requests have gone stale yet: refuse rather than forget
    std::int64_t next = 0;
    for (auto it = m_records.begin(); it != m_records.end();) {
        const std::int64_t expiry = it->second.newestStamp + kFreshUs;
        if (expiry < nowUs) {
            it = forget(it);
        } else {
            next = next == 0 ? expiry : std::min(next, expiry);
            ++it;
        }
    }
    m_nextExpiry = next;
    return true;
}

namespace {

// The window is a power of two, so masking gives each sequence a fixed place in the bitmap, also
// across the wrap at 2^32. Sequence 16390 uses word 0, bit 6, the same bit as sequence 6.
constexpr std::uint32_t kMask = ReplayGuard::kSequenceWindow - 1;
static_assert((ReplayGuard::kSequenceWindow & kMask) == 0 && ReplayGuard::kSequenceWindow % 64 == 0);

std::uint64_t bitOf(std::uint32_t seq) { return std::uint64_t(1) << (seq % 64); }
std::size_t wordOf(std::uint32_t seq) { return (seq & kMask) / 64; }

} // namespace

// Sequence numbers are compared as serial numbers: distances behind highest, modulo 2^32.
bool ReplayGuard::isTaken(const Record &r, std::uint32_t sequence) const
{
    if (r.window)
        return ((*r.window)[wordOf(sequence)] & bitOf(sequence)) != 0;
    return std::find(r.few.begin(), r.few.begin() + r.fewCount, sequence) != r.few.begin() + r.fewCount;
}

// Share 0 is bound by the overall limit alone.
bool ReplayGuard::windowFor(const Record &r) const
{
    if (m_windows >= kMaxWindows)
        return false;
    if (r.share == 0)
        return true;
    const auto counted = m_windowsPerShare.find(r.share);
    return counted == m_windowsPerShare.end() || counted->second < kWindowsPerShare;
}

void ReplayGuard::advance(Record &r, std::uint32_t sequence)
{
    const std::uint32_t ahead = sequence - r.highest;
    if (r.window) {
        // A jump of a whole window or more leaves no old bit that still counts.
        if (ahead >= kSequenceWindow) {
            r.window->fill(0);
        } else {
            // Forget the bits of the sequences the window slides over, a word at a time.
            std::uint32_t s = r.highest + 1;
            for (std::uint32_t left = ahead; left > 0;) {
                // From highest 100 to sequence 300, bits 101 to 127 are cleared singly, 128 to 255
                // as two words, and 256 to 300 singly. A bit left set would make a new sequence
                // look like a repeat of the one 16384 before it.
                if (s % 64 == 0 && left >= 64) {
                    (*r.window)[wordOf(s)] = 0;
                    s += 64;
                    left -= 64;
                } else {
                    (*r.window)[wordOf(s)] &= ~bitOf(s);
                    ++s;
                    --left;
                }
            }
        }
    }
    r.highest = sequence;
    if (std::uint32_t(r.highest - r.floor) > kSequenceWindow)
        r.floor = r.highest - kSequenceWindow;
}

void ReplayGuard::take(Record &r, std::uint32_t sequence)
{
    if (r.window) {
        (*r.window)[wordOf(sequence)] |= bitOf(sequence);
        return;
    }
    // What slid past the floor is refused by it: no need to keep it.
    const auto told = [&](std::uint32_t s) { return std::uint32_t(r.highest - s) < std::uint32_t(r.highest - r.floor); };
    // The few are in no particular order, so they are filtered by distance behind highest.
    r.fewCount = std::uint32_t(std::remove_if(r.few.begin(), r.few.begin() + r.fewCount,
                                              [&](std::uint32_t s) { return !told(s); })
                               - r.few.begin());
    if (r.fewCount < kFewSequences) {
        r.few[r.fewCount++] = sequence;
        return;
    }
    if (windowFor(r)) {
        r.window = std::make_unique<Window>();
        r.window->fill(0);
        // The few hold every sequence taken above the floor, so the bitmap starts out complete.
        for (std::uint32_t i = 0; i < r.fewCount; ++i)
            (*r.window)[wordOf(r.few[i])] |= bitOf(r.few[i]);
        (*r.window)[wordOf(sequence)] |= bitOf(sequence);
        r.fewCount = 0;
        ++m_windows;
        if (r.share)
            ++m_windowsPerShare[r.share];
        return;
    }
    // No window: the oldest of the few and this one, whichever is further behind, is forgotten
    // by raising the floor to it, so that it stays refused.
    auto oldest = std::max_element(r.few.begin(), r.few.begin() + r.fewCount, [&](std::uint32_t a, std::uint32_t b) {
        return std::uint32_t(r.highest - a) < std::uint32_t(r.highest - b);
    });
    // With 11 to 16 held and 10 arriving late, the floor becomes 10: this request is still New,
    // but its next copy is Behind.
    if (std::uint32_t(r.highest - sequence) >= std::uint32_t(r.highest - *oldest)) {
        r.floor = sequence;
        return;
    }
    // With 1 to 6 held and 7 arriving, the floor becomes 1 and 7 takes its slot.
    r.floor = *oldest;
    *oldest = sequence;
}

ReplayGuard::Verdict ReplayGuard::check(std::uint64_t sender, std::uint32_t sequence,
                                        std::int64_t stampUs, std::int64_t nowUs,
                                        std::uint64_t share)
{
    // Comes first, so a request refused for its stamp never creates a record or moves highest.
    if (const Verdict v = freshness(stampUs, nowUs); v != Verdict::New)
        return v;
    auto it = m_records.find(sender);
    if (it != m_records.end() && it->second.newestStamp + kFreshUs < nowUs) {
        forget(it); // every request it sent is stale now: start it afresh
        it = m_records.end();
    }
    if (it == m_records.end()) {
        if (const auto evicted = m_evicted.find(sender); evicted != m_evicted.end()) {
            if (nowUs <= evicted->second)
                return Verdict::Evicted;
            m_evicted.erase(evicted);
        }
        // Expiry is tried before refusing, and the share counted again, since the records freed
        // may all belong to others.
        const bool shareFull = share != 0 && held(share) >= kMaxSendersPerShare;
        if (shareFull && (!expire(nowUs) || held(share) >= kMaxSendersPerShare))
            return Verdict::ShareFull;
        // Live records are displaced only when expiry leaves the table full.
        if (m_records.size() >= kMaxSenders && (!expire(nowUs) || m_records.size() >= kMaxSenders)
            && !makeRoomFor(share, nowUs))
            return Verdict::Full;
        Record &r = m_records[sender];
        r.highest = sequence;
        // May wrap below zero, which the modular distances allow for: a sender first seen at 5 can
        // still have its delayed 4 taken.
        r.floor = sequence - kSequenceWindow;
        r.newestStamp = stampUs;
        // Set once and left alone when a later request names another share, so that forget()
        // lowers the same counts that were raised here.
        r.share = share;
        if (share)
            ++m_perShare[share];
        else
            ++m_unshared;
        take(r, sequence);
        const std::int64_t expiry = stampUs + kFreshUs;
        if (m_nextExpiry != 0)
            m_nextExpiry = std::min(m_nextExpiry, expiry);
        else if (m_records.size() == 1)
            m_nextExpiry = expiry;
        return Verdict::New;
    }
    Record &r = it->second;
    const std::uint32_t ahead = sequence - r.highest;
    // Less than half the number space ahead counts as newer: after 4294967295, sequence 2 is 3
    // ahead. The Behind test must precede isTaken(), because outside the window a bit stands for
    // some other sequence.
    if (ahead != 0 && ahead < 0x80000000u) {
        advance(r, sequence);
    } else if (std::uint32_t(r.highest - sequence) >= std::uint32_t(r.highest - r.floor)) {
        return Verdict::Behind; // too far behind to tell: it may have been handled
    } else if (isTaken(r, sequence)) {
        return Verdict::Repeat; // every copy carries the same stamp: fresh, so a retransmission
    }
    // Runs after advance(), as take() measures distances from the updated highest.
    take(r, sequence);
    // A request that was overtaken may carry an older stamp, which must not shorten the record's
    // life.
    r.newestStamp = std::max(r.newestStamp, stampUs);
    return Verdict::New;
}

} // namespace vaduv
