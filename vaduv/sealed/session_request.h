// SPDX-License-Identifier: MIT
// A sender's side of one request over sessions (sealed version 4, docs/protocol.md): what each
// copy is, and what an answer means.
//
// The request goes in the destination's session (session_cache.h), one the listener instance
// answered within the cache's confirmation age; without one, its copies are initiations (each
// a new attempt, as a repeated one would be taken for a replay) until a response installs a
// session, and the request goes at once. Every copy of the request carries the same stamp: the
// listener clock estimated at the request's first datagram (an initiation, perhaps), so nothing
// runs later than the freshness bound after the caller's send, however long a handshake took.
// Answers count only from the address asked, opened in the session the copies went in, naming
// our sender id and sequence.
//
// A request that runs something (not a ping) sends its first copy only within
// kAnsweredWithinUs of the last datagram the instance sent in the session; later, its first
// datagrams are pings in the session (with the request's sender id and sequence), and the
// request goes once one is answered. So a request issued while the listener is down has sent
// no copy when it comes back, and succeeds there.
//
// A listener that restarted has lost its sessions and answers nothing in them. So from the
// third datagram on (the second while confirming), copies alternate with an initiation
// (a probe). Its response names the instance answering: the one the copies went to, and the
// copies go on in the new session (that instance may have ended ours; its replay guard knows
// what ran); or a new one, bound at (receipt - its clock) at the latest by our clock. If no
// copy has left yet, or that bind was before the first copy left, no copy can have reached the
// old instance, and the request goes at once in the new session, stamped with the new clock;
// otherwise the old instance may have run it: Restarted (never for a ping, which runs nothing).
// When another thread's handshake to the destination is under way at the probe, the request
// waits for it (never past its give-up) and judges the instance it found as its own probe's
// response: a listener killed under several senders is probed once, and each request in flight
// goes on, goes again or is Restarted by what that probe found.
//
// One object per request, used by the thread that sends it; the cache and the cookie jar are
// the process's, shared.
#ifndef VADUV_SEALED_SESSION_REQUEST_H
#define VADUV_SEALED_SESSION_REQUEST_H

#include "../platform.h"
#include "../protocol.h"
#include "cookie.h"
#include "handshake.h"
#include "secret_memory.h"
#include "session_cache.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace vaduv::sealed {

// Each destination's cookie::Maker (the cookie a listener under load gave us), for the process.
class CookieJar {
public:
    static constexpr std::size_t kCapacity = 1024;
    // The maker for `to` under material M. One thread at a time uses it (the one that runs the
    // destination's handshake); it lives while someone holds it. A full jar starts afresh: a
    // cookie costs one round trip to get again.
    std::shared_ptr<cookie::Maker> maker(const platform::Address &to, const handshake::Material &material);

private:
    struct Held {
        handshake::Material material;
        std::shared_ptr<cookie::Maker> maker;
    };
    std::mutex m_mutex;
    std::unordered_map<Binding, Held, BindingHash> m_makers;
};

class SessionRequest {
public:
    static constexpr int kProbeFrom = 1; // copies unanswered before the probes start
    // The first copy of a request that runs something goes only this soon after the instance
    // was last heard from in the session; later, a ping in the session confirms it first (its
    // own copies unanswered, the next datagram is a probe).
    static constexpr std::int64_t kAnsweredWithinUs = 20'000;
    static constexpr int kConfirmProbeFrom = 0;
    // As SealedRequest: the bind time of a new instance as estimated, give or take the rates of
    // the two clocks (at most 1 in 2,000 apart) and their resolution.
    static constexpr std::int64_t kRateDivisor = 2000;
    static constexpr std::int64_t kBindMarginUs = 10;
    static constexpr std::int64_t kMaxClockUs = std::int64_t(1) << 56;

    // What this process's keys give for the destination.
    struct Keys {
        noise::Pattern pattern = noise::Pattern::IKpsk2;
        const identity::KeyPair *identity = nullptr; // IK, IKpsk2
        noise::PublicKey responder{};                 // IK, IKpsk2: the peer's first listed key
        const seal::Key *psk = nullptr;               // IKpsk2, NNpsk0: the current key
    };

    SessionRequest(SessionCache &cache, CookieJar &cookies, const Keys &keys,
                   const platform::Address &to, std::uint64_t sender);

    // The copy to send at nowUs into out (an initiation or the request in the session); its
    // size, or 0 with why(). May wait for another thread's handshake to the destination, until
    // giveUpUs at most.
    std::size_t copy(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                     std::int64_t nowUs, std::int64_t giveUpUs);
    const char *why() const { return m_why; }
    // After copy() gave 0: another thread's handshake found the listener bound anew while a
    // copy may have reached the old instance (what take() says with Outcome::Restarted).
    bool restarted() const { return m_restarted; }

    enum class Outcome {
        Ignored,   // not for this request (why says what it was)
        Answered,  // the pong or ack
        SendAgain, // a session came, or a cookie: send a copy at once
        Restarted, // the listener was bound anew while a copy may have reached the old one
    };
    struct Result {
        Outcome outcome = Outcome::Ignored;
        const char *why = "";
    };
    // A datagram that came from got.from while waiting; request is our copies' header.
    Result take(const platform::Received &got, std::span<const std::uint8_t> datagram,
                const proto::Header &request, std::span<std::uint8_t> buffer, std::int64_t nowUs);

    // How many handshakes this request started (tests, debug lines).
    int handshakes() const { return m_handshakes; }

private:
    std::size_t initiation(std::span<std::uint8_t> out, std::int64_t nowUs);
    std::size_t confirmation(std::span<std::uint8_t> out, std::int64_t nowUs);
    bool runsSomething() const { return m_header.type != proto::Type::Ping; }
    Result responded(std::span<const std::uint8_t> datagram, std::int64_t nowUs);
    // What the instance that answers now (a response's, ours or another thread's) means for
    // the copies: go on, go again in its session (SendAgain), or Restarted.
    Result judge(std::shared_ptr<const Session> session, const SessionCache::Token &token);
    Result answered(std::span<const std::uint8_t> datagram, const proto::Header &request,
                    std::span<std::uint8_t> buffer, std::int64_t nowUs);
    void useSession(std::shared_ptr<const Session> session, const SessionCache::Token &token);

    SessionCache &m_cache;
    CookieJar &m_cookies;
    const Keys m_keys;
    const platform::Address m_to;
    const Binding m_binding;
    const std::uint64_t m_sender;
    std::optional<handshake::Material> m_material;
    std::shared_ptr<cookie::Maker> m_maker;

    SessionCache::Attempt m_attempt; // while this request runs the destination's handshake
    // The attempts sent, newest last: a response may answer an earlier copy.
    static constexpr std::size_t kAttempts = 4;
    std::array<secret::Unique<handshake::Initiator>, kAttempts> m_initiators;
    std::size_t m_nextInitiator = 0;
    int m_handshakes = 0;

    std::shared_ptr<const Session> m_session; // the copies go in this one
    std::shared_ptr<const Session> m_previous; // and went in this one before it, perhaps
    std::uint64_t m_instance = 0;             // of the listener instance it belongs to
    SessionCache::Token m_token;
    std::int64_t m_stamp = 0;
    proto::Header m_header;           // the request's
    bool m_confirming = false;        // the copies are pings until the instance answers one
    std::int64_t m_startUs = -1;      // when the request's first datagram left
    std::int64_t m_firstCopyUs = -1;  // when the first copy in a session left; -1 none yet
    int m_copiesUnanswered = 0;
    bool m_probeNext = false;
    bool m_restarted = false;
    const char *m_why = "";
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_SESSION_REQUEST_H
