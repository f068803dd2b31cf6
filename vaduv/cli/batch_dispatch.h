// SPDX-License-Identifier: MIT
// Which of `vaduv batch`'s jobs may run next: one at a time per destination, in input order
// (a stop never overtakes its start), destinations in the order they became ready; and a
// bound on the jobs held at once, so that reading waits instead of filling memory.
#ifndef VADUV_CLI_BATCH_DISPATCH_H
#define VADUV_CLI_BATCH_DISPATCH_H

#include "batch_line.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaduv::cli {

class Dispatcher {
public:
    explicit Dispatcher(std::size_t maxHeld) : m_maxHeld(maxHeld) {}
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    // Holds the job until it has run, waiting while maxHeld jobs are held (waiting or
    // running). False, with the job left in the caller's hands, once stopped.
    bool add(Job &job);
    // Whether more jobs could start now than workers wait for one.
    bool wantsWorker();

    // The next job to run, waiting for one; nullopt once closed with nothing left, or stopped.
    // The caller runs it, then calls done().
    std::optional<Job> take();
    void done(const std::string &destination);

    // No more jobs come: take() returns nullopt once every job has run.
    void close();
    // Any thread: no job starts from now on, and add() refuses.
    void stop();
    // After stop(): the jobs that never started, in input order.
    std::vector<Job> takeWaiting();

private:
    struct Lane {
        std::deque<Job> waiting;
        bool running = false;
    };

    const std::size_t m_maxHeld;
    std::mutex m_mutex;
    std::condition_variable m_room;
    std::condition_variable m_work;
    std::unordered_map<std::string, Lane> m_lanes;
    std::deque<std::string> m_ready; // lanes with a job waiting and none running
    std::size_t m_held = 0;
    std::size_t m_idle = 0; // workers waiting in take()
    bool m_closed = false;
    bool m_stopped = false;
};

} // namespace vaduv::cli

#endif // VADUV_CLI_BATCH_DISPATCH_H
