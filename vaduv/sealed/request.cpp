// SPDX-License-Identifier: MIT
#include "request.h"

namespace vaduv::sealed {

SealedRequest::SealedRequest(const Keys &keys, TokenCache &tokens, const platform::Address &to,
                             std::int64_t firstUs)
    : m_keys(keys), m_tokens(tokens), m_to(to), m_binding(bindingOf(to)), m_first(firstUs)
{
    if (const auto token = tokens.estimate(m_binding, firstUs)) {
        m_instance = token->instance;
        m_stamp = token->stamp;
    }
}

std::size_t SealedRequest::sealCopy(std::span<const std::uint8_t> plain,
                                    std::span<std::uint8_t> out, std::int64_t nowUs)
{
    if (m_instance != 0 && m_firstRunnable < 0)
        m_firstRunnable = nowUs;
    return m_keys.sealRequest(m_to, {m_instance, m_stamp}, plain, out);
}

SealedRequest::Result SealedRequest::take(const platform::Received &got,
                                          std::span<const std::uint8_t> datagram,
                                          const proto::Header &request,
                                          std::span<std::uint8_t> buffer, std::int64_t nowUs)
{
    if (!got.from.sameEndpoint(m_to))
        return {Outcome::Ignored, "not from the address asked"};
    const auto opened = m_keys.openAnswer(got.from, datagram, buffer);
    if (!opened)
        return {Outcome::Ignored, "not sealed with our key"};
    const auto answer = proto::decode(opened->plain, proto::Form::Sealed);
    if (!answer)
        return {Outcome::Ignored, "malformed inside its seal"};
    const proto::Header &h = answer->header;
    if (h.sender != request.sender || h.sequence != request.sequence)
        return {Outcome::Ignored, "not the answer awaited"};
    const seal::Inner &inner = opened->inner;
    // A listener's clock counts from its bind: never negative, and never centuries (which
    // would only overflow the sums below).
    if (inner.stamp < 0 || inner.stamp > kMaxClockUs)
        return {Outcome::Ignored, "a listener clock out of range"};

    if (h.type == proto::replyType(request.type)) {
        if (m_instance == 0 || inner.instance != m_instance)
            return {Outcome::Ignored, "an answer from another listener instance"};
        m_tokens.learn(m_binding, inner.instance, inner.stamp, nowUs);
        return {Outcome::Answered, ""};
    }
    if (h.type != proto::Type::Instance)
        return {Outcome::Ignored, "not the answer awaited"};
    if (inner.instance == 0 || inner.instance == m_instance)
        return {Outcome::Ignored, "an instance answer we acted on already"};
    m_tokens.learn(m_binding, inner.instance, inner.stamp, nowUs);
    // The new instance was bound at nowUs - inner.stamp at the latest, by our clock (the answer
    // was made before it arrived), give or take the clocks' rates.
    const std::int64_t boundBy = nowUs - inner.stamp + inner.stamp / kRateDivisor + kBindMarginUs;
    if (m_firstRunnable >= 0 && boundBy >= m_firstRunnable)
        return {Outcome::Restarted, ""};
    if (m_resends >= kMaxResends)
        return {Outcome::Ignored, "a new instance again: no more resends"};
    ++m_resends;
    m_instance = inner.instance;
    // The estimate at the first send: freshness counts from when the request was issued.
    m_stamp = inner.stamp - (nowUs - m_first);
    return {Outcome::SendAgain, ""};
}

} // namespace vaduv::sealed
