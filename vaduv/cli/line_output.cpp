// SPDX-License-Identifier: MIT
#include "line_output.h"

#include "system.h"

#include <vaduv/output/stream.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vaduv::cli {

using namespace std::chrono_literals;

LineOutput::LineOutput() : m_direct(!output::mayBlock(output::Stream::Output))
{
    if (!m_direct)
        m_thread = std::thread([this] { run(); });
}

void LineOutput::write(std::string_view line)
{
    if (m_broken.load(std::memory_order_relaxed))
        return;
    if (m_direct) {
        std::string error;
        std::size_t done = 0;
        while (done < line.size()) {
            const long n = output::writeNow(output::Stream::Output, line.data() + done,
                                            line.size() - done, error);
            if (n < 0) {
                std::lock_guard lock(m_mutex);
                fail(std::move(error));
                return;
            }
            done += std::size_t(n);
        }
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        if (m_queue.size() + line.size() > kMaxQueued) {
            m_notes.countDropped(1);
            return;
        }
        m_queue.append(line);
        wake = std::exchange(m_writerIdle, false);
    }
    // After unlocking: the writer wakes into a free lock.
    if (wake)
        m_work.notify_one();
}

void LineOutput::fail(std::string error)
{
    if (!m_failed.empty() || m_stopping)
        return;
    m_failed = std::move(error);
    m_broken = true;
    sys::StopRequests::raise(); // a failed output ends the program, like a stop request
}

void LineOutput::stop()
{
    if (m_thread.joinable()) {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_work.notify_one();
        if (!m_finished.wait_for(lock, 300ms, [this] { return m_done; })) {
            // An interrupt sent just before the writer enters its write is lost: send until
            // it ends.
            while (!m_finished.wait_for(lock, 20ms, [this] { return m_done; }))
                sys::interruptWriter(m_thread);
        }
        const auto left = std::count(m_queue.begin(), m_queue.end(), '\n');
        m_queue.clear();
        lock.unlock();
        m_thread.join();
        m_notes.countDropped(std::uint64_t(left));
    }
    m_notes.flushNote();
}

std::string LineOutput::failed()
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

void LineOutput::run()
{
    sys::writerStarted();
    std::string batch; // swapped with the queue: both keep their room, so nothing is allocated
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty() && !m_stopping) {
            m_writerIdle = true;
            m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            m_writerIdle = false;
            // Woken by one line: let a few more join it, so that a steady stream costs one
            // wake-up and one write per batch instead of per line. Lines come in meanwhile
            // without waking the writer (it is not idle).
            m_work.wait_for(lock, kLinger, [this] { return m_stopping || m_queue.size() >= kBatch; });
        }
        if (m_queue.empty())
            break; // stopping, all written
        batch.swap(m_queue);
        lock.unlock();
        std::string error;
        const bool written = writeAll(batch, error);
        if (written)
            m_notes.flushNote(); // the output moves: say what was dropped while it did not
        lock.lock();
        if (!written) {
            // What was taken but not written counts as dropped, like the queue at a stop.
            m_notes.countDropped(std::uint64_t(std::count(batch.begin(), batch.end(), '\n')));
            if (!error.empty())
                fail(std::move(error));
            break;
        }
        batch.clear();
    }
    m_done = true;
    m_finished.notify_all();
}

bool LineOutput::writeAll(std::string_view data, std::string &error)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const long n = sys::writeOutput(data.data() + done, data.size() - done, error);
        if (n > 0) {
            done += std::size_t(n);
        } else if (n == 0) {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace vaduv::cli
