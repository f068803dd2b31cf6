// SPDX-License-Identifier: MIT
// Handlers only queue their line; one writer thread owns stdout. A reader that stops reading
// then blocks the writer alone, and a stop signal still ends the program: the handlers are
// released, the library stops, and a write that cannot finish is interrupted.
#include "listen.h"

#include "failure.h"
#include "system.h"
#include "text.h"

#include <vaduv/defines.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vaduv::cli {
namespace {

using namespace std::chrono_literals;

class LineWriter {
public:
    LineWriter() : m_thread([this] { run(); }) {}
    ~LineWriter() { stop(); }
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Waits while the queue is full, so a flood is held back by a slow reader instead of
    // filling memory; once stopping it returns at once and the line is dropped.
    void push(std::string line)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || m_lines.size() < kMaxQueued; });
        if (m_stopping)
            return;
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }

    // Lets the writer finish the queue for a moment, then interrupts it until it gives up.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, 300ms, [this] { return m_done; })) {
            // An interrupt sent just before the writer enters the write is lost: send until
            // it ends.
            while (!m_changed.wait_for(lock, 20ms, [this] { return m_done; }))
                sys::interruptWriter(m_thread);
        }
        lock.unlock();
        m_thread.join();
    }

    // Why the output failed, empty when it never did.
    std::string failed()
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

private:
    static constexpr std::size_t kMaxQueued = 1024;

    void run()
    {
        sys::writerStarted();
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            if (m_lines.empty())
                break; // stopping, all written
            std::string line = std::move(m_lines.front());
            m_lines.pop_front();
            m_changed.notify_all();
            lock.unlock();
            std::string error;
            const bool written = writeAll(line, error);
            lock.lock();
            if (!written) {
                // A failed output (not a stop) ends the program too, like a stop request.
                if (!error.empty() && !m_stopping) {
                    m_failed = error;
                    m_stopping = true;
                    sys::StopRequests::raise();
                }
                break;
            }
        }
        m_done = true;
        m_changed.notify_all();
    }

    // True once written; false when interrupted while stopping (error stays empty), or when
    // the output failed (error says why).
    bool writeAll(const std::string &line, std::string &error)
    {
        std::size_t done = 0;
        while (done < line.size()) {
            const long n = sys::writeOutput(line.data() + done, line.size() - done, error);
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

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_stopping = false;
    bool m_done = false;
    std::string m_failed;
    std::thread m_thread; // last: starts once the members above exist
};

// Handlers get no context value: the running listen's writer and format.
std::atomic<LineWriter *> g_writer{nullptr};
Format g_format = Format::Text;

// UTC with microseconds, e.g. 2024-05-01T12:00:00.123456Z.
std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            now.time_since_epoch()).count();
    const std::time_t seconds = std::time_t(micros / 1000000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros % 1000000));
    return text;
}

void emit(std::string line)
{
    line += '\n';
    if (LineWriter *writer = g_writer.load())
        writer->push(std::move(line));
}

void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                          const char *extension, const char *user, const char *comment,
                          const char *dialedNumber, const char *callerId, int16_t callType)
{
    if (g_format == Format::Json) {
        emit("{\"time\":\"" + timestamp() + "\",\"command\":" + jsonString(cp1252ToUtf8(command))
             + ",\"recorder\":" + jsonString(cp1252ToUtf8(recorderId))
             + ",\"channel\":" + std::to_string(channel)
             + ",\"extension\":" + jsonString(cp1252ToUtf8(extension))
             + ",\"user\":" + jsonString(cp1252ToUtf8(user))
             + ",\"comment\":" + jsonString(cp1252ToUtf8(comment))
             + ",\"dialed\":" + jsonString(cp1252ToUtf8(dialedNumber))
             + ",\"caller\":" + jsonString(cp1252ToUtf8(callerId))
             + ",\"type\":" + std::to_string(callType) + "}");
        return;
    }
    emit(cp1252ToUtf8(command) + " recorder=" + quoted(cp1252ToUtf8(recorderId))
         + " channel=" + std::to_string(channel)
         + " extension=" + quoted(cp1252ToUtf8(extension))
         + " user=" + quoted(cp1252ToUtf8(user))
         + " comment=" + quoted(cp1252ToUtf8(comment))
         + " dialed=" + quoted(cp1252ToUtf8(dialedNumber))
         + " caller=" + quoted(cp1252ToUtf8(callerId))
         + " type=" + std::to_string(callType));
}

void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                         const char *extension, int16_t status)
{
    if (g_format == Format::Json) {
        emit("{\"time\":\"" + timestamp() + "\",\"command\":" + jsonString(cp1252ToUtf8(command))
             + ",\"recorder\":" + jsonString(cp1252ToUtf8(recorderId))
             + ",\"channel\":" + std::to_string(channel)
             + ",\"extension\":" + jsonString(cp1252ToUtf8(extension))
             + ",\"status\":" + std::to_string(status) + "}");
        return;
    }
    emit(cp1252ToUtf8(command) + " recorder=" + quoted(cp1252ToUtf8(recorderId))
         + " channel=" + std::to_string(channel)
         + " extension=" + quoted(cp1252ToUtf8(extension))
         + " status=" + std::to_string(status));
}

} // namespace

int listen(std::uint16_t port, Format format)
{
    sys::StopRequests stops; // before any thread starts

    g_format = format;
    LineWriter writer;
    g_writer = &writer;
    vaduv_SetCallback(onCommand, onStatus);
    if (vaduv_Enable(port) == -1) {
        const int status = libraryFailure("cannot listen on UDP port " + std::to_string(port));
        g_writer = nullptr;
        return status;
    }
    std::fprintf(stderr, "listening on port %u\n", unsigned(port));

    stops.wait();
    writer.stop(); // releases a handler waiting for room, so that disabling cannot hang
    vaduv_Disable();
    g_writer = nullptr;
    const std::string error = writer.failed();
    if (!error.empty()) {
        std::fprintf(stderr, "vaduv: cannot write the output: %s\n", error.c_str());
        return kExitNoAnswer;
    }
    return 0;
}

} // namespace vaduv::cli
