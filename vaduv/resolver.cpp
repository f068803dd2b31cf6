// SPDX-License-Identifier: MIT
#include "resolver.h"

#include "debug.h"
#include "hosts_file.h"
#include "per_process.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vaduv {
namespace {

std::atomic<SystemLookUp> g_systemLookUp{nullptr};

// The hosts file tests name instead of the system's (empty: the system's).
std::mutex g_hostsMutex;
std::string g_hostsFile;

std::string hostsFile()
{
    {
        std::lock_guard lock(g_hostsMutex);
        if (!g_hostsFile.empty())
            return g_hostsFile;
    }
    return platform::hostsFilePath();
}

// RFC 6761: "localhost" and every name under it are loopback, whatever a resolver says.
bool isLocalhost(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    constexpr std::string_view kLocal = "localhost";
    return name == kLocal
        || (name.size() > kLocal.size() + 1 && name.ends_with(kLocal)
            && name[name.size() - kLocal.size() - 1] == '.');
}

struct Job {
    std::string name;
    std::vector<platform::Address> result;
    bool done = false;
    int waiters = 0;
};

class Resolver {
public:
    LookUp lookUp(const std::string &name, std::chrono::steady_clock::time_point deadline,
                  std::vector<platform::Address> &found)
    {
        std::unique_lock lock(m_mutex);
        std::shared_ptr<Job> job = pending(name);
        if (!job) {
            if (m_queue.size() >= kQueuedNames)
                return LookUp::TimedOut; // the resolver is far behind: do not pile up more
            job = std::make_shared<Job>();
            job->name = name;
            m_queue.push_back(job);
            m_pending.push_back(job);
            // Every worker is inside the system resolver, or fewer than the jobs waiting.
            if (m_threads < kLookUpThreads && std::size_t(m_threads - m_busy) < m_queue.size())
                startWorker();
        }
        ++job->waiters;
        const bool done = m_done.wait_until(lock, deadline, [&] { return job->done; });
        --job->waiters;
        if (!done)
            return LookUp::TimedOut;
        found = job->result;
        return found.empty() ? LookUp::NotFound : LookUp::Found;
    }

    int threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::shared_ptr<Job> pending(const std::string &name)
    {
        for (const auto &j : m_pending)
            if (j->name == name)
                return j;
        return nullptr;
    }

    // With the mutex held. A worker that cannot be started leaves the job queued: an
    // existing worker takes it, or its callers time out.
    void startWorker()
    {
        try {
            std::thread(&Resolver::work, this).detach();
            ++m_threads;
        } catch (...) {
        }
    }

    // Detached: a caller never waits for the system resolver longer than its deadline, and a
    // process may exit while a look-up still hangs. The Resolver is never destroyed.
    void work()
    {
        std::unique_lock lock(m_mutex);
        while (!m_queue.empty()) {
            std::shared_ptr<Job> job = m_queue.front();
            m_queue.pop_front();
            if (job->waiters > 0) { // else everyone gave up on it: skip the resolver
                ++m_busy;
                lock.unlock();
                const SystemLookUp f = g_systemLookUp.load();
                std::vector<platform::Address> result;
                try {
                    result = f ? f(job->name.c_str(), 0) : platform::lookUp(job->name.c_str(), 0);
                } catch (...) { // out of memory: counts as not resolved
                }
                lock.lock();
                --m_busy;
                job->result = std::move(result);
            }
            job->done = true;
            std::erase(m_pending, job);
            m_done.notify_all();
        }
        --m_threads;
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::shared_ptr<Job>> m_queue;     // not started yet
    std::vector<std::shared_ptr<Job>> m_pending;  // queued or running, by name
    int m_threads = 0;
    int m_busy = 0; // workers inside the system resolver
};

} // namespace

LookUp lookUpUntil(const std::string &name, std::uint16_t port,
                   std::chrono::steady_clock::time_point deadline,
                   std::vector<platform::Address> &found)
{
    found.clear();
    if (isLocalhost(name)) {
        found.push_back(platform::fromV4({127, 0, 0, 1}, port));
        return LookUp::Found;
    }
    // Before the shared workers, which names that hang in the resolver may all hold.
    for (platform::Address &a : lookUpHostsFile(hostsFile(), name)) {
        if (a.isV4() || platform::reachesIPv6()) {
            a.port = port;
            found.push_back(a);
        }
    }
    if (!found.empty())
        return LookUp::Found;
    const LookUp r = PerProcess<Resolver>::get().lookUp(name, deadline, found);
    for (auto &a : found)
        a.port = port;
    if (r == LookUp::TimedOut && debugEnabled())
        debugLine("name %s did not resolve before the give-up time", name.c_str());
    return r;
}

void setSystemLookUp(SystemLookUp f)
{
    g_systemLookUp.store(f);
}

void setHostsFile(const char *path)
{
    std::lock_guard lock(g_hostsMutex);
    g_hostsFile = path ? path : "";
}

int lookUpThreads()
{
    return PerProcess<Resolver>::get().threads();
}

} // namespace vaduv
