// SPDX-License-Identifier: MIT
#include "admission.h"

namespace vaduv::sealed {
namespace {

using Kind = Admission::Decision::Kind;

// Leaves kind at its default, Drop, and answer an empty span, so there is nothing to send. why is
// kept as a bare pointer and must outlive the decision, as string literals do.
Admission::Decision dropped(const char *why)
{
    Admission::Decision d;
    d.why = why;
    return d;
}

// Whatever is not Status counts as a command; this holds because admit has turned away answers and
// dealt with pings before it asks.
bool taken(proto::Type t, Admission::Takes takes)
{
    return t == proto::Type::Status ? takes.status : takes.commands;
}

} // namespace

Admission::Decision Admission::admit(const Keys &keys, const platform::Received &got,
                                     std::uint16_t port, std::span<const std::uint8_t> datagram,
                                     Takes takes)
{
    if (!got.to.known)
        return dropped("the system did not say which address it reached: its binding cannot be checked");
    const auto opened = keys.openRequest(bindingOf(got.to.ip, port), got.from, datagram, m_opened);
    if (!opened)
        return dropped("not sealed with our key for this address and port");
    const auto m = proto::decode(opened->plain);
    if (!m)
        return dropped("malformed inside its seal");
    const proto::Type t = m->header.type;
    if (t != proto::Type::Ping && !proto::isRequest(t))
        return dropped("an answer, not a request");
    // Tested before the stamp, because a sender that does not know this instance cannot know its
    // clock either: a stale stamp here still earns the answer that lets it catch up.
    if (opened->inner.instance != m_instance.id())
        return answer(keys, *opened, m->header, proto::Type::Instance, Kind::Answer,
                      "meant for another instance: told the sender ours, ran nothing");
    // Read once, so that the freshness test and the guard judge the stamp against the same
    // instant.
    const std::int64_t now = m_instance.nowUs();
    const std::int64_t stamp = opened->inner.stamp;
    if (const auto v = ReplayGuard::freshness(stamp, now); v != ReplayGuard::Verdict::New)
        return dropped(ReplayGuard::why(v));
    // Returns before the guard is asked, so a ping leaves no record there, and one repeated while
    // still fresh gets another pong.
    if (t == proto::Type::Ping)
        return answer(keys, *opened, m->header, proto::Type::Pong, Kind::Answer, "a ping");
    // Must come before the guard: once recorded there, a request without a handler would be
    // acknowledged as a repeat when sent again, though it never ran.
    if (!taken(t, takes))
        return dropped("no handler registered for it (not acknowledged)");
    const auto verdict = m_guard.check(m->header.sender, m->header.sequence, stamp, now, opened->share);
    switch (verdict) {
    case ReplayGuard::Verdict::New: {
        Decision d = answer(keys, *opened, m->header, proto::Type::Ack, Kind::Run, "a new request");
        // answer() filled in the header alone; the handler needs the whole request.
        d.message = *m;
        return d;
    }
    case ReplayGuard::Verdict::Repeat:
        return answer(keys, *opened, m->header, proto::Type::Ack, Kind::Answer,
                      "a repeat of a request taken: acknowledged again, not run again");
    default:
        return dropped(ReplayGuard::why(verdict));
    }
}

Admission::Decision Admission::answer(const Keys &keys, const Opened &request,
                                      const proto::Header &h, proto::Type type,
                                      Decision::Kind kind, const char *why)
{
    proto::Message reply;
    // Echoes the request's sender and sequence so the sender can match the answer to it. There is
    // no body, so kHeaderSize bytes hold the encoded reply.
    reply.header = {type, h.sender, h.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(reply, plain);
    const std::size_t n = keys.sealAnswer(request, {m_instance.id(), m_instance.nowUs()},
                                          std::span(plain.data(), size), m_answer);
    if (n == 0)
        return dropped("the answer could not be sealed");
    Decision d;
    d.kind = kind;
    d.why = why;
    d.answer = std::span<const std::uint8_t>(m_answer.data(), n);
    d.message.header = h;
    return d;
}

} // namespace vaduv::sealed
