// SPDX-License-Identifier: MIT
// What a listener of sealed version 4 (docs/protocol.md) does with one datagram it received.
// One SessionAdmission per bind: it owns the listener instance (id and clock), its replay
// guard, its sessions (session_table.h), the ephemeral keys it answered lately (seen_set.h),
// a cookie checker per accepted key, a meter of initiations a second, and a cache of
// DH(own static, peer static) per peer public key (IK, IKpsk2).
//
// By the datagram's type:
//   1, initiation   handshake::respond() with this listener's keys: a response, and the
//                   session recorded with its peer's public key (none in NNpsk0) and sender
//                   id; under load (more than loadThreshold initiations in the last second,
//                   counted before any public-key work) a cookie reply unless mac2 checks.
//                   With identities, a public key the peers table in force does not list is
//                   refused after one DH;
//   4, transport    the session its index names, opened in it; inside, a version 1 ping or
//                   request from the session's own sender id; with identities, authorization
//                   against the session's peer in the peers table in force now (a peer no
//                   longer listed: dropped, and its sessions end); then, as Admission does,
//                     - stamped too far ahead, or too old to be run: drop;
//                     - a ping: answer pong;
//                     - a request nobody can take (no handler): drop, unacknowledged;
//                     - the replay guard: new (ack and run), a fresh repeat (ack again),
//                       anything else (drop).
//                   Answers go sealed in the session, stamped with this instance's clock: a
//                   transport answer (56 bytes) is never larger than a request (56 or more);
//   anything else   dropped: responses and cookie replies are the sender's to take, version 3
//                   datagrams come from a peer not yet upgraded, plain ones from none at all.
//
// The replay guard is this instance's, not a session's: a request repeated over a second
// session of the same sending process (a rekey) is acknowledged and not run again.
//
// Sessions of a peer that left the peers table end at the first call (or tick) after the table
// changed, and any request over one is dropped at once; expire() runs a bounded share on every
// call.
//
// decide() belongs to the receiver thread; endAll() may be called from any thread.
#ifndef VADUV_SEALED_SESSION_ADMISSION_H
#define VADUV_SEALED_SESSION_ADMISSION_H

#include "../platform.h"
#include "../protocol.h"
#include "handshake.h"
#include "identity.h"
#include "instance.h"
#include "noise.h"
#include "peer_table.h"
#include "replay.h"
#include "seal.h"
#include "secret_memory.h"
#include "seen_set.h"
#include "session_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace vaduv::sealed {

// Initiations counted per second, in eight buckets of 125 ms: the count covers the last
// 875 ms to 1 s.
class LoadMeter {
public:
    // Counts one at nowUs (a monotonic clock) and returns the count, this one included.
    std::size_t note(std::int64_t nowUs);

private:
    static constexpr std::int64_t kBucketUs = 125'000;
    static constexpr std::size_t kBuckets = 8;
    std::array<std::uint32_t, kBuckets> m_counts{};
    std::int64_t m_bucket = 0; // the bucket now, by number since the clock's origin
};

class SessionAdmission {
public:
    // Which requests have a handler right now.
    struct Takes {
        bool commands = false; // start, stop, set-fields
        bool status = false;
    };

    struct Decision {
        enum class Kind {
            Drop,   // no answer, nothing runs
            Answer, // send answer, nothing runs
            Run,    // send answer, then hand message to the handler
        };
        Kind kind = Kind::Drop;
        const char *why = "";                 // what it was (static text, for the debug line)
        std::span<const std::uint8_t> answer; // Answer and Run: what to send back
        proto::Message message;               // Run: the request (texts view our buffer);
                                              // Answer to a transport datagram: its header
        noise::X25519Count x25519;            // the public-key work it cost
    };

    // Above this many initiations in the last second an initiation is answered only with a
    // valid mac2. A response costs about 170 us of CPU: 1,000 a second take 17% of one core
    // (8.5% of a 2-core listener), which leaves its requests their time, and still exceed what
    // 100,000 stations renewing their sessions every 120 s need (833 a second; a burst above it
    // costs those stations one round trip for a cookie, nothing more).
    static constexpr std::size_t kLoadThreshold = 1000;
    // Ephemeral keys answered, each held 10 s: as many as one core answering nothing else
    // could make in that time (about 59,000), so no listed peer can fill it (3 MiB).
    static constexpr std::size_t kSeenCapacity = 65'536;
    static constexpr std::int64_t kSeenWindowUs = 10'000'000;
    // DH(own static, peer static) kept for this many peers (about 1.6 MiB of key memory);
    // beyond, one goes for each new one.
    static constexpr std::size_t kMaxCachedSs = 16'384;

    // The peers table in force (PeersWatch::get): null when there is none.
    using PeersInForce = std::function<std::shared_ptr<const peertable::PeerTable>()>;

    struct Config {
        noise::Pattern pattern = noise::Pattern::IKpsk2;
        const identity::KeyPair *identity = nullptr; // IK, IKpsk2: this listener's (copied)
        const identity::KeyPair *nextIdentity = nullptr; // and the next one while it rotates
        const seal::KeyRing *keys = nullptr;         // IKpsk2, NNpsk0: both accepted (copied)
        PeersInForce peers;                          // IK, IKpsk2
        // Test seams: the load threshold and the session table's caps.
        std::size_t loadThreshold = kLoadThreshold;
        SessionTable::Limits limits{};
    };

    explicit SessionAdmission(const Config &config);
    ~SessionAdmission();
    SessionAdmission(const SessionAdmission &) = delete;
    SessionAdmission &operator=(const SessionAdmission &) = delete;

    // The configuration holds what its pattern needs (and libsodium is there); if not, every
    // datagram is dropped.
    bool ready() const { return m_ready; }
    const Instance &instance() const { return m_instance; }

    // datagram arrived at (got.to, port) from got.from. The decision's views live until the
    // next call.
    Decision decide(std::span<const std::uint8_t> datagram, const platform::Received &got,
                    std::uint16_t port, Takes takes);

    // While no datagram comes (the receiver's wait timed out): expired sessions go and those of
    // a peer the table in force no longer lists end, so their keys are not kept idle.
    void tick();

    // Ends every session (the keys changed). Any thread.
    void endAll() { m_sessions.endAll(); }

    const SessionTable &sessions() const { return m_sessions; }
    std::size_t cachedSs() const { return m_ss[0].size() + m_ss[1].size(); }

private:
    struct Secrets;
    class Lookup;
    using Peers = std::shared_ptr<const peertable::PeerTable>;

    Decision initiation(std::span<const std::uint8_t> datagram, const platform::Received &got,
                        std::uint16_t port, const peertable::PeerTable *table, std::int64_t nowUs);
    Decision transport(std::span<const std::uint8_t> datagram, const platform::Received &got,
                       Takes takes, const peertable::PeerTable *table, std::int64_t nowUs);
    Decision answer(const Session &session, const proto::Header &h, proto::Type type,
                    Decision::Kind kind, const char *why);
    // Ends the sessions of every peer the table no longer lists (null: none is listed), once
    // per table.
    void sweep(const Peers &table);
    // DH(own identity `own`, key), from the cache or computed (then counted in dh); nullopt
    // for a key of small order.
    std::optional<noise::Key> ss(std::size_t own, const identity::PublicKey &key, unsigned &dh);

    using SsCache = std::unordered_map<identity::PublicKey, noise::Key, identity::KeyHash,
                                       std::equal_to<>,
                                       secret::Allocator<std::pair<const identity::PublicKey, noise::Key>>>;
    static constexpr std::size_t kIdentities = 2; // the one in use, and the next

    const noise::Pattern m_pattern;
    const PeersInForce m_peers;
    const std::size_t m_loadThreshold;
    secret::Unique<Secrets> m_secrets;
    bool m_ready = false;
    Instance m_instance;
    ReplayGuard m_guard;
    SessionTable m_sessions;
    SeenSet m_seen{kSeenCapacity, kSeenWindowUs};
    LoadMeter m_load;
    std::array<SsCache, kIdentities> m_ss; // per own identity
    std::weak_ptr<const peertable::PeerTable> m_swept; // the table sweep() last looked at
    bool m_sweptOnce = false;
    std::unordered_set<identity::PublicKey, identity::KeyHash> m_withSessions; // peers given one
    std::array<std::uint8_t, kMaxTransport> m_opened{};
    std::array<std::uint8_t, handshake::kResponseSize> m_answer{};
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_SESSION_ADMISSION_H
