// SPDX-License-Identifier: MIT
// Lines to a standard stream that never make their writer wait. A line the stream cannot take
// at once is dropped and counted; once the stream takes lines again, a note says how many were
// lost ("vaduv: 12 debug lines dropped") before the next line. A line is written whole or not
// at all: should the stream take only its head (a terminal can), the tail goes out first on
// the next call and newer lines are dropped until it has.
#ifndef VADUV_OUTPUT_LINE_SINK_H
#define VADUV_OUTPUT_LINE_SINK_H

#include "stream.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vaduv::output {

class LineSink {
public:
    // what names one line in the note, e.g. "debug line" (an "s" is added for several).
    LineSink(Stream stream, const char *what) : m_stream(stream), m_what(what) {}
    LineSink(const LineSink &) = delete;
    LineSink &operator=(const LineSink &) = delete;

    // The longest line kept whole; a longer one is cut to this (its end stays a newline).
    static constexpr std::size_t kMaxLine = 1024;

    // Any thread. line ends with '\n'. True when the stream took it (or its head, the tail
    // pending); false when it was dropped and counted.
    bool write(std::string_view line);

    // Counts lines dropped elsewhere (say, a full queue), reported in the same note.
    void countDropped(std::uint64_t lines);

    // Writes the note now if lines were dropped and the stream takes it; true when nothing is
    // left to report.
    bool flushNote();

    // Lines dropped so far, reported or not.
    std::uint64_t dropped() const { return m_droppedTotal.load(std::memory_order_relaxed); }

    // In a forked child: the parent's other threads are gone, so their hold on the sink is too.
    void afterFork() { m_busy.clear(); }

private:
    class Hold;
    // The pending tail and the note, under the hold. False when the stream is not free yet.
    bool finishTail();
    bool writeNote();
    // Writes text now; what the stream did not take becomes the tail.
    enum class Put { Whole, Started, Refused };
    Put put(std::string_view text);

    // A spin flag rather than a mutex: a forked child can clear it, and nothing is held over
    // more than a write that does not wait.
    std::atomic_flag m_busy;
    const Stream m_stream;
    const char *const m_what;
    std::uint64_t m_unreported = 0; // dropped since the last note
    std::atomic<std::uint64_t> m_droppedTotal{0};
    std::array<char, kMaxLine> m_tail{};
    std::size_t m_tailSize = 0;
};

} // namespace vaduv::output

#endif // VADUV_OUTPUT_LINE_SINK_H
