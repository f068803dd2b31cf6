// SPDX-License-Identifier: MIT
#include "batch_output.h"

#include "system.h"

namespace vaduv::cli {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AnswerWriter::AnswerWriter() : m_progress(Clock::now()), m_thread([this] { run(); }) {}

AnswerWriter::~AnswerWriter()
{
    stopping();
    finish();
}

void AnswerWriter::push(std::string line)
{
    line += '\n';
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_stopping || m_lines.size() < kMaxQueued; });
    if (m_gaveUp) {
        m_lost = true;
        return;
    }
    const bool wasEmpty = m_lines.empty();
    m_lines.push_back(std::move(line));
    lock.unlock();
    if (wasEmpty)
        m_changed.notify_all();
}

void AnswerWriter::stopping()
{
    std::lock_guard lock(m_mutex);
    if (!m_stopping)
        m_progress = Clock::now(); // the stall is counted from the stop on
    m_stopping = true;
    m_changed.notify_all();
}

bool AnswerWriter::finish()
{
    if (!m_thread.joinable())
        return !m_lost && m_failed.empty();
    std::unique_lock lock(m_mutex);
    m_finishing = true;
    m_changed.notify_all();
    while (!m_changed.wait_for(lock, 100ms, [this] { return m_done; })) {
        if (m_stopping && Clock::now() - m_progress > kStallLimit) {
            m_gaveUp = true;
            // An interrupt sent just before the writer enters its write is lost: send until
            // it ends.
            while (!m_changed.wait_for(lock, 20ms, [this] { return m_done; }))
                sys::interruptWriter(m_thread);
        }
    }
    lock.unlock();
    m_thread.join();
    return !m_lost && m_failed.empty();
}

std::string AnswerWriter::failed()
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

void AnswerWriter::run()
{
    sys::writerStarted();
    std::unique_lock lock(m_mutex);
    std::string data;
    for (;;) {
        m_changed.wait(lock, [this] { return m_finishing || !m_lines.empty(); });
        if (m_lines.empty())
            break; // finishing, all written
        // Everything queued in one write: one system call for many answers.
        data.clear();
        while (!m_lines.empty()) {
            data += m_lines.front();
            m_lines.pop_front();
        }
        lock.unlock();
        m_changed.notify_all(); // room for push
        const bool written = writeAll(data);
        lock.lock();
        if (!written) {
            m_lost = true;
            m_gaveUp = true;
            m_lines.clear();
            if (!m_failed.empty() && !m_stopping) {
                m_stopping = true;
                sys::StopRequests::raise(); // a failed output ends the batch like a stop
            }
            break;
        }
    }
    m_done = true;
    m_changed.notify_all();
}

// True once written; false when given up while stopping, or when the output failed
// (m_failed says why).
bool AnswerWriter::writeAll(const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        std::string error;
        const long n = sys::writeOutput(data.data() + done, data.size() - done, error);
        std::lock_guard lock(m_mutex);
        if (n > 0) {
            done += std::size_t(n);
            m_progress = Clock::now();
        } else if (n < 0) {
            m_failed = error;
            return false;
        } else if (m_gaveUp) {
            return false;
        }
    }
    return true;
}

} // namespace vaduv::cli
