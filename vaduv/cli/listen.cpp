// SPDX-License-Identifier: MIT
// Handlers format their line into a buffer of their own and hand it to the output, which
// never makes them wait (line_output.h): a reader that stops reading cannot stop the library's
// receiver, and a stop signal still ends the program.
#include "listen.h"

#include "failure.h"
#include "line_output.h"
#include "system.h"

#include <vaduv/defines.h>
#include <vaduv/output/line_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vaduv::cli {
namespace {

// Handlers get no context value: the running listen's output and format.
std::atomic<LineOutput *> g_output{nullptr};
Format g_format = Format::Text;

// Reused line after line, so a line allocates nothing once it has grown to the longest. One
// for the process: the library calls one handler at a time. (Not thread_local: on Windows a
// thread-local string is released into storage already freed when the receiver ends.)
std::string g_line;

void emit()
{
    if (LineOutput *output = g_output.load(std::memory_order_acquire))
        output->write(g_line);
}

void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                          const char *extension, const char *user, const char *comment,
                          const char *dialedNumber, const char *callerId, int16_t callType)
{
    formatLine(g_line, g_format,
               CommandFields{command, recorderId, channel, extension, user, comment, dialedNumber,
                             callerId, callType},
               std::chrono::system_clock::now());
    emit();
}

void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                         const char *extension, int16_t status)
{
    formatLine(g_line, g_format, StatusFields{command, recorderId, channel, extension, status},
               std::chrono::system_clock::now());
    emit();
}

// One line on standard error when the peers file is refused, and one when it is in force
// again: an operator who broke it sees so at once, without a line every second.
class PeersFileReport {
public:
    void update()
    {
        std::uint32_t line = 0;
        char reason[512];
        const int state = vaduv_PeersFileState(&line, reason, sizeof reason);
        if (state == VADUV_PEERS_OFF || state < 0)
            return;
        std::string problem = line ? "line " + std::to_string(line) + ": " + reason : std::string(reason);
        if (state == m_state && problem == m_problem)
            return;
        const char *file = std::getenv("VADUV_PEERS_FILE");
        const std::string name = std::string("vaduv: peers file ") + (file ? file : "");
        const std::string report = state == VADUV_PEERS_GOOD
            ? name + ": in force again\n"
            : name + " refused: " + problem + "; "
                + (state == VADUV_PEERS_CLOSED ? "every peer is refused until it is mended\n"
                                               : "the last good one stays in force\n");
        // Never waits for a reader of standard error; a line it could not take is tried again.
        if (!m_errors.write(report))
            return;
        m_state = state;
        m_problem = std::move(problem);
    }

private:
    output::LineSink m_errors{output::Stream::Error, "peers file report"};
    int m_state = VADUV_PEERS_GOOD; // as it was when the listener started
    std::string m_problem;
};

} // namespace

int listen(std::uint16_t port, Format format)
{
    sys::StopRequests stops; // before any thread starts

    g_format = format;
    LineOutput output;
    g_output = &output;
    vaduv_SetCallback(onCommand, onStatus);
    if (vaduv_Enable(port) == -1) {
        const int status = libraryFailure("cannot listen on UDP port " + std::to_string(port));
        g_output = nullptr;
        return status;
    }
    std::fprintf(stderr, "listening on port %u\n", unsigned(port));
    PeersFileReport peers;
    while (!stops.waitFor(std::chrono::milliseconds(250)))
        peers.update();
    vaduv_Disable(); // handlers never wait for the output, so this returns at once
    g_output = nullptr;
    output.stop();
    const std::string error = output.failed();
    if (!error.empty()) {
        std::fprintf(stderr, "vaduv: cannot write the output: %s\n", error.c_str());
        return kExitNoAnswer;
    }
    return 0;
}

} // namespace vaduv::cli
