// SPDX-License-Identifier: MIT
// What the command-line peer asks of the system that POSIX and Windows do differently: stop
// requests (signals, or the console's Ctrl+C), interrupting a blocked write, the environment,
// random bytes, and creating a file only its owner can use.
#ifndef VADUV_CLI_SYSTEM_H
#define VADUV_CLI_SYSTEM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vaduv::cli::sys {

// Stop requests for `listen` and `batch`: SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl+C, Ctrl+Break, the
// console closing, or another program setting the event Local\vaduv-listen-PID on Windows.
// Construct before any thread starts (on POSIX every thread inherits the blocked signals, so
// only wait() sees them).
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests &) = delete;
    StopRequests &operator=(const StopRequests &) = delete;

    // Blocks until a stop request arrives.
    void wait();
    // The same for at most timeout: true when a stop request arrived.
    bool waitFor(std::chrono::milliseconds timeout);
    // Asks for a stop from inside the program (a failed output ends it like a signal would).
    static void raise();
};

// The writer thread of `listen` calls this first: it can then be interrupted in a write.
void writerStarted();
// Makes a write that the writer thread is blocked in return early (interrupted). Call it
// until the writer is done: one sent just before the write starts may be lost.
void interruptWriter(std::thread &writer);

// Writes what it can of data to standard output. The bytes written; 0 when interrupted;
// -1 on failure, with error set to a text saying why.
long writeOutput(const char *data, std::size_t size, std::string &error);

// Ctrl+C (SIGINT) calls handler; `ping` uses it to end its rounds early.
void onInterrupt(void (*handler)(int));

// The program's arguments in UTF-8 (on Windows from the wide command line, since main()
// gets them in the ANSI code page), and a console that shows UTF-8 output as such.
std::vector<std::string> utf8Arguments(int argc, char **argv);

// Sets an environment variable for this process and the library it loaded.
void setEnvironment(const char *name, const char *value);

// Fills out from the system's random source; false (with error) when none answered.
bool randomBytes(std::span<std::uint8_t> out, std::string &error);

// Writes text to a new file that only its owner may use (mode 0600, or an access list for the
// owner alone on Windows); never replaces an existing file. "" on success, else why not;
// exists is set when the file was already there.
std::string writePrivateFile(const std::string &path, std::span<const char> text, bool &exists);

// Puts the file at from in the place of to (replacing it, in one step, as other programs see
// it) and makes both lasting on disk. "" on success, else why not.
std::string replaceFile(const std::string &from, const std::string &to);

// Removes a file; nothing when it is not there.
void removeFile(const std::string &path);

// The same for a file anyone may read (a public key): mode 0644, or the folder's inherited
// access on Windows.
std::string writePublicFile(const std::string &path, std::span<const char> text, bool &exists);

} // namespace vaduv::cli::sys

#endif // VADUV_CLI_SYSTEM_H
