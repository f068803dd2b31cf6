// SPDX-License-Identifier: MIT
// The command-line peer `vaduv` as a child process: the one way tests start it, whether they
// test the peer itself or drive a window against it.
#ifndef TESTS_SUPPORT_CLI_PROCESS_H
#define TESTS_SUPPORT_CLI_PROCESS_H

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaduv::test {

using namespace std::chrono_literals;

// `vaduv ARGS...`, its standard output and error read through one pipe. Killed and reaped on
// destruction if it is still running.
class CliProcess {
public:
    // Where the child's standard output and errors go:
    //   Read        both into the pipe read here;
    //   Blocked     output into a pipe of one page that nobody reads (its output blocks),
    //               errors into the pipe read here;
    //   File        output into a file of its own (fileOutput()), errors read here;
    //   ErrorsHeld  output into the pipe read here, errors into a pipe of one page that is
    //               read only when heldErrors() is called (until then they block).
    enum class Stdout { Read, Blocked, File, ErrorsHeld };
    // Where its standard input comes from: this process's own (the null device on Windows), or
    // a pipe that writeInput() fills and closeInput() ends.
    enum class Stdin { Inherit, Pipe };

    // env: "NAME=value" entries added to (or replacing) this process's environment.
    explicit CliProcess(const std::vector<std::string> &args, Stdout out = Stdout::Read,
                        const std::vector<std::string> &env = {}, Stdin in = Stdin::Inherit);
    ~CliProcess();
    CliProcess(const CliProcess &) = delete;
    CliProcess &operator=(const CliProcess &) = delete;

    // Runs `vaduv ARGS...` to its end: the exit status, or -1 when it did not end in time.
    static int run(const std::vector<std::string> &args, std::string *output = nullptr);

    // `vaduv listen PORT OPTIONS...`, once it has said that it listens; null when it did not.
    static std::unique_ptr<CliProcess> listen(std::uint16_t port,
                                              const std::vector<std::string> &options = {},
                                              Stdout out = Stdout::Read);

    bool started() const { return m_pid > 0; }

    // Writes all of text to its standard input (Stdin::Pipe), waiting while the pipe is full;
    // false once the child no longer reads it.
    bool writeInput(std::string_view text);
    // Ends its standard input.
    void closeInput();

    // With Stdout::ErrorsHeld: what the held pipe holds now (read out, which frees it).
    std::string heldErrors();

    // With Stdout::File: the whole file as it is now.
    std::string fileOutput() const;

    // The next line of output, or "" when none came within timeout.
    std::string readLine(std::chrono::milliseconds timeout = 5s);

    // The next line whose first word is `word` (what `listen` prints for a request or a
    // report: the command text first), skipping others; "" when none came within timeout.
    std::string nextLine(std::string_view word, std::chrono::milliseconds timeout = 20s);

    // Everything until the child closes its output, then its exit status: 128 + the signal
    // when a signal ended it, -1 when it did not end within timeout.
    int finish(std::string *output = nullptr, std::chrono::milliseconds timeout = 10s);

    // On Windows SIGTERM, SIGINT and SIGHUP set the stop event `vaduv listen` waits on
    // (Local\vaduv-listen-PID), the one clean stop there; any other ends it at once.
    void signal(int sig);

private:
    // Adds what the child wrote next to m_buffer, waiting until `until` at the most; false when
    // nothing came in time or its output is closed.
    bool readMore(std::chrono::steady_clock::time_point until);
    // Waits up to timeout for the child to end: its status as finish() says, -1 when it did not.
    int waitForExit(std::chrono::milliseconds timeout);

#ifdef _WIN32
    long m_pid = -1;            // the process id
    void *m_process = nullptr;  // its handle
    void *m_out = nullptr;      // the read end of its output
    void *m_unread = nullptr;   // the read end of a blocked output, or of held errors
    void *m_in = nullptr;       // the write end of its input
#else
    pid_t m_pid = -1;
    int m_out = -1;
    int m_unread = -1;
    int m_in = -1;
#endif
    std::string m_file; // Stdout::File: its path, removed on destruction
    bool m_reaped = false;
    std::string m_buffer;
};

} // namespace vaduv::test

#endif
