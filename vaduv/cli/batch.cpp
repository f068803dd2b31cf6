// SPDX-License-Identifier: MIT
// The main thread reads and parses the input and hands jobs to the dispatcher; worker threads,
// started as jobs become ready up to --parallel, each run one library call at a time; one
// thread writes the answers; one waits for a stop request. A stop ends the reading, lets the
// requests already sent finish (the library call cannot be recalled, and its answer says what
// happened) and answers every request read but not sent with "not sent".
#include "batch.h"

#include "batch_dispatch.h"
#include "batch_input.h"
#include "batch_line.h"
#include "batch_output.h"
#include "failure.h"
#include "system.h"

#include <vaduv/defines.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vaduv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Jobs read and not yet finished: reading waits beyond this many, so memory stays bounded
// (each holds at most one line's texts) whatever the input's size.
constexpr std::size_t kMaxHeld = 1024;

constexpr std::string_view kNotSent = "not sent: the batch was stopped";

struct Tally {
    std::atomic<std::size_t> ok{0};
    std::atomic<std::size_t> failed{0};    // no answer, or the port or the key cannot be used
    std::atomic<std::size_t> refused{0};   // the library refused it as bad input
    std::atomic<std::size_t> malformed{0}; // the line itself
    std::atomic<std::size_t> notSent{0};

    std::size_t total() const { return ok + failed + refused + malformed + notSent; }
};

// The input cut into lines of at most kMaxLineBytes. A longer line is skipped to its end and
// reported as such, so that no line grows memory.
class LineSplitter {
public:
    // Calls onLine(text, tooLong) for each complete line in chunk.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine &&onLine)
    {
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view part = chunk.substr(0, nl);
            if (!m_tooLong && m_line.size() + part.size() <= kMaxLineBytes)
                m_line += part;
            else
                m_tooLong = true;
            if (nl == std::string_view::npos)
                return;
            onLine(std::string_view(m_line), m_tooLong);
            m_line.clear();
            m_tooLong = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line, when the input does not end with a line end.
    template <class OnLine>
    void end(OnLine &&onLine)
    {
        if (!m_line.empty() || m_tooLong)
            onLine(std::string_view(m_line), m_tooLong);
        m_line.clear();
        m_tooLong = false;
    }

private:
    std::string m_line;
    bool m_tooLong = false;
};

bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// One library call on this worker's thread; its answer line.
std::string runJob(const Job &job, Tally &tally)
{
    int16_t result = -1;
    std::string answer;
    if (std::holds_alternative<Ping>(job.request)) {
        const auto start = Clock::now();
        result = vaduv_Ping(job.target.host.c_str(), job.target.port);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (result != -1)
            answer = pingAnswer(job, result, us);
    } else if (const Call *call = std::get_if<Call>(&job.request)) {
        result = send(*job.kind, job.target, *call);
    } else {
        result = send(job.target, std::get<Status>(job.request));
    }
    if (result == -1) {
        const int error = vaduv_LastError();
        ++(exitStatusFor(error) == kExitBadInput ? tally.refused : tally.failed);
        return failedAnswer(job, error);
    }
    ++tally.ok;
    return answer.empty() ? okAnswer(job) : answer;
}

} // namespace

int batch(unsigned parallel)
{
    sys::StopRequests stops; // before any thread starts
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN); // a reader that went away is a failed output, reported
#endif
    Input input;
    AnswerWriter writer;
    Dispatcher dispatcher(kMaxHeld);
    Tally tally;
    std::atomic<bool> finished{false};
    std::atomic<bool> stopped{false};
    std::thread watcher([&] {
        stops.wait();
        if (finished)
            return;
        stopped = true;
        input.stop();
        dispatcher.stop();
        writer.stopping();
    });

    std::vector<std::thread> workers;
    const auto work = [&] {
        while (std::optional<Job> job = dispatcher.take()) {
            writer.push(runJob(*job, tally));
            dispatcher.done(job->destination);
        }
    };
    std::string threadError;
    std::size_t lineNumber = 0;
    const auto onLine = [&](std::string_view text, bool tooLong) {
        ++lineNumber;
        if (!tooLong && blank(text))
            return;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        std::variant<Job, Malformed> parsed = Malformed{
            {}, "longer than " + std::to_string(kMaxLineBytes) + " bytes"};
        if (!tooLong)
            parsed = parseRequest(text, lineNumber);
        if (const Malformed *malformed = std::get_if<Malformed>(&parsed)) {
            ++tally.malformed;
            writer.push(malformedAnswer(lineNumber, *malformed));
            return;
        }
        Job &job = std::get<Job>(parsed);
        if (!dispatcher.add(job)) {
            ++tally.notSent;
            writer.push(notSentAnswer(job, kNotSent));
            return;
        }
        if (workers.size() < parallel && dispatcher.wantsWorker()) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error &e) {
                // With one worker the batch goes on, more slowly; with none it cannot.
                if (workers.empty() && threadError.empty()) {
                    threadError = e.what();
                    sys::StopRequests::raise();
                }
            }
        }
    };

    LineSplitter lines;
    std::string readError;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const long n = input.read(buffer.data(), buffer.size(), readError);
        if (n < 0)
            break;
        if (n == 0) {
            lines.end(onLine);
            break;
        }
        lines.feed(std::string_view(buffer.data(), std::size_t(n)), onLine);
    }

    dispatcher.close();
    for (std::thread &worker : workers)
        worker.join();
    for (const Job &job : dispatcher.takeWaiting()) {
        ++tally.notSent;
        writer.push(notSentAnswer(job, kNotSent));
    }
    const bool written = writer.finish();
    finished = true;
    sys::StopRequests::raise(); // ends the watcher
    watcher.join();

    if (!threadError.empty())
        std::fprintf(stderr, "vaduv: cannot start a thread: %s\n", threadError.c_str());
    if (!readError.empty())
        std::fprintf(stderr, "vaduv: cannot read the input: %s\n", readError.c_str());
    const std::string outputError = writer.failed();
    if (!outputError.empty())
        std::fprintf(stderr, "vaduv: cannot write the output: %s\n", outputError.c_str());
    else if (!written)
        std::fprintf(stderr, "vaduv: the output took nothing for a while: answers dropped\n");

    int status = 0;
    if (tally.malformed > 0 || tally.refused > 0)
        status = kExitBadInput;
    else if (tally.failed > 0 || tally.notSent > 0 || !written || !readError.empty()
             || !threadError.empty())
        status = kExitNoAnswer;
    if (status != 0 || stopped)
        std::fprintf(stderr,
                     "vaduv: batch%s: %zu requests: %zu ok, %zu failed, %zu bad input, "
                     "%zu malformed, %zu not sent\n",
                     stopped ? " stopped" : "", tally.total(), tally.ok.load(), tally.failed.load(),
                     tally.refused.load(), tally.malformed.load(), tally.notSent.load());
    return status;
}

} // namespace vaduv::cli
