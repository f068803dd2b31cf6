// SPDX-License-Identifier: MIT
#include "batch_dispatch.h"

#include <algorithm>

namespace vaduv::cli {

bool Dispatcher::add(Job &job)
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [this] { return m_stopped || m_held < m_maxHeld; });
    if (m_stopped)
        return false;
    // Counted until done(), not until take(), so running jobs also use up the bound.
    ++m_held;
    Lane &lane = m_lanes[job.destination];
    // A destination sits in m_ready at most once: a lane that is running or already has jobs
    // waiting is queued again by done(), so two workers can't run the same destination together.
    if (!lane.running && lane.waiting.empty()) {
        m_ready.push_back(job.destination);
        m_work.notify_one();
    }
    lane.waiting.push_back(std::move(job));
    return true;
}

bool Dispatcher::wantsWorker()
{
    std::lock_guard lock(m_mutex);
    return m_ready.size() > m_idle;
}

std::optional<Job> Dispatcher::take()
{
    std::unique_lock lock(m_mutex);
    ++m_idle;
    m_work.wait(lock, [this] {
        return m_stopped || !m_ready.empty() || (m_closed && m_held == 0);
    });
    --m_idle;
    // Woken without a stop and with nothing ready means closed with no job held.
    if (m_stopped || m_ready.empty())
        return std::nullopt;
    Lane &lane = m_lanes[m_ready.front()];
    m_ready.pop_front();
    lane.running = true;
    Job job = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    return job;
}

void Dispatcher::done(const std::string &destination)
{
    std::lock_guard lock(m_mutex);
    --m_held;
    m_room.notify_one();
    const auto it = m_lanes.find(destination);
    if (it == m_lanes.end())
        return;
    it->second.running = false;
    // Erasing an empty lane keeps the map to destinations that still have jobs. After a stop, a
    // lane with jobs left stays for takeWaiting().
    if (it->second.waiting.empty()) {
        m_lanes.erase(it);
        if (m_closed && m_held == 0)
            m_work.notify_all(); // the idle workers may go
    } else if (!m_stopped) {
        m_ready.push_back(destination);
        m_work.notify_one();
    }
}

void Dispatcher::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_work.notify_all();
}

void Dispatcher::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_room.notify_all();
    m_work.notify_all();
}

std::vector<Job> Dispatcher::takeWaiting()
{
    std::lock_guard lock(m_mutex);
    std::vector<Job> jobs;
    for (auto &[destination, lane] : m_lanes) {
        for (Job &job : lane.waiting)
            jobs.push_back(std::move(job));
        // Only the jobs that never started leave the count; done() still subtracts each running
        // one.
        m_held -= lane.waiting.size();
        lane.waiting.clear();
    }
    m_ready.clear();
    // The map yields lanes in no useful order, so input order is restored from the line numbers.
    std::sort(jobs.begin(), jobs.end(), [](const Job &a, const Job &b) { return a.line < b.line; });
    return jobs;
}

} // namespace vaduv::cli
