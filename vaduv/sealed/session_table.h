// SPDX-License-Identifier: MIT
// The listener's sessions, found by the index every transport datagram names (its receiver's
// index, which this table chose), each recorded with its peer and its sender id.
//
// Indices: random, non-zero, unique in the table. The table is direct-mapped: a session sits in
// the slot its index's low bits name, and freshIndex() draws until that slot is free (the table
// is at most half full, so two draws on average). A lookup is one slot read: no probing, no
// hashing, nothing allocated. The slots double as the table fills (up to twice the global cap),
// each doubling moving every session once; an index keeps its slot's low bits when they do, so
// it never lands on another's slot.
//
// Caps, and who can crowd out whom:
// - per peer, kPerPeerCap = 64: a session per sending process of a station (its program, plus
//   a `vaduv status` per report it runs). The peer's 65th session replaces its oldest, so a
//   station only ever crowds out its own sessions;
// - global, kGlobalCap = 131,072: a controller of 100,000 stations, each with its program's
//   session, and 2,048 stations at their cap. A new session when the table is full replaces
//   the oldest unconfirmed one, or is refused when all are confirmed: N stations acting
//   together hold at most N x 64 sessions, and push out nobody's confirmed session.
// A session that expired counts for neither: it makes room before any other.
// Memory at the global cap: 262,144 slots of 64 bytes (16 MiB) and the heap of indices
// (512 KiB) here, plus the sessions (sizeof(Session) and a reference count each, in the secret
// arena: about 60 MiB): some 80 MiB. A table holding a handful of sessions takes a few KiB.
//
// Lifetimes (times are the caller's bootTimeUs):
// - unconfirmed (no transport datagram opened yet): kUnconfirmedLifetimeUs = 10 s after it was
//   made. Its initiator sends a request at once; a handshake nobody follows up holds a slot
//   only briefly;
// - confirmed: until kIdleLifetimeUs = 180 s pass without a datagram opening with it. Its
//   initiator makes a new session after 120 s (session_cache.h), so a session in use is
//   replaced before it goes idle here.
// lookup() applies both at once; expire() reclaims the slots, a bounded amount of work per call
// (kStepsPerCall), so it can be called for every datagram received (add() does the same share
// first): sessions in their first 10 s wait in a list in the order they came, confirmed ones in
// a heap by when they may have gone idle (their last datagram then is read again: a session in
// use is put back, not dropped).
//
// Threads: one mutex guards everything. lookup() holds it to read one slot and copy a
// shared_ptr (a reference count increment); add() and expire() for O(log n) work per session
// they touch (add(), while expiry is behind, also looks over its peer's 64 sessions for one
// that expired); endPeer() for that peer's sessions; endAll() for swapping in an empty table.
// No session is destroyed while the mutex is held: what goes is released after unlocking, on
// the calling thread, so a thread that ends everything (the watcher, when keys change) wipes
// and frees it, not the receiver. A session handed out stays valid while its holder keeps the
// reference, whatever the table does meanwhile.
#ifndef VADUV_SEALED_SESSION_TABLE_H
#define VADUV_SEALED_SESSION_TABLE_H

#include "identity.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vaduv::sealed {

class SessionTable {
public:
    static constexpr std::size_t kPerPeerCap = 64;
    static constexpr std::size_t kGlobalCap = 131'072;
    static constexpr std::size_t kMaxGlobalCap = std::size_t(1) << 24;
    static constexpr std::int64_t kUnconfirmedLifetimeUs = 10'000'000;
    static constexpr std::int64_t kIdleLifetimeUs = 180'000'000;
    // Sessions expire() (and add(), when the table is full) may drop or look at again per call.
    static constexpr std::size_t kStepsPerCall = 32;
    // freshIndex() gives up after this many draws: 2^-32 at the most crowded.
    static constexpr int kIndexDraws = 32;

    struct Limits {
        std::size_t perPeer = kPerPeerCap; // at least 1, at most global
        std::size_t global = kGlobalCap;   // at least 1, at most kMaxGlobalCap
    };
    // Draws a candidate index. Test seam: the table draws with libsodium's randombytes.
    using IndexSource = std::function<std::uint32_t()>;

    // The initiator's static key (identities), or nullopt: the one peer of a pre-shared key.
    using Peer = std::optional<identity::PublicKey>;

    SessionTable(); // the default limits
    explicit SessionTable(Limits limits, IndexSource source = {});
    ~SessionTable();
    SessionTable(const SessionTable &) = delete;
    SessionTable &operator=(const SessionTable &) = delete;

    // An index for a new session: non-zero, not held by any session now; nullopt when no
    // draw found one. It is not reserved: add() checks it again (one thread adds, the
    // receiver, so it is still free then).
    std::optional<std::uint32_t> freshIndex();

    enum class Added {
        added,
        replacedPeersOldest, // the peer was at its cap: its oldest session went
        replacedUnconfirmed, // the table was full: the oldest unconfirmed session went
        refusedFull,         // the table was full of confirmed sessions
        refusedIndex,        // no session, or its localIndex() is 0 or its slot taken
    };
    // Records session (made from freshIndex()'s index) for peer and its senderId, at nowUs.
    Added add(std::shared_ptr<const Session> session, const Peer &peer, std::uint64_t senderId,
              std::int64_t nowUs);

    struct Found {
        std::shared_ptr<const Session> session;
        Peer peer;
        std::uint64_t senderId = 0;
    };
    // The session datagrams to us name by index, unless it ended or expired by nowUs.
    std::optional<Found> lookup(std::uint32_t index, std::int64_t nowUs) const;

    // Reclaims expired sessions, at most kStepsPerCall of them; how many went.
    std::size_t expire(std::int64_t nowUs);

    // Ends every session of peer (it left the peers file) or of every peer (the keys changed):
    // a lookup that starts after either returns has none of them. Any thread.
    void endPeer(const identity::PublicKey &peer);
    void endAll();

    // Sessions held, expired ones not yet reclaimed included; in all, and of one peer.
    std::size_t size() const;
    std::size_t sessionsOf(const Peer &peer) const;
    // The table's own memory (not the sessions').
    std::size_t memoryBytes() const;

private:
    struct State;

    Limits m_limits;
    IndexSource m_source;
    mutable std::mutex m_mutex;
    std::unique_ptr<State> m_state; // replaced whole by endAll()
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_SESSION_TABLE_H
