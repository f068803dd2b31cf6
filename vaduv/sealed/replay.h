// SPDX-License-Identifier: MIT
// Which sealed requests one listener instance may act on. Times are microseconds on that
// instance's own clock (sealed/instance.h): the stamp a request carries is its sender's
// estimate of that clock when the request was first sent, the same in every copy.
//
// The guard takes a request only when
//   - its stamp is at most kAheadUs ahead of now (an honest estimate never runs ahead of the
//     truth but by clock-rate drift), and at most kFreshUs old: a copy arriving later than
//     its sender's give-up plus the allowance never runs, however it was held;
//   - its (sender id, sequence) is new: per sender, the sequences taken among the last
//     kSequenceWindow (as IPsec and WireGuard keep); anything further behind is refused.
//     A sender with few requests in flight (a station's program, a `vaduv status`) is
//     remembered by those few sequences; one with more gets a bitmap of the window, up to
//     kMaxWindows of them (kWindowsPerShare per station). Without one it keeps its newest few
//     and refuses, as too far behind, anything no newer than the sequence it had to forget.
//     So a listener of 100,000 stations reporting at once holds a record for each in ~13 MiB.
// A repeat of a request already taken, still fresh, is acknowledged again and not handled.
// A sender's record is forgotten once its newest stamp is older than kFreshUs: every request
// it sent is stale by then, so forgetting opens no door, and a made-up sender (stamped as far
// ahead as allowed) holds its place for kFreshUs + kAheadUs at most. Where the listener knows
// which peer opened a request (identities), a station holds kMaxSendersPerShare records at
// most, so that one listed station that makes up senders fills its own share, not the table.
// With kMaxSenders live records, a new sender of a share that holds fewer records than the
// largest takes the place of that share's stalest record, so that a few stations filling
// their shares together keep no other peer's sender out; the sender whose record went is
// refused (Evicted) until everything it sent before is too old to run, so that nothing runs
// twice. Otherwise a new sender is refused rather than a live one forgotten.
//
// One guard per instance, used by its receiver thread alone.
#ifndef VADUV_REPLAY_H
#define VADUV_REPLAY_H

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace vaduv {

class ReplayGuard {
public:
    static constexpr std::int64_t kGiveUpUs = 2'000'000;    // a sender's give-up
    static constexpr std::int64_t kAllowanceUs = 500'000;   // transit, drift and margin
    static constexpr std::int64_t kFreshUs = kGiveUpUs + kAllowanceUs;
    static constexpr std::int64_t kAheadUs = 250'000;
    static constexpr std::uint32_t kSequenceWindow = 16384; // sequences remembered per sender
    static constexpr std::size_t kMaxSenders = 131'072;
    // Sequences a record holds before it needs a bitmap of the window (2 KiB).
    static constexpr std::size_t kFewSequences = 6;
    static constexpr std::size_t kMaxWindows = 4096;
    static constexpr std::size_t kWindowsPerShare = 8;
    // A station is one sender per process: its program, and each `vaduv status` it runs.
    static constexpr std::size_t kMaxSendersPerShare = 256;
    // Senders whose records made room, remembered until their requests are stale.
    static constexpr std::size_t kMaxEvicted = 4 * kMaxSenders;

    enum class Verdict {
        New,    // act on it (acknowledge and hand it to the handler)
        Repeat, // taken already and still fresh: acknowledge again, do not handle
        Stale,  // older than kFreshUs: held on the path, or replayed
        Ahead,  // stamped ahead of this clock by more than kAheadUs
        Behind, // too far behind its sender's newest sequence to tell
        Full,   // a new sender, and no room for it
        ShareFull, // a new sender of a peer that holds its share of the records already
        Evicted,   // its record made room for another peer's sender: refused until stale
    };

    // Why a request was not acted on, for a debug line: a static text for every verdict but
    // New and Repeat.
    static const char *why(Verdict verdict);

    // The stamp checks alone (pings change nothing, so they need no record).
    static Verdict freshness(std::int64_t stampUs, std::int64_t nowUs);

    // Decides on a request and records it when New. share names the peer whose records count
    // against kMaxSendersPerShare (0: none, as for a key every peer holds). It only counts: a
    // request is told apart by its sender and sequence alone, so a share that changes (a peers
    // file rewritten) never makes a repeat new.
    Verdict check(std::uint64_t sender, std::uint32_t sequence, std::int64_t stampUs,
                  std::int64_t nowUs, std::uint64_t share = 0);

    std::size_t senders() const { return m_records.size(); }
    std::size_t windows() const { return m_windows; }

private:
    using Window = std::array<std::uint64_t, kSequenceWindow / 64>;
    struct Record {
        std::uint32_t highest = 0;
        // Nothing at or behind floor can be told (it was taken, or may have been): the window
        // behind highest, or less once a sequence had to be forgotten.
        std::uint32_t floor = 0;
        std::int64_t newestStamp = 0;
        std::uint64_t share = 0;
        std::uint32_t fewCount = 0;
        std::array<std::uint32_t, kFewSequences> few{}; // the sequences taken, without a window
        std::unique_ptr<Window> window;                 // or the bitmap of the window
    };
    using Records = std::unordered_map<std::uint64_t, Record>;

    // Records sequence (new, and tellable) as taken.
    void take(Record &r, std::uint32_t sequence);
    bool isTaken(const Record &r, std::uint32_t sequence) const;
    // Moves highest to sequence (ahead of it), forgetting what the window slides over.
    static void advance(Record &r, std::uint32_t sequence);
    bool windowFor(const Record &r) const;

    // Forgets every record whose requests are all stale; false when none could be yet.
    bool expire(std::int64_t nowUs);
    Records::iterator forget(Records::iterator it);
    std::size_t held(std::uint64_t share) const;
    // Frees a record for a new sender of share when a larger share can give one up.
    bool makeRoomFor(std::uint64_t share, std::int64_t nowUs);

    std::int64_t m_nextExpiry = 0; // no record expires before this; 0 = unknown
    Records m_records;
    std::unordered_map<std::uint64_t, std::size_t> m_perShare; // live records of each share
    std::size_t m_unshared = 0;                                // and of share 0
    std::unordered_map<std::uint64_t, std::int64_t> m_evicted; // sender -> refused until then
    std::size_t m_windows = 0;                                 // records with a bitmap
    std::unordered_map<std::uint64_t, std::size_t> m_windowsPerShare;
};

} // namespace vaduv

#endif // VADUV_REPLAY_H
