// SPDX-License-Identifier: MIT
// The sender's sessions, one per destination (address and port), shared by every thread of the
// process that sends there, each with what the handshake's response said of the listener
// instance: its id and its clock.
//
// acquire() gives a usable session, or makes its caller the one thread that runs a handshake
// for that destination; the others wait (a condition variable) until that handshake completes,
// and take its session, or fails, and one of them tries next; each waits no longer than its own
// deadline. The caller owns the handshake through an Attempt: complete() installs its session
// and wakes the waiters, fail() wakes them, and an Attempt dropped unfinished fails itself, so
// no destination is left with a handshake nobody runs. No lock is held while a handshake runs.
//
// A session stops being usable, and the next acquire() starts a handshake, when
// - it is kRekeyAfterUs = 120 s old: what one pair of keys protects stays bounded (the listener
//   drops a session after 180 s without a datagram, so one in use is replaced well before), or
// - nothing from the listener instance opened with it for longer than the confirmation age the
//   caller gives (kConfirmAgeUs for a request's first copy): a listener that restarted since
//   has lost the session, and the copy would be dropped unanswered; after that long a round
//   trip to confirm costs little next to the silence before it, or
// - it was made with another public key of the listener than the caller asks for: the peers
//   file in force gives the destination another key (rotated, or replaced once stolen) or
//   another peer. Such a session is dropped at once, so that no request goes to a key no
//   longer listed there, however recently it answered.
//
// The clock token: the response carried the listener's clock L and arrived at our receivedUs;
// its clock at t is estimated as L + (t - receivedUs) (docs/security.md: fresh, on the
// listener's own clock).
//
// At most kCapacity destinations, the least recently acquired replaced. endAll() forgets every
// session when the keys change; a handshake in flight then completes into nothing. Times are
// bootTimeUs; the waits are measured from the call (deadlineUs - nowUs), so the cache reads no
// clock of its own.
#ifndef VADUV_SEALED_SESSION_CACHE_H
#define VADUV_SEALED_SESSION_CACHE_H

#include "binding.h"
#include "session.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vaduv::sealed {

class SessionCache {
public:
    static constexpr std::int64_t kRekeyAfterUs = 120'000'000;
    static constexpr std::int64_t kConfirmAgeUs = 10'000'000;
    static constexpr std::size_t kCapacity = 1024;

    explicit SessionCache(std::size_t capacity = kCapacity); // at least 1
    SessionCache(const SessionCache &) = delete;
    SessionCache &operator=(const SessionCache &) = delete;

    // What the response said of the listener instance.
    struct Token {
        std::uint64_t instance = 0;
        std::int64_t listenerUs = 0; // its clock, as the response carried it
        std::int64_t receivedUs = 0; // our clock when the response arrived
        std::int64_t listenerClockAt(std::int64_t atUs) const { return listenerUs + (atUs - receivedUs); }
    };

    // The right, and the duty, to run the one handshake for a destination. Move-only; dropped
    // without complete() or fail(), it fails. The cache must outlive it.
    class Attempt {
    public:
        Attempt() = default;
        Attempt(Attempt &&other) noexcept;
        Attempt &operator=(Attempt &&other) noexcept;
        ~Attempt();
        explicit operator bool() const { return m_cache != nullptr; }

    private:
        friend class SessionCache;
        Attempt(SessionCache *cache, const Binding &to, std::uint64_t id)
            : m_cache(cache), m_to(to), m_id(id)
        {
        }
        SessionCache *m_cache = nullptr;
        Binding m_to{};
        std::uint64_t m_id = 0;
    };

    struct Acquired {
        enum class Outcome {
            ready,     // session and token are set
            handshake, // attempt is set: run a handshake, then complete() or fail()
            timedOut,  // another thread's handshake did not end before deadlineUs
        };
        Outcome outcome = Outcome::timedOut;
        std::shared_ptr<const Session> session;
        Token token;
        Attempt attempt;
    };
    // A session for `to` usable at nowUs (no older than kRekeyAfterUs, something opened with it
    // within confirmAgeUs, made with the listener's public key `peer`), or the handshake to make
    // one, or, when another thread's handshake for `to` is in flight, what it gives, waiting
    // until deadlineUs at most. A waiter takes the session of the handshake it waited for,
    // whatever confirmAgeUs it asked, if it was made with `peer`. peer: zeros without identities.
    Acquired acquire(const platform::Address &to, std::int64_t nowUs, std::int64_t deadlineUs,
                     std::int64_t confirmAgeUs = kConfirmAgeUs, const noise::PublicKey &peer = {});

    // The handshake made session (its response carried instance and listenerUs and arrived at
    // receivedUs): installed for the attempt's destination, waiters woken. The response counts
    // as opened with the session (its lastOpenedUs is receivedUs if it had none). False, and
    // nothing installed, when the attempt no longer counts (endAll(), or the destination was
    // replaced meanwhile) or session is empty.
    bool complete(Attempt &&attempt, std::shared_ptr<const Session> session, std::uint64_t instance,
                  std::int64_t listenerUs, std::int64_t receivedUs);
    // The handshake failed: waiters woken, one of them tries next.
    void fail(Attempt &&attempt);

    // Forgets every destination's session (the keys changed).
    void endAll();

    std::size_t size() const;

private:
    struct Entry {
        std::list<Binding>::iterator lru;
        std::shared_ptr<const Session> session;
        Token token;
        noise::PublicKey peer{};       // the listener's key session was made with
        std::uint64_t inFlight = 0;    // the attempt running, 0 for none
        noise::PublicKey inFlightPeer{}; // the key it addressed
        std::uint64_t installedBy = 0; // the attempt that made session
    };

    Entry &entryFor(const Binding &to, std::shared_ptr<const Session> &released);
    Entry *find(const Binding &to);
    static bool usable(const Entry &e, std::int64_t nowUs, std::int64_t confirmAgeUs);
    static Acquired ready(const Entry &e);

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // an attempt ended, or entries went
    std::unordered_map<Binding, Entry, BindingHash> m_entries;
    std::list<Binding> m_lru; // most recently acquired first
    std::uint64_t m_lastAttempt = 0;
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_SESSION_CACHE_H
