// SPDX-License-Identifier: MIT
// Anti-replay for sealed requests: which ones a listener may act on.
//
// A sealed request carries its sender's wall-clock stamp, sealed with it. The guard takes a
// request only when
//   - its stamp is within kWindow of the listener's clock (either way): older copies are
//     stale, so nothing captured stays usable for long;
//   - its stamp is not older than the moment the listener last bound its port: whatever a
//     process (or this one, before a Disable) saw before that cannot come back;
//   - its (sender id, sequence) is new: per sender, a sliding bitmap of the last
//     kSequenceWindow sequences (as IPsec and WireGuard keep), and anything older is refused.
// A sender's record is kept until its newest stamp leaves the window (by then every request
// it sent is stale anyway). When kMaxSenders live records are held the guard refuses new
// senders rather than forget one that might still be replayed.
//
// A repeat of a request it has taken is a retransmission (acknowledge again, do not handle)
// while it is recent, and a replay (drop) after that.
#ifndef VADUV_REPLAY_H
#define VADUV_REPLAY_H

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vaduv {

class ReplayGuard {
public:
    static constexpr std::int64_t kWindowUs = 30'000'000;       // 30 s either way
    static constexpr std::uint32_t kSequenceWindow = 16384;      // sequences remembered per sender
    static constexpr std::size_t kMaxSenders = 4096;
    static constexpr std::int64_t kRetransmitGraceUs = 2'000'000; // retransmissions carry fresh stamps

    enum class Verdict {
        New,            // act on it (acknowledge and hand it to the handler)
        Retransmission, // seen and still recent: acknowledge again, do not handle
        Refused,        // stale, replayed, stamped before the bind, or no room: drop
    };

    // Times are microseconds of the wall clock (the listener's).
    explicit ReplayGuard(std::int64_t nowUs = wallClockUs());

    // Requests stamped before nowUs are refused from now on (called when the port is bound).
    void refuseOlderThan(std::int64_t nowUs);

    // Decides on a request and records it when New.
    Verdict check(std::uint64_t sender, std::uint32_t sequence, std::int64_t stampUs,
                  std::int64_t nowUs);

    // Stamp checks only, for pings (they change nothing, so they need no record).
    bool fresh(std::int64_t stampUs, std::int64_t nowUs) const;

    std::size_t senders() const;

    static std::int64_t wallClockUs();

private:
    struct Record {
        std::uint32_t highest = 0;
        std::int64_t newestStamp = 0;
        std::int64_t offset = 0; // listener clock less the sender's, at first contact
        std::array<std::uint64_t, kSequenceWindow / 64> seen{};
    };

    bool freshLocked(std::int64_t stampUs, std::int64_t nowUs) const;
    bool makeRoom(std::int64_t nowUs);

    mutable std::mutex m_mutex;
    std::int64_t m_floor;
    std::int64_t m_nextExpiry = 0; // no record expires before this; 0 = unknown
    std::unordered_map<std::uint64_t, Record> m_records;
};

} // namespace vaduv

#endif // VADUV_REPLAY_H
