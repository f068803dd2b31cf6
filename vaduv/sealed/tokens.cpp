// SPDX-License-Identifier: MIT
#include "tokens.h"

#include "../per_process.h"

namespace vaduv::sealed {

// Estimates a listener's present clock from its newest answer. learn() stores the listener's clock
// less ours, and estimate() adds that offset to the caller's time, so both must be given times of
// the same clock. An entry past kMaxAgeUs is withheld here but stays in the map until learn()
// refreshes it or needs the room.
std::optional<TokenCache::Token> TokenCache::estimate(const Binding &to, std::int64_t atUs) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(to);
    if (it == m_entries.end() || atUs - it->second.heard > kMaxAgeUs)
        return std::nullopt;
    // A listener clock of 5000 received at 2000 gives an offset of 3000; asked at 2500, the stamp
    // is 5500.
    return Token{it->second.instance, atUs + it->second.offset};
}

void TokenCache::learn(const Binding &to, std::uint64_t instance, std::int64_t listenerUs,
                       std::int64_t receivedUs)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(to);
    if (it != m_entries.end()) {
        // Answers may be learned out of order; one with an equal arrival time still replaces the
        // entry.
        if (receivedUs < it->second.heard)
            return;
        it->second = {instance, listenerUs - receivedUs, receivedUs};
        return;
    }
    if (m_entries.size() >= kCapacity) {
        // Forget what has expired; failing that, the destination heard from longest ago.
        std::erase_if(m_entries,
                      [&](const auto &e) { return receivedUs - e.second.heard > kMaxAgeUs; });
        if (m_entries.size() >= kCapacity) {
            auto oldest = m_entries.begin();
            for (auto e = m_entries.begin(); e != m_entries.end(); ++e)
                if (e->second.heard < oldest->second.heard)
                    oldest = e;
            m_entries.erase(oldest);
        }
    }
    m_entries.emplace(to, Entry{instance, listenerUs - receivedUs, receivedUs});
}

std::size_t TokenCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

TokenCache &tokenCache()
{
    return PerProcess<TokenCache>::get();
}

} // namespace vaduv::sealed
