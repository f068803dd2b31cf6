// SPDX-License-Identifier: MIT
// Handlers only queue their line; one writer thread owns stdout. A reader that stops reading
// then blocks the writer alone, and a stop signal still ends the program: the handlers are
// released, the library stops, and a write that cannot finish is interrupted.
#include "listen.h"

#include "failure.h"
#include "text.h"

#include <vaduv/defines.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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

// Wakes the writer out of a blocked write(); its handler does nothing.
constexpr int kInterruptSignal = SIGUSR1;

class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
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
            // A signal sent just before the writer enters write() is lost: send until it ends.
            while (!m_changed.wait_for(lock, 20ms, [this] { return m_done; }))
                pthread_kill(m_thread.native_handle(), kInterruptSignal);
        }
        lock.unlock();
        m_thread.join();
    }

    // The errno of a failed write, 0 when the output never failed.
    int failed()
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

private:
    static constexpr std::size_t kMaxQueued = 1024;

    void run()
    {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, kInterruptSignal);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            if (m_lines.empty())
                break; // stopping, all written
            std::string line = std::move(m_lines.front());
            m_lines.pop_front();
            m_changed.notify_all();
            lock.unlock();
            const int error = writeAll(line);
            lock.lock();
            if (error != 0) {
                // A failed output (not a stop) ends the program too, through its stop signal.
                if (error > 0 && !m_stopping) {
                    m_failed = error;
                    m_stopping = true;
                    ::kill(::getpid(), SIGTERM);
                }
                break;
            }
        }
        m_done = true;
        m_changed.notify_all();
    }

    // 0 once written, -1 when interrupted while stopping, else the errno of the failure.
    int writeAll(const std::string &line)
    {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno == EINTR) {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return -1;
            } else {
                return n < 0 ? errno : EIO;
            }
        }
        return 0;
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_stopping = false;
    bool m_done = false;
    int m_failed = 0;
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
    gmtime_r(&seconds, &utc);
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

void ignoreSignal(int) {}

} // namespace

int listen(std::uint16_t port, Format format)
{
    // Blocked before any thread starts, so every thread inherits the mask: only sigwait below
    // sees the stop signals, and only the writer (which unblocks it) the interrupt.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, kInterruptSignal})
        sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreSignal; // no SA_RESTART: a blocked write returns EINTR
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);

    g_format = format;
    LineWriter writer(STDOUT_FILENO);
    g_writer = &writer;
    vaduv_SetCallback(onCommand, onStatus);
    if (vaduv_Enable(port) == -1) {
        const int status = libraryFailure("cannot listen on UDP port " + std::to_string(port));
        g_writer = nullptr;
        return status;
    }
    std::fprintf(stderr, "listening on port %u\n", unsigned(port));

    sigset_t stopSignals = blocked;
    sigdelset(&stopSignals, kInterruptSignal);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    writer.stop(); // releases a handler waiting for room, so that disabling cannot hang
    vaduv_Disable();
    g_writer = nullptr;
    if (const int error = writer.failed()) {
        std::fprintf(stderr, "vaduv: cannot write the output: %s\n", std::strerror(error));
        return kExitNoAnswer;
    }
    return 0;
}

} // namespace vaduv::cli
