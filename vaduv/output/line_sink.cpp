// SPDX-License-Identifier: MIT
#include "line_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace vaduv::output {

// Acquire on entry and release on exit make the plain members one holder wrote visible to the
// next. It is not reentrant: a thread that takes it twice spins forever.
class LineSink::Hold {
public:
    explicit Hold(std::atomic_flag &flag) : m_flag(flag)
    {
        while (m_flag.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~Hold() { m_flag.clear(std::memory_order_release); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    std::atomic_flag &m_flag;
};

// Needs the hold and no pending tail, since a partial write overwrites m_tail. A 100-byte line of
// which 60 bytes go out returns Started with 40 bytes kept.
LineSink::Put LineSink::put(std::string_view text)
{
    std::string error; // allocated only when the stream fails
    std::size_t done = 0;
    while (done < text.size()) {
        const long n = writeNow(m_stream, text.data() + done, text.size() - done, error);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    if (done == text.size())
        return Put::Whole;
    if (done == 0)
        return Put::Refused;
    const std::size_t rest = std::min(text.size() - done, m_tail.size());
    std::memcpy(m_tail.data(), text.data() + done, rest);
    m_tailSize = rest;
    return Put::Started;
}

bool LineSink::finishTail()
{
    if (m_tailSize == 0)
        return true;
    std::array<char, kMaxLine> tail = m_tail;
    const std::size_t size = std::exchange(m_tailSize, 0);
    return put({tail.data(), size}) == Put::Whole;
}

bool LineSink::writeNote()
{
    if (m_unreported == 0)
        return true;
    char note[96];
    const int n = std::snprintf(note, sizeof note, "vaduv: %llu %s%s dropped\n",
                                static_cast<unsigned long long>(m_unreported), m_what,
                                m_unreported == 1 ? "" : "s");
    if (n <= 0)
        return true;
    // snprintf returns the length it wanted, so the size is capped at the 95 characters the buffer
    // can hold.
    const Put result = put({note, std::min(std::size_t(n), sizeof note - 1)});
    if (result == Put::Refused)
        return false;
    m_unreported = 0; // said, or its head said and its tail pending
    // After a partial note this is false, so write() does not put its line in the middle; that
    // line is counted for the next note.
    return result == Put::Whole;
}

bool LineSink::write(std::string_view line)
{
    // Recurses before taking the hold, since taking it twice would hang; 1500 bytes become 1023
    // plus the newline, which pass this test.
    if (line.size() > kMaxLine) {
        // Cut, but still one line: the last byte kept is its newline.
        std::array<char, kMaxLine> cut;
        std::memcpy(cut.data(), line.data(), kMaxLine - 1);
        cut[kMaxLine - 1] = '\n';
        return write({cut.data(), cut.size()});
    }
    Hold hold(m_busy);
    if (finishTail() && writeNote() && put(line) != Put::Refused)
        return true;
    // m_unreported is guarded by the hold; the total is atomic because dropped() reads it without
    // one.
    ++m_unreported;
    m_droppedTotal.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void LineSink::countDropped(std::uint64_t lines)
{
    Hold hold(m_busy);
    m_unreported += lines;
    m_droppedTotal.fetch_add(lines, std::memory_order_relaxed);
}

bool LineSink::flushNote()
{
    Hold hold(m_busy);
    return finishTail() && writeNote() && m_tailSize == 0;
}

} // namespace vaduv::output
