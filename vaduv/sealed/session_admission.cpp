// SPDX-License-Identifier: MIT
#include "session_admission.h"

#include "authorization.h"
#include "cookie.h"
#include "binding.h"

#include <algorithm>
#include <limits>
#include <optional>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::sealed {
namespace {

using Decision = SessionAdmission::Decision;
using Kind = Decision::Kind;

// Sets the reason alone; the kind and the empty answer are Decision's defaults.
Decision dropped(const char *why)
{
    Decision d;
    d.why = why;
    return d;
}

// Pings do not come through here: transport() answers them whether or not a handler is registered.
bool taken(proto::Type t, SessionAdmission::Takes takes)
{
    return t == proto::Type::Status ? takes.status : takes.commands;
}

// IK has identities and no pre-shared key, NNpsk0 the key and no identities; a pattern that is
// neither counts as having both.
bool identities(noise::Pattern p) { return p != noise::Pattern::NNpsk0; }
bool withPsk(noise::Pattern p) { return p != noise::Pattern::IK; }

bool looksLike(std::span<const std::uint8_t> datagram, std::uint8_t version)
{
    return datagram.size() >= 3 && datagram[0] == proto::kMagic0 && datagram[1] == proto::kMagic1
           && datagram[2] == version;
}

// What is not version 4, for the debug line.
const char *whatElse(std::span<const std::uint8_t> datagram)
{
    if (looksLike(datagram, 3))
        return "version 3: a peer that has not been upgraded";
    if (looksLike(datagram, proto::kVersion))
        return "plain (version 1): not sealed";
    return "not a vaduv datagram";
}

} // namespace

// A sliding count: returns how many calls fell into the last kBuckets buckets, this one included.
// m_bucket is the running number of the newest bucket, and its remainder picks the counter. A time
// before that bucket is counted in it, so the meter does not go back.
std::size_t LoadMeter::note(std::int64_t nowUs)
{
    const std::int64_t bucket = std::max<std::int64_t>(nowUs, 0) / kBucketUs;
    if (bucket > m_bucket) {
        // The buckets passed since the last count start empty.
        const std::int64_t passed = std::min<std::int64_t>(bucket - m_bucket, kBuckets);
        // From bucket 10 to 12 this clears the counters of 11 and 12. The cap above means that a
        // long silence clears each counter once, however many buckets passed.
        for (std::int64_t i = 1; i <= passed; ++i)
            m_counts[std::size_t((m_bucket + i) % std::int64_t(kBuckets))] = 0;
        m_bucket = bucket;
    }
    // Stops at the maximum, since wrapping to 0 would make a flood look like silence.
    std::uint32_t &now = m_counts[std::size_t(m_bucket % std::int64_t(kBuckets))];
    if (now < std::numeric_limits<std::uint32_t>::max())
        ++now;
    std::size_t sum = 0;
    for (const std::uint32_t c : m_counts)
        sum += c;
    return sum;
}

// Every key this listener holds, in key memory; the accepted entries point into it.
struct SessionAdmission::Secrets {
    // The current identity comes first, then the next one if configured.
    std::array<identity::KeyPair, kIdentities> identities;
    // Stays 1 without identities too, so that the constructor's loop still makes the entries for
    // the pre-shared keys.
    std::size_t identityCount = 1;
    std::array<seal::Key, 2> psks{};
    secret::Bytes<32> fingerprintKey;
    // One per own identity and accepted key.
    std::array<std::optional<cookie::Checker>, 2 * kIdentities> checkers;
    // The factor 2 is for the current and next pre-shared key. Entries point at psks, checkers and
    // identities in this same object, so it must stay where it was built.
    std::array<handshake::Accepted, 2 * kIdentities> accepted{};
    std::array<std::size_t, 2 * kIdentities> acceptedAs{}; // which own identity each answers as
    std::size_t acceptedCount = 0;

    ~Secrets()
    {
        for (seal::Key &k : psks)
            secret::wipe(k.bytes.data(), k.bytes.size());
    }
};

// The responder's say over an IK initiator: listed in the peers table in force, and its ss
// with own identity `own` from the cache.
class SessionAdmission::Lookup final : public noise::PeerLookup {
public:
    Lookup(SessionAdmission &self, const peertable::PeerTable *table, std::size_t own)
        : m_self(self), m_table(table), m_own(own)
    {
    }

    // Being listed decides the admission. When ss() has no value to give, answer.ss is left as it
    // was and the initiator is still admitted.
    bool admit(const identity::PublicKey &initiatorStatic, noise::PeerAnswer &answer) override
    {
        if (!m_table || !m_table->find(initiatorStatic))
            return false;
        if (auto k = m_self.ss(m_own, initiatorStatic, dh))
            answer.ss = *k;
        return true;
    }

    // A cache hit adds nothing here; initiation() adds the count to the handshake's own.
    unsigned dh = 0; // DH computed for the cache

private:
    SessionAdmission &m_self;
    const peertable::PeerTable *m_table;
    std::size_t m_own;
};

// m_ready is set only at the very end, so each early return leaves a listener for which decide()
// drops everything and tick() does nothing. The same holds for a build without libsodium.
SessionAdmission::SessionAdmission(const Config &config)
    : m_pattern(config.pattern),
      m_peers(config.peers),
      m_loadThreshold(config.loadThreshold),
      m_secrets(secret::makeUnique<Secrets>()),
      m_sessions(config.limits)
{
#if VADUV_WITH_SODIUM
    // sodium_init() returns 1 when the library was already initialised, so only a negative result
    // is a failure.
    if (::sodium_init() < 0 || !noise::available() || !cookie::available())
        return;
    Secrets &s = *m_secrets;
    ::randombytes_buf(s.fingerprintKey.data(), s.fingerprintKey.size());
    const bool ik = identities(m_pattern);
    if (ik && (!config.identity || !m_peers))
        return;
    if (withPsk(m_pattern) && !config.keys)
        return;
    if (ik) {
        s.identities[0] = *config.identity;
        if (config.nextIdentity) {
            s.identities[1] = *config.nextIdentity;
            s.identityCount = 2;
        }
    }
    // Without pre-shared keys the first pointer stays null and keys stays 1: one entry per
    // identity, with no key.
    std::array<const seal::Key *, 2> psks{};
    std::size_t keys = 1;
    if (withPsk(m_pattern)) {
        s.psks[0] = config.keys->current;
        psks[0] = &s.psks[0];
        if (config.keys->next) {
            s.psks[1] = *config.keys->next;
            psks[1] = &s.psks[1];
            keys = 2;
        }
    }
    std::size_t count = 0;
    // With two identities and two keys, entries 0 and 1 are the current identity with the current
    // and next key, and entries 2 and 3 the next identity with the same two.
    for (std::size_t own = 0; own < s.identityCount; ++own)
        for (std::size_t i = 0; i < keys; ++i) {
            const auto material =
                handshake::mac1Material(m_pattern, ik ? &s.identities[own].publicKey : nullptr, psks[i]);
            if (!material)
                return;
            s.checkers[count].emplace(material->b);
            // The last field, the peer lookup, is null here because it depends on the table in
            // force; initiation() fills it in for each datagram.
            s.accepted[count] = {psks[i], &*s.checkers[count], ik ? &s.identities[own] : nullptr, nullptr};
            s.acceptedAs[count] = own;
            ++count;
        }
    s.acceptedCount = count;
    m_ready = true;
#endif
}

SessionAdmission::~SessionAdmission() = default;

// Expiry and the sweep run before the datagram is looked at, so sessions past their time or of
// peers no longer listed are gone by the time it is matched to one. An answer in the Decision
// points into m_answer, which the next answer overwrites: send it first.
SessionAdmission::Decision SessionAdmission::decide(std::span<const std::uint8_t> datagram,
                                                    const platform::Received &got, std::uint16_t port,
                                                    Takes takes)
{
    if (!m_ready)
        return dropped("listener not set up for its mode");
    const std::int64_t now = platform::bootTimeUs();
    m_sessions.expire(now);
    // Held until this call returns, so the raw pointer passed on stays valid even if another table
    // comes into force meanwhile.
    Peers table;
    if (identities(m_pattern)) {
        table = m_peers();
        sweep(table);
    }
    if (datagram.size() > kMaxTransport)
        return dropped("larger than any datagram");
    const auto type = handshake::typeOf(datagram);
    if (!type)
        return dropped(whatElse(datagram));
    switch (*type) {
    case handshake::Type::initiation: return initiation(datagram, got, port, table.get(), now);
    case handshake::Type::transport: return transport(datagram, got, takes, table.get(), now);
    default: return dropped("a response or cookie reply: a sender's to take, not a listener's");
    }
}

// The same upkeep as in decide(), so that sessions end on a quiet listener too.
void SessionAdmission::tick()
{
    if (!m_ready)
        return;
    m_sessions.expire(platform::bootTimeUs());
    if (identities(m_pattern))
        sweep(m_peers());
}

SessionAdmission::Decision SessionAdmission::initiation(std::span<const std::uint8_t> datagram,
                                                        const platform::Received &got, std::uint16_t port,
                                                        const peertable::PeerTable *table, std::int64_t nowUs)
{
    // Counted first: a flood of anything shaped as an initiation is load.
    const bool underLoad = m_load.note(nowUs) > m_loadThreshold;
    const bool ik = identities(m_pattern);
    // With identities this check is skipped; the pre-shared key alone relies on the address
    // reached.
    if (!ik && !got.to.known)
        return dropped("the system did not say which address it reached: its binding cannot be checked");
    if (ik && !table)
        return dropped("no peers table in force: nobody is answered");
    Secrets &s = *m_secrets;
    const Binding local = bindingOf(got.to.ip, port);
    // One lookup per own identity, as each has its own ss values. They live only for this call, so
    // the accepted entries are pointed at them anew each time, before respond() reads them.
    std::array<Lookup, kIdentities> lookups{Lookup(*this, table, 0), Lookup(*this, table, 1)};
    for (std::size_t i = 0; i < s.acceptedCount; ++i)
        s.accepted[i].peers = ik ? &lookups[s.acceptedAs[i]] : nullptr;
    handshake::ResponderContext c{
        .pattern = m_pattern,
        .identity = ik ? &s.identities[0] : nullptr,
        .accepted = std::span<const handshake::Accepted>(s.accepted.data(), s.acceptedCount),
        .local = &local,
        .peers = ik ? &lookups[0] : nullptr,
        .underLoad = underLoad,
        .seen = &m_seen,
        .fingerprintKey = &s.fingerprintKey,
        .instance = m_instance.id(),
        .clockUs = m_instance.nowUs(),
        .nowUs = nowUs,
        .newIndex = [this] { return m_sessions.freshIndex().value_or(0); },
    };
    // Writes its reply into m_answer. Three outcomes follow: a session with a response, a cookie
    // reply without a session, or neither, and then only the reason is passed on.
    const handshake::Responded r = handshake::respond(datagram, got.from, c, m_answer);
    Decision d;
    d.x25519 = r.x25519;
    d.x25519.dh += lookups[0].dh + lookups[1].dh;
    // respond()'s reasons are string literals.
    d.why = r.reason.empty() ? "" : r.reason.data();
    if (!r.session) {
        if (r.size != 0) { // a cookie reply
            d.kind = Kind::Answer;
            d.answer = std::span<const std::uint8_t>(m_answer.data(), r.size);
        }
        return d;
    }
    // The session is stored before its response is let out. On a refusal m_answer already holds
    // that response, but d.answer stays empty, so the initiator is not told of a session that is
    // not in the table.
    switch (m_sessions.add(r.session, r.initiatorStatic, r.sender, nowUs)) {
    case SessionTable::Added::refusedFull:
        d.why = "every session slot holds a confirmed session: none for a new one";
        return d;
    case SessionTable::Added::refusedIndex:
        d.why = "the session's index was taken";
        return d;
    default: break;
    }
    // Remembered so that sweep() can end this peer's sessions once a new table no longer lists it.
    if (r.initiatorStatic)
        m_withSessions.insert(*r.initiatorStatic);
    d.kind = Kind::Answer;
    d.why = "an initiation: answered, session set up";
    d.answer = std::span<const std::uint8_t>(m_answer.data(), r.size);
    return d;
}

// Checks run from the outside in: index, seal, message, sender, peer, time, and last the replay
// guard. open() uses up the datagram's counter, so the same bytes sent again are refused there,
// even if a later check dropped them the first time.
SessionAdmission::Decision SessionAdmission::transport(std::span<const std::uint8_t> datagram,
                                                       const platform::Received &got, Takes takes,
                                                       const peertable::PeerTable *table, std::int64_t nowUs)
{
    const auto index = Session::receiverIndex(datagram);
    if (!index)
        return dropped("not a transport message");
    const auto found = m_sessions.lookup(*index, nowUs);
    if (!found)
        return dropped("no session by that index (ended, expired, or never made)");
    const Session &session = *found->session;
    const auto opened = session.open(datagram, m_opened, nowUs);
    if (!opened)
        return dropped("does not open in its session (altered, forged, or a replay)");
    const auto m = proto::decode(opened->plain);
    if (!m)
        return dropped("malformed inside its seal");
    const proto::Type t = m->header.type;
    if (t != proto::Type::Ping && !proto::isRequest(t))
        return dropped("an answer, not a request");
    // The id was fixed when the session was added, so one peer cannot use its session to speak for
    // another sender.
    if (m->header.sender != found->senderId)
        return dropped("a sender id other than its session's");
    // Stays 0 without identities, where there is no peer row to take a share from.
    std::uint64_t share = 0;
    if (identities(m_pattern)) {
        // Whoever the table in force lists now decides, not whoever it listed at the handshake.
        const auto row = table && found->peer ? table->find(*found->peer) : std::nullopt;
        if (!row) {
            if (found->peer)
                m_sessions.endPeer(*found->peer);
            return dropped("its peer is no longer in the peers table: its sessions ended");
        }
        const peers::Peer &peer = table->peer(*row);
        const peers::Request request = *authorization::requestOf(t);
        // Only a status message has a recorder id to check; other requests pass an empty one.
        const std::string_view recorder = request == peers::Request::Status ? m->status.recorderId : "";
        const auto verdict = authorization::admit(peer, request, got.from, recorder);
        if (verdict != authorization::Verdict::Allowed)
            return dropped(authorization::why(verdict));
        share = table->replayShare(*row);
    }
    const std::int64_t now = m_instance.nowUs();
    const std::int64_t stamp = opened->stamp;
    // Comes before the ping is answered, so a ping whose stamp is out of range gets no Pong.
    if (const auto v = ReplayGuard::freshness(stamp, now); v != ReplayGuard::Verdict::New)
        return dropped(ReplayGuard::why(v));
    if (t == proto::Type::Ping)
        return answer(session, m->header, proto::Type::Pong, Kind::Answer, "a ping");
    // Placed before the guard, so a request nobody handles leaves no trace in it and can still
    // count as new when sent again after a handler is registered.
    if (!taken(t, takes))
        return dropped("no handler registered for it (not acknowledged)");
    const auto verdict = m_guard.check(m->header.sender, m->header.sequence, stamp, now, share);
    switch (verdict) {
    // The message is handed over to run only if its Ack could be sealed; otherwise answer()
    // returned a drop.
    case ReplayGuard::Verdict::New: {
        Decision d = answer(session, m->header, proto::Type::Ack, Kind::Run, "a new request");
        if (d.kind == Kind::Run)
            d.message = *m;
        return d;
    }
    // The sender repeats when the first Ack was lost, so it gets another one, sealed afresh under
    // a new counter.
    case ReplayGuard::Verdict::Repeat:
        return answer(session, m->header, proto::Type::Ack, Kind::Answer,
                      "a repeat of a request taken: acknowledged again, not run again");
    default:
        return dropped(ReplayGuard::why(verdict));
    }
}

// The reply is a bare header that repeats the request's sender and sequence, which lets the sender
// match it. It is sealed into m_answer with the time of the instance clock, the one incoming
// stamps are compared with.
SessionAdmission::Decision SessionAdmission::answer(const Session &session, const proto::Header &h,
                                                    proto::Type type, Decision::Kind kind, const char *why)
{
    proto::Message reply;
    reply.header = {type, h.sender, h.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(reply, plain);
    const std::size_t n = session.seal(m_instance.nowUs(), std::span(plain.data(), size), m_answer);
    if (n == 0)
        return dropped("the answer could not be sealed");
    Decision d;
    d.kind = kind;
    d.why = why;
    d.answer = std::span<const std::uint8_t>(m_answer.data(), n);
    d.message.header = h;
    return d;
}

// Brings sessions and cached ss values in line with the peers table, doing the work only when the
// table is another one than last time. Peers without sessions therefore stay in m_withSessions
// until the next change.
void SessionAdmission::sweep(const Peers &table)
{
    // Owner equality: a table freed since, and another made at its address, is still told apart.
    const bool same = m_sweptOnce && !m_swept.owner_before(table) && !table.owner_before(m_swept);
    if (same)
        return;
    m_swept = table;
    // Needed because an empty m_swept would otherwise match a first table that is null.
    m_sweptOnce = true;
    for (auto it = m_withSessions.begin(); it != m_withSessions.end();) {
        // With no table at all nobody is listed, so the sessions of every peer in the set end.
        if (!table || !table->find(*it)) {
            m_sessions.endPeer(*it);
            for (SsCache &cache : m_ss)
                cache.erase(*it);
            it = m_withSessions.erase(it);
        } else if (m_sessions.sessionsOf(*it) == 0) {
            // Still listed but without sessions: only the note is dropped. The cached ss stays,
            // which spares a DH when the peer comes back.
            it = m_withSessions.erase(it);
        } else {
            ++it;
        }
    }
}

// The static-static DH result for one own identity and one peer, computed at the first handshake
// and then reused. dh goes up only when a DH is really done, failed ones included.
std::optional<noise::Key> SessionAdmission::ss(std::size_t own, const identity::PublicKey &key, unsigned &dh)
{
    SsCache &cache = m_ss[own];
    if (const auto it = cache.find(key); it != cache.end())
        return it->second;
#if VADUV_WITH_SODIUM
    noise::Key k;
    ++dh;
    if (::crypto_scalarmult(k.data(), m_secrets->identities[own].privateKey.data(), key.data()) != 0)
        return std::nullopt; // small order: the handshake refuses it on its own
    // Keeps the cache bounded by dropping whichever entry the container puts first, not the least
    // used; a dropped peer costs one more DH at its next handshake.
    if (cache.size() >= kMaxCachedSs)
        cache.erase(cache.begin());
    cache.emplace(key, k);
    return k;
#else
    (void)dh;
    return std::nullopt;
#endif
}

} // namespace vaduv::sealed
