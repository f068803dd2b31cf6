// SPDX-License-Identifier: MIT
#include "replay.h"

#include <algorithm>

namespace vaduv {

ReplayGuard::ReplayGuard(std::int64_t nowUs) : m_floor(nowUs) {}

std::int64_t ReplayGuard::wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void ReplayGuard::refuseOlderThan(std::int64_t nowUs)
{
    std::lock_guard lock(m_mutex);
    m_floor = std::max(m_floor, nowUs);
}

bool ReplayGuard::fresh(std::int64_t stampUs, std::int64_t nowUs) const
{
    std::lock_guard lock(m_mutex);
    return freshLocked(stampUs, nowUs);
}

bool ReplayGuard::freshLocked(std::int64_t stampUs, std::int64_t nowUs) const
{
    // Stamps come from the sender (only a key holder can set them), so no overflow here:
    // both sides are compared as differences of 63-bit values.
    if (stampUs < m_floor || stampUs < 0)
        return false;
    const std::int64_t skew = stampUs > nowUs ? stampUs - nowUs : nowUs - stampUs;
    return skew <= kWindowUs;
}

std::size_t ReplayGuard::senders() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

bool ReplayGuard::makeRoom(std::int64_t nowUs)
{
    if (m_nextExpiry != 0 && nowUs <= m_nextExpiry)
        return false; // nobody's requests have gone stale yet: refuse rather than forget
    std::int64_t next = 0;
    for (auto it = m_records.begin(); it != m_records.end();) {
        const std::int64_t expiry = it->second.newestStamp + kWindowUs;
        if (expiry < nowUs) {
            it = m_records.erase(it);
        } else {
            next = next == 0 ? expiry : std::min(next, expiry);
            ++it;
        }
    }
    m_nextExpiry = next;
    return m_records.size() < kMaxSenders;
}

ReplayGuard::Verdict ReplayGuard::check(std::uint64_t sender, std::uint32_t sequence,
                                        std::int64_t stampUs, std::int64_t nowUs)
{
    constexpr std::uint32_t kMask = kSequenceWindow - 1;
    static_assert((kSequenceWindow & kMask) == 0 && kSequenceWindow % 64 == 0);
    auto bit = [](Record &r, std::uint32_t seq) -> std::uint64_t & { return r.seen[(seq & kMask) / 64]; };
    auto mask = [](std::uint32_t seq) { return std::uint64_t(1) << (seq % 64); };

    std::lock_guard lock(m_mutex);
    if (!freshLocked(stampUs, nowUs))
        return Verdict::Refused;
    auto it = m_records.find(sender);
    if (it == m_records.end()) {
        if (m_records.size() >= kMaxSenders && !makeRoom(nowUs))
            return Verdict::Refused;
        Record &r = m_records[sender];
        r.highest = sequence;
        r.newestStamp = stampUs;
        r.offset = nowUs - stampUs;
        bit(r, sequence) |= mask(sequence);
        const std::int64_t expiry = stampUs + kWindowUs;
        if (m_nextExpiry != 0)
            m_nextExpiry = std::min(m_nextExpiry, expiry);
        else if (m_records.size() == 1)
            m_nextExpiry = expiry;
        return Verdict::New;
    }
    Record &r = it->second;
    // Sequence numbers compared as serial numbers, so the window slides past a wrap.
    const std::uint32_t ahead = sequence - r.highest;
    if (ahead != 0 && ahead < 0x80000000u) {
        if (ahead >= kSequenceWindow) {
            r.seen.fill(0);
        } else {
            // Forget the bits of the sequences the window slides over, a word at a time.
            std::uint32_t s = r.highest + 1;
            for (std::uint32_t left = ahead; left > 0;) {
                if (s % 64 == 0 && left >= 64) {
                    bit(r, s) = 0;
                    s += 64;
                    left -= 64;
                } else {
                    bit(r, s) &= ~mask(s);
                    ++s;
                    --left;
                }
            }
        }
        r.highest = sequence;
    } else if (r.highest - sequence >= kSequenceWindow) {
        return Verdict::Refused; // too far behind to tell: it may have been handled
    } else if (bit(r, sequence) & mask(sequence)) {
        // Retransmissions are sealed afresh, so a copy's age tells a retransmission from a
        // replay, measured on the sender's clock as it stood at its last request.
        const std::int64_t age = nowUs - stampUs - r.offset;
        if (age > kRetransmitGraceUs)
            return Verdict::Refused;
        r.newestStamp = std::max(r.newestStamp, stampUs);
        return Verdict::Retransmission;
    }
    bit(r, sequence) |= mask(sequence);
    r.newestStamp = std::max(r.newestStamp, stampUs);
    r.offset = nowUs - stampUs;
    return Verdict::New;
}

} // namespace vaduv
