// SPDX-License-Identifier: MIT
#include "watcher.h"

#include "peers_watch.h"
#include "../per_process.h"
#include "../platform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vaduv::peerswatch::watcher {
namespace {

// Runs one background thread that looks at each watched object when it falls due. add() queues a
// weak reference and starts the thread on first use; run() sleeps until the earliest due time, at
// most a second; shutdown() stops and joins it. m_mutex guards the list and both flags, but run()
// gives it up during a look. Only run() erases entries and add() only appends, so an index stays
// valid across that gap.
class Watcher {
public:
    ~Watcher() { shutdown(); }

    void add(std::weak_ptr<PeersWatch> w)
    {
        std::lock_guard lock(m_mutex);
        // Once stopped, no new thread may start: shutdown() might already have passed its join.
        if (m_stopped)
            return;
        m_watched.push_back({std::move(w), Clock::now() + std::chrono::seconds(1)});
        m_added = true;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_wake.notify_one();
    }

    void shutdown()
    {
        {
            // Set under the lock so run() cannot miss it between testing its predicate and
            // sleeping. The join below comes after the release, because run() needs the mutex to
            // finish.
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    struct Watched {
        std::weak_ptr<PeersWatch> watch;
        Clock::time_point due;
    };

    void run()
    {
        platform::nameThisThread("vaduv-peers");
        // Parsing a large file takes time: never at the receiver's expense.
        platform::lowerThisThreadPriority();
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            for (std::size_t i = 0; i < m_watched.size() && !m_stopped;) {
                auto w = m_watched[i].watch.lock();
                if (!w) {
                    // Erasing moves the next entry into slot i, so i is not advanced.
                    m_watched.erase(m_watched.begin() + std::ptrdiff_t(i));
                    continue;
                }
                if (m_watched[i].due <= now) {
                    lock.unlock(); // a look reads and parses a file: never under the lock
                    const Clock::time_point due = w->look(Clock::now());
                    w.reset(); // the last holder frees it here, not under the lock
                    lock.lock();
                    if (i >= m_watched.size())
                        break;
                    // Indexed afresh: add() may have reallocated the vector while the lock was
                    // released.
                    m_watched[i].due = due;
                }
                next = std::min(next, m_watched[i].due);
                ++i;
            }
            // A notify sent during a look finds nobody waiting; m_added keeps it, so the wait
            // returns at once.
            m_wake.wait_until(lock, next, [&] { return m_stopped || m_added; });
            m_added = false;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Watched> m_watched;
    std::thread m_thread;
    bool m_stopped = false;
    bool m_added = false;
};

} // namespace

void watch(std::weak_ptr<PeersWatch> w)
{
    // The exchange lets just one caller register the exit hook, even when several threads arrive
    // together.
    static std::atomic<bool> hooked{false};
    if (!hooked.exchange(true))
        platform::atProcessExit([] {
            if (Watcher *watcher = PerProcess<Watcher>::peek())
                watcher->shutdown();
        });
    PerProcess<Watcher>::get().add(std::move(w));
}

} // namespace vaduv::peerswatch::watcher
