// SPDX-License-Identifier: MIT
#include "session_request.h"

#include <cstring>

namespace vaduv::sealed {
namespace {

std::uint32_t randomIndex()
{
    std::array<std::uint8_t, 4> b{};
    std::uint32_t index = 0;
    while (index == 0) {
        if (!platform::randomBytes(b))
            return 0;
        std::memcpy(&index, b.data(), b.size());
    }
    return index;
}

} // namespace

std::shared_ptr<cookie::Maker> CookieJar::maker(const platform::Address &to,
                                                const handshake::Material &material)
{
    std::lock_guard lock(m_mutex);
    const Binding key = bindingOf(to);
    if (const auto it = m_makers.find(key); it != m_makers.end() && it->second.material == material)
        return it->second.maker;
    if (m_makers.size() >= kCapacity)
        m_makers.clear();
    auto made = std::allocate_shared<cookie::Maker>(secret::Allocator<cookie::Maker>(),
                                                    cookie::Material(material.data(), material.size()));
    m_makers[key] = Held{material, made};
    return made;
}

SessionRequest::SessionRequest(SessionCache &cache, CookieJar &cookies, const Keys &keys,
                               const platform::Address &to, std::uint64_t sender)
    : m_cache(cache), m_cookies(cookies), m_keys(keys), m_to(to), m_binding(bindingOf(to)),
      m_sender(sender)
{
}

std::size_t SessionRequest::copy(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                                 std::int64_t nowUs, std::int64_t giveUpUs)
{
    if (m_startUs < 0) {
        m_startUs = nowUs;
        const auto request = proto::decode(plain);
        if (!request) {
            m_why = "not a datagram of the protocol";
            return 0;
        }
        m_header = request->header;
    }
    if (!m_session && !m_attempt) {
        auto got = m_cache.acquire(m_to, nowUs, giveUpUs, SessionCache::kConfirmAgeUs, m_keys.responder);
        switch (got.outcome) {
        case SessionCache::Acquired::Outcome::ready:
            useSession(std::move(got.session), got.token);
            // Nothing heard from the instance lately: it may be gone, and a copy sent now could
            // not be told apart from one it ran before it went. A ping in the session first.
            m_confirming = runsSomething()
                && nowUs - m_session->lastOpenedUs() > kAnsweredWithinUs;
            break;
        case SessionCache::Acquired::Outcome::handshake:
            m_attempt = std::move(got.attempt);
            break;
        case SessionCache::Acquired::Outcome::timedOut:
            m_why = "another thread's handshake with the listener did not end in time";
            return 0;
        }
    }
    if (!m_session)
        return initiation(out, nowUs);
    // A listener that restarted answers nothing in its old sessions: ask who answers now. While
    // another thread's handshake to the destination is under way, its response tells: wait for
    // it rather than send one more copy into a session nobody may answer.
    if (m_probeNext && !m_attempt) {
        auto probe = m_cache.acquire(m_to, nowUs, giveUpUs, 0, m_keys.responder);
        switch (probe.outcome) {
        case SessionCache::Acquired::Outcome::handshake:
            m_attempt = std::move(probe.attempt);
            break;
        case SessionCache::Acquired::Outcome::ready:
            // Our own session, when something opened in it meanwhile: the copies go on.
            if (probe.session != m_session
                && judge(std::move(probe.session), probe.token).outcome == Outcome::Restarted) {
                m_restarted = true;
                m_why = "the listener was bound anew while the request was in flight";
                return 0;
            }
            break;
        case SessionCache::Acquired::Outcome::timedOut:
            m_why = "another thread's handshake with the listener did not end in time";
            return 0;
        }
    }
    if (m_probeNext && m_attempt) {
        m_probeNext = false;
        return initiation(out, nowUs);
    }
    if (m_confirming) {
        // Unanswered, the next datagram asks who answers now.
        m_probeNext = ++m_copiesUnanswered > kConfirmProbeFrom;
        return confirmation(out, nowUs);
    }
    if (m_firstCopyUs < 0) {
        m_firstCopyUs = nowUs;
        m_stamp = m_token.listenerClockAt(m_startUs);
    }
    m_probeNext = ++m_copiesUnanswered > kProbeFrom;
    const std::size_t n = m_session->seal(m_stamp, plain, out);
    if (n == 0)
        m_why = "the request does not fit a sealed datagram";
    return n;
}

std::size_t SessionRequest::initiation(std::span<std::uint8_t> out, std::int64_t nowUs)
{
    // Made for a handshake only: most requests go in a session they find.
    if (!m_material)
        m_material = handshake::mac1Material(m_keys.pattern, m_keys.identity ? &m_keys.responder : nullptr,
                                             m_keys.psk);
    if (!m_material) {
        m_why = "the keys lack what the handshake needs";
        return 0;
    }
    if (!m_maker)
        m_maker = m_cookies.maker(m_to, *m_material);
    handshake::InitiatorConfig config;
    config.pattern = m_keys.pattern;
    config.identity = m_keys.identity;
    config.responder = m_keys.identity ? &m_keys.responder : nullptr;
    config.psk = m_keys.psk;
    config.destination = &m_binding;
    config.maker = m_maker.get();
    config.sender = m_sender;
    config.localIndex = randomIndex();
    auto &slot = m_initiators[m_nextInitiator++ % kAttempts];
    slot = secret::makeUnique<handshake::Initiator>(config);
    ++m_handshakes;
    const std::size_t n = slot->writeInitiation(out, nowUs);
    if (n == 0)
        m_why = "the initiation could not be made";
    return n;
}

std::size_t SessionRequest::confirmation(std::span<std::uint8_t> out, std::int64_t nowUs)
{
    proto::Message ping;
    ping.header = {proto::Type::Ping, m_header.sender, m_header.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(ping, plain);
    const std::size_t n = m_session->seal(m_token.listenerClockAt(nowUs), std::span(plain.data(), size), out);
    if (n == 0)
        m_why = "the confirmation could not be sealed";
    return n;
}

void SessionRequest::useSession(std::shared_ptr<const Session> session, const SessionCache::Token &token)
{
    // Copies that went in the session replaced may still be answered there.
    if (m_session && m_firstCopyUs >= 0)
        m_previous = std::move(m_session);
    m_session = std::move(session);
    m_token = token;
    m_instance = token.instance;
}

SessionRequest::Result SessionRequest::take(const platform::Received &got,
                                            std::span<const std::uint8_t> datagram,
                                            const proto::Header &request,
                                            std::span<std::uint8_t> buffer, std::int64_t nowUs)
{
    if (!got.from.sameEndpoint(m_to))
        return {Outcome::Ignored, "not from the address asked"};
    const auto type = handshake::typeOf(datagram);
    if (!type)
        return {Outcome::Ignored, "not a version 4 datagram"};
    switch (*type) {
    case handshake::Type::response:
        return responded(datagram, nowUs);
    case handshake::Type::cookieReply:
        for (auto &initiator : m_initiators)
            if (initiator && handshake::answeredIndex(datagram) == initiator->localIndex())
                return initiator->takeCookieReply(datagram, nowUs).empty()
                    ? Result{Outcome::SendAgain, ""}
                    : Result{Outcome::Ignored, "a cookie reply that does not open"};
        return {Outcome::Ignored, "a cookie reply to no initiation of ours"};
    case handshake::Type::transport:
        return answered(datagram, request, buffer, nowUs);
    case handshake::Type::initiation:
        break;
    }
    return {Outcome::Ignored, "an initiation: we listen elsewhere"};
}

SessionRequest::Result SessionRequest::responded(std::span<const std::uint8_t> datagram,
                                                 std::int64_t nowUs)
{
    if (!m_attempt)
        return {Outcome::Ignored, "a response while no handshake of ours runs"};
    handshake::Established made;
    for (auto &initiator : m_initiators)
        if (initiator && handshake::answeredIndex(datagram) == initiator->localIndex()) {
            made = initiator->readResponse(datagram, nowUs);
            break;
        }
    if (!made.session)
        return {Outcome::Ignored, made.reason.empty() ? "a response to no initiation of ours" : made.reason.data()};
    // The listener's clock counts from its bind: never negative, never centuries.
    if (made.clockUs < 0 || made.clockUs > kMaxClockUs)
        return {Outcome::Ignored, "a listener clock out of range"};
    std::shared_ptr<const Session> session = made.session;
    m_cache.complete(std::move(m_attempt), session, made.instance, made.clockUs, nowUs);
    return judge(std::move(session), {made.instance, made.clockUs, nowUs});
}

SessionRequest::Result SessionRequest::judge(std::shared_ptr<const Session> session,
                                             const SessionCache::Token &token)
{
    m_confirming = false; // the instance answering has just been heard from
    if (!m_session || m_firstCopyUs < 0) { // nothing sent in a session yet
        useSession(std::move(session), token);
        return {Outcome::SendAgain, ""};
    }
    if (token.instance == m_instance) {
        // The instance is alive but may have ended our session (a peers file that dropped us
        // a while, a full table, idle expiry): the copies go on in the new one, stamp kept.
        // Its replay guard is the instance's, so a copy the old session ran is not run again.
        useSession(std::move(session), token);
        m_copiesUnanswered = 0;
        m_probeNext = false;
        return {Outcome::SendAgain, ""};
    }
    // A new instance: bound at receipt - clock at the latest, by our clock. A ping runs
    // nothing: it goes to whichever instance answers.
    const std::int64_t boundBy =
        token.receivedUs - token.listenerUs + token.listenerUs / kRateDivisor + kBindMarginUs;
    if (boundBy >= m_firstCopyUs && runsSomething())
        return {Outcome::Restarted, ""};
    useSession(std::move(session), token);
    m_stamp = token.listenerClockAt(m_startUs); // as if the request had gone to it
    m_copiesUnanswered = 0;
    m_probeNext = false;
    return {Outcome::SendAgain, ""};
}

SessionRequest::Result SessionRequest::answered(std::span<const std::uint8_t> datagram,
                                                const proto::Header &request,
                                                std::span<std::uint8_t> buffer, std::int64_t nowUs)
{
    const auto index = Session::receiverIndex(datagram);
    const Session *in = m_session && index == m_session->localIndex() ? m_session.get()
        : m_previous && index == m_previous->localIndex()             ? m_previous.get()
                                                                      : nullptr;
    if (!in)
        return {Outcome::Ignored, "not in a session our copies went in"};
    const auto opened = in->open(datagram, buffer, nowUs);
    if (!opened)
        return {Outcome::Ignored, "does not open in our session"};
    const auto answer = proto::decode(opened->plain);
    if (!answer)
        return {Outcome::Ignored, "malformed inside its session"};
    const proto::Header &h = answer->header;
    if (m_confirming && h.type == proto::Type::Pong && h.sender == request.sender
        && h.sequence == request.sequence) {
        // The instance is there: the request goes now.
        m_confirming = false;
        m_copiesUnanswered = 0;
        m_probeNext = false;
        return {Outcome::SendAgain, ""};
    }
    if (h.sender != request.sender || h.sequence != request.sequence
        || h.type != proto::replyType(request.type))
        return {Outcome::Ignored, "not the answer awaited"};
    return {Outcome::Answered, ""};
}

} // namespace vaduv::sealed
