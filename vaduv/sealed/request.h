// SPDX-License-Identifier: MIT
// A sender's side of one sealed request or ping: which instance and stamp its copies carry,
// and what an answer means.
//
// Every copy (the first and each retransmission) carries the same instance and stamp and is
// sealed afresh (a new nonce). With no token for the destination the instance is 0, which no
// listener runs: it answers "instance" with its id and clock, and the request goes again at
// once under that token. An "instance" answer naming another instance than the one the
// copies carried means the listener was bound anew (a restart, Disable and Enable) while we
// held an old token. The request is sent again under the new token only when the new
// instance provably was bound before our first copy that any instance could run left, so
// that copy cannot have reached the old one; otherwise it fails with VADUV_ERR_RESTARTED,
// since the old instance may have run it. Answers count only from the address asked, under
// the key that sealed the request, naming our sender id and sequence and, for a pong or ack,
// the instance the copies carried.
#ifndef VADUV_SEALED_REQUEST_H
#define VADUV_SEALED_REQUEST_H

#include "../platform.h"
#include "../protocol.h"
#include "link.h"
#include "tokens.h"

#include <cstdint>
#include <span>

namespace vaduv::sealed {

class SealedRequest {
public:
    static constexpr int kMaxResends = 2; // new tokens taken during one request
    // An instance's bind time as we estimate it is late by the answer's transit; what remains
    // to allow for is the two clocks' rates (at most 1 in 2,000 apart) and their resolution.
    static constexpr std::int64_t kRateDivisor = 2000;
    static constexpr std::int64_t kBindMarginUs = 10;
    static constexpr std::int64_t kMaxClockUs = std::int64_t(1) << 56; // about 2,000 years

    // to: where the copies go; firstUs: our bootTimeUs when the request was first sent.
    SealedRequest(const Keys &keys, TokenCache &tokens, const platform::Address &to,
                  std::int64_t firstUs);

    // Seals the copy to send at nowUs into out; its size, or 0 when it does not fit.
    std::size_t sealCopy(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                         std::int64_t nowUs);

    enum class Outcome {
        Ignored,   // not an answer to this request (why says what it was)
        Answered,  // the pong or ack
        SendAgain, // a new token was taken: send a copy at once
        Restarted, // the listener was bound anew while a copy may have reached the old one
    };
    struct Result {
        Outcome outcome = Outcome::Ignored;
        const char *why = "";
    };

    // An answer that came from got.from; request is the header our copies carry.
    Result take(const platform::Received &got, std::span<const std::uint8_t> datagram,
                const proto::Header &request, std::span<std::uint8_t> buffer,
                std::int64_t nowUs);

    std::uint64_t instance() const { return m_instance; }
    std::int64_t stamp() const { return m_stamp; }

private:
    const Keys &m_keys;
    TokenCache &m_tokens;
    platform::Address m_to;
    Binding m_binding;
    std::int64_t m_first;
    std::uint64_t m_instance = 0;
    std::int64_t m_stamp = 0;
    std::int64_t m_firstRunnable = -1; // our time when the first copy with an instance left
    int m_resends = 0;
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_REQUEST_H
