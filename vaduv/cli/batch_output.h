// SPDX-License-Identifier: MIT
// `vaduv batch`'s answers on standard output, written by a thread of their own as they come.
// Every answer is written: a reader that lags holds the batch back (push waits while the queue
// is full) rather than losing lines or filling memory. Once stopping, push no longer waits and
// an output that takes nothing for a second is given up, so that a stop always ends the run.
#ifndef VADUV_CLI_BATCH_OUTPUT_H
#define VADUV_CLI_BATCH_OUTPUT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vaduv::cli {

class AnswerWriter {
public:
    // Needs the process's stop requests (sys::StopRequests) in place: a failed output raises one.
    AnswerWriter();
    ~AnswerWriter();
    AnswerWriter(const AnswerWriter &) = delete;
    AnswerWriter &operator=(const AnswerWriter &) = delete;

    // One line, without its newline.
    void push(std::string line);
    // Any thread: push stops waiting for room, and finish() may give up a stalled output.
    void stopping();
    // Waits until every line pushed is written (or given up, once stopping) and ends the
    // thread. True when everything was written.
    bool finish();
    // Why the output failed; empty when it did not.
    std::string failed();

private:
    static constexpr std::size_t kMaxQueued = 1024;
    static constexpr std::chrono::seconds kStallLimit{1};

    void run();
    bool writeAll(const std::string &data);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    std::chrono::steady_clock::time_point m_progress; // the output last took bytes
    bool m_stopping = false;
    bool m_finishing = false;
    bool m_gaveUp = false; // nothing more is written; pushed lines are dropped
    bool m_lost = false;   // a line was dropped
    bool m_done = false;
    std::string m_failed;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace vaduv::cli

#endif // VADUV_CLI_BATCH_OUTPUT_H
