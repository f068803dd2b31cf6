// SPDX-License-Identifier: MIT
// Where `listen` prints, without ever making the library's receiver wait for a reader.
//
// Standard output that cannot block (a regular file, the null device: checked once at start)
// is written at once by the thread that handed over the line. Anything else (a pipe, a
// terminal, a socket) gets a queue that one writer thread drains, all of it in one write; the
// writer is woken only when it is idle, and then waits up to kLinger for more lines before it
// writes (a line reaches a pipe at most about a millisecond late). A reader more than kMaxQueued bytes behind loses
// lines: a line that does not fit is dropped and counted, and once the output moves again
// stderr says "vaduv: N output lines dropped". Lines still queued when the program stops are
// written for a moment, then dropped and counted the same way.
#ifndef VADUV_CLI_LINE_OUTPUT_H
#define VADUV_CLI_LINE_OUTPUT_H

#include <vaduv/output/line_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vaduv::cli {

class LineOutput {
public:
    static constexpr std::size_t kMaxQueued = 1 << 20;
    static constexpr std::chrono::microseconds kLinger{1000};
    static constexpr std::size_t kBatch = 64 << 10; // written at once without lingering further

    LineOutput();
    ~LineOutput() { stop(); }
    LineOutput(const LineOutput &) = delete;
    LineOutput &operator=(const LineOutput &) = delete;

    // Any thread; never waits for the reader. line ends with '\n'.
    void write(std::string_view line);

    // Gives the writer a moment to finish the queue, then interrupts it until it gives up;
    // drops (and counts) what is left, and says on stderr how many lines were dropped.
    void stop();

    // Why the output failed, empty when it never did. A failure also asks the program to stop.
    std::string failed();

    // Lines dropped so far.
    std::uint64_t dropped() const { return m_notes.dropped(); }

private:
    void run();
    void fail(std::string error); // under m_mutex
    bool writeAll(std::string_view data, std::string &error);

    const bool m_direct; // standard output cannot block: no queue, no thread
    output::LineSink m_notes{output::Stream::Error, "output line"};
    std::mutex m_mutex;
    std::condition_variable m_work;     // the writer waits here for lines or a stop
    std::condition_variable m_finished; // stop() waits here for the writer
    std::string m_queue;                // whole lines, in order
    bool m_writerIdle = false;          // waiting on m_work: the next line must wake it
    bool m_stopping = false;
    bool m_done = false;
    std::atomic<bool> m_broken{false}; // the output failed: lines go nowhere
    std::string m_failed;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace vaduv::cli

#endif // VADUV_CLI_LINE_OUTPUT_H
