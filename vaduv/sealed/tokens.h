// SPDX-License-Identifier: MIT
// What a sender knows of each listener it sealed requests for: the listener instance's id and
// how its clock relates to our own (both from the newest answer). The stamp of a request is
// the estimate of that clock at the request's first send:
//
//     estimate(t) = L_answer + (t - t_receipt)
//
// where L_answer is the clock an answer carried and t_receipt our monotonic time when it
// arrived. The answer was made before it arrived, so the estimate lags the truth by the
// answer's transit and runs ahead of it only by clock-rate drift; a token not refreshed for
// kMaxAgeUs is not used (the sender asks again), which bounds that drift.
#ifndef VADUV_SEALED_TOKENS_H
#define VADUV_SEALED_TOKENS_H

#include "link.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vaduv::sealed {

class TokenCache {
public:
    static constexpr std::int64_t kMaxAgeUs = 30'000'000;
    static constexpr std::size_t kCapacity = 1024; // destinations remembered

    struct Token {
        std::uint64_t instance = 0;
        std::int64_t stamp = 0; // the listener's clock, estimated
    };

    // The token for `to` with its clock estimated at atUs (our bootTimeUs); nullopt when
    // none is known, or the newest answer is older than kMaxAgeUs.
    std::optional<Token> estimate(const Binding &to, std::int64_t atUs) const;

    // An answer from `to`: its instance, its clock listenerUs, arrived at receivedUs. An
    // answer that arrived before the one already known changes nothing.
    void learn(const Binding &to, std::uint64_t instance, std::int64_t listenerUs,
               std::int64_t receivedUs);

    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t instance = 0;
        std::int64_t offset = 0; // listener clock less ours
        std::int64_t heard = 0;  // our clock at the newest answer
    };

    mutable std::mutex m_mutex;
    std::unordered_map<Binding, Entry, BindingHash> m_entries;
};

// This process's cache; a forked child starts with an empty one.
TokenCache &tokenCache();

} // namespace vaduv::sealed

#endif // VADUV_SEALED_TOKENS_H
