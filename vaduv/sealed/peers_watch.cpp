// SPDX-License-Identifier: MIT
#include "peers_watch.h"

#include "../debug.h"
#include "../platform_texts.h"

#include <new>
#include <vector>

namespace vaduv::peerswatch {

PeersWatch::PeersWatch(std::string path, identity::Identity own,
                       std::optional<seal::KeyBytes> deploymentKey, Clock::duration interval)
    : m_path(std::move(path)), m_own(std::move(own)),
      m_deploymentKey(deploymentKey ? std::optional(secret::Bytes<seal::kKeySize>{*deploymentKey})
                                    : std::nullopt),
      m_interval(interval), m_nextLook(Clock::time_point::min().time_since_epoch().count())
{
    if (deploymentKey)
        secret::wipe(deploymentKey->data(), deploymentKey->size());
}

PeersWatch::~PeersWatch() = default;

std::shared_ptr<const peerkeys::KeyedTable> PeersWatch::get(Clock::time_point now)
{
    if (now.time_since_epoch().count() >= m_nextLook.load(std::memory_order_acquire)) {
        std::unique_lock looking(m_looking, std::try_to_lock);
        if (looking.owns_lock() && now.time_since_epoch().count() >= m_nextLook.load())
            look(now);
    }
    std::lock_guard lock(m_mutex);
    return m_table;
}

void PeersWatch::afterFork()
{
    ::new (&m_looking) std::mutex;
    ::new (&m_mutex) std::mutex;
}

peers::Problem PeersWatch::problem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

void PeersWatch::look(Clock::time_point now)
{
    m_nextLook.store((now + m_interval).time_since_epoch().count(), std::memory_order_release);

    // Most files fit the small buffer; only a larger one costs the large one.
    std::vector<char> buffer(kUsualFileSize);
    std::size_t size = 0;
    std::optional<peers::Problem> problem;
    platform::FileStatus status = platform::readPrivateFile(m_path.c_str(), buffer, size);
    if (status == platform::FileStatus::TooLarge) {
        buffer.assign(kMaxFileSize, 0);
        status = platform::readPrivateFile(m_path.c_str(), buffer, size);
    }
    switch (status) {
    case platform::FileStatus::Ok: break;
    case platform::FileStatus::Missing: problem = peers::Problem{0, "missing or unreadable"}; break;
    case platform::FileStatus::NotPrivate:
    case platform::FileStatus::NotOwned:
    case platform::FileStatus::UnsafeDirectory:
        problem = peers::Problem{0, platform::refusalReason(status, m_path.c_str())};
        break;
    case platform::FileStatus::TooLarge: problem = peers::Problem{0, "larger than 1 MiB"}; break;
    }

    std::shared_ptr<const peerkeys::KeyedTable> previous;
    {
        std::lock_guard lock(m_mutex);
        if (!problem && m_text && std::string_view(buffer.data(), size) == *m_text)
            return; // unchanged since it was taken
        previous = m_table;
    }

    std::shared_ptr<const peerkeys::KeyedTable> built;
    if (!problem) {
        auto parsed = peers::parse(std::string_view(buffer.data(), size));
        if (!parsed.table) {
            problem = parsed.problem;
        } else {
            auto b = peerkeys::build(std::move(*parsed.table), m_own,
                                     m_deploymentKey ? &m_deploymentKey->b : nullptr, previous.get());
            if (b.keyed)
                built = std::move(b.keyed);
            else
                problem = b.problem;
        }
    }

    bool report = false, kept = false;
    {
        std::lock_guard lock(m_mutex);
        if (built) {
            m_table = std::move(built);
            m_text.emplace(buffer.data(), size);
            m_problem = {};
        } else {
            report = m_problem.text() != problem->text();
            m_problem = *problem;
            m_text.reset(); // the last good text again is taken again
            kept = bool(m_table);
        }
    }
    previous.reset(); // the old table's keys are wiped here, unless a caller still holds it
    if (report && debugEnabled())
        debugLine("peers file %s: %s; %s", m_path.c_str(), problem->text().c_str(),
                  kept ? "keeping the last good one" : "nothing is sent or taken until it is fixed");
}

} // namespace vaduv::peerswatch
