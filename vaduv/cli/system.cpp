// SPDX-License-Identifier: MIT
#include "system.h"

#ifdef _WIN32
#include "../windows/lean_windows.h"
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace vaduv::cli::sys {

#ifdef _WIN32

namespace {

// Manual-reset: once asked to stop, we stay stopping. Named after our process id, so that
// another program can end us cleanly (Windows has no SIGTERM): it sets the event
// Local\vaduv-listen-PID.
HANDLE stopEvent()
{
    // Made once, on first use, and kept for the life of the process, so the console handler and
    // the waiting thread share one handle.
    static const HANDLE event = [] {
        const std::wstring name = L"Local\\vaduv-listen-" + std::to_wstring(::GetCurrentProcessId());
        // If the named event cannot be made, for instance because another kind of object holds the
        // name, an unnamed one still serves the console events and raise().
        HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        return e ? e : ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }();
    return event;
}

// Windows calls this on a thread of its own, so it does no more than set the event. TRUE keeps the
// default handler, which would end the process, from running on Ctrl+C and Ctrl+Break.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        ::SetEvent(stopEvent());
        return TRUE;
    default:
        // Logoff and shutdown events go on to the next handler.
        return FALSE;
    }
}

// The writer thread's own handle, for CancelSynchronousIo.
std::atomic<HANDLE> g_writer{nullptr};

// Takes the code as an argument because calls made in between may change GetLastError(). The
// trailing dot and line break go, so "Access is denied.\r\n" fits inside a longer message.
std::string lastErrorText(DWORD code)
{
    char *text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in text, hence the
    // cast, and LocalFree must release it. IGNORE_INSERTS is needed because no arguments are
    // passed for placeholders such as %1.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                         | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

} // namespace

StopRequests::StopRequests()
{
    // Creates the event before the handler is registered, so that another program can find it by
    // name from here on.
    stopEvent();
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRequests::~StopRequests()
{
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void StopRequests::wait()
{
    ::WaitForSingleObject(stopEvent(), INFINITE);
}

bool StopRequests::waitFor(std::chrono::milliseconds timeout)
{
    // True leaves the event set, so later waits return at once.
    return ::WaitForSingleObject(stopEvent(), DWORD(timeout.count())) == WAIT_OBJECT_0;
}

void StopRequests::raise()
{
    ::SetEvent(stopEvent());
}

// Must run on the writer thread itself. GetCurrentThread() gives a pseudo-handle that means
// whichever thread uses it, so it is duplicated into a real handle that another thread can use.
void writerStarted()
{
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                      0, FALSE, DUPLICATE_SAME_ACCESS);
    // A writer started later takes the place of the earlier one, whose handle is closed here.
    if (HANDLE old = g_writer.exchange(self))
        ::CloseHandle(old);
}

// Cancels only a write already in progress; sent between two writes, it does not touch the next
// one.
void interruptWriter(std::thread &)
{
    if (HANDLE h = g_writer.load())
        ::CancelSynchronousIo(h);
}

// Returns the bytes written, which may be fewer than size, 0 when interrupted, or -1 with error
// set. The caller has to go on from the count it gets.
long writeOutput(const char *data, std::size_t size, std::string &error)
{
    DWORD n = 0;
    if (::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), data, DWORD(size), &n, nullptr))
        return long(n);
    const DWORD code = ::GetLastError();
    if (code == ERROR_OPERATION_ABORTED)
        return 0;
    error = lastErrorText(code);
    return -1;
}

// The C runtime restores the default action before it calls the handler, so a second Ctrl+C ends
// the process unless the handler installs itself again.
void onInterrupt(void (*handler)(int))
{
    std::signal(SIGINT, handler);
}

// argv arrives in the ANSI code page, which may lack some characters, so the arguments are taken
// again from the wide command line.
std::vector<std::string> utf8Arguments(int argc, char **argv)
{
    ::SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    LPWSTR *wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // When the two ways of splitting the line disagree on the count, argv is used as it stands.
    if (!wide || count != argc) {
        if (wide)
            ::LocalFree(wide);
        return {argv, argv + argc};
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        // A length of -1 makes the count include the closing zero: "é" gives 3, two bytes and the
        // zero. A failed conversion gives 0 and ends as an empty argument, so the later ones keep
        // their positions.
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(std::size_t(n > 0 ? n : 1), '\0');
        if (n > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), n, nullptr, nullptr);
        a.resize(std::strlen(a.c_str()));
        args.push_back(std::move(a));
    }
    ::LocalFree(wide);
    return args;
}

void setEnvironment(const char *name, const char *value)
{
    // The C library's copy, which the DLL's getenv reads, and the system's.
    ::_putenv_s(name, value);
    ::SetEnvironmentVariableA(name, value);
}

bool randomBytes(std::span<std::uint8_t> out, std::string &error)
{
    // A null algorithm handle is allowed only together with this flag.
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), ULONG(out.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (BCRYPT_SUCCESS(status))
        return true;
    error = "BCryptGenRandom failed";
    return false;
}

namespace {

// Creates path (never replacing a file) with the given security, or the defaults when null.
std::string writeNewFile(const std::string &path, std::span<const char> text, SECURITY_ATTRIBUTES *sa,
                         bool &exists)
{
    exists = false;
    // CREATE_NEW fails when the name is taken, so the deletion below can only hit a file made
    // here. Share mode 0 keeps others from opening it until it is closed.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD openError = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        exists = openError == ERROR_FILE_EXISTS;
        return lastErrorText(openError);
    }
    DWORD written = 0;
    // A short write counts as a failure, and the flush is tried only after a full one.
    const bool ok = ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr)
        && written == text.size() && ::FlushFileBuffers(file);
    const DWORD writeError = ::GetLastError();
    // The close comes first in the test so that it happens either way: with share mode 0 the file
    // could not be deleted while still open.
    if (!::CloseHandle(file) || !ok) {
        ::DeleteFileA(path.c_str());
        return lastErrorText(ok ? ::GetLastError() : writeError);
    }
    return "";
}

} // namespace

std::string writePrivateFile(const std::string &path, std::span<const char> text, bool &exists)
{
    // Set here too, since a failure to build the descriptor returns before writeNewFile() can set
    // it.
    exists = false;
    // Protected (no inherited entries): full access for the file's owner, SYSTEM and
    // Administrators only, which is what the library demands of a key file.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                SDDL_REVISION_1, &sd, nullptr))
        return lastErrorText(::GetLastError());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::string error = writeNewFile(path, text, &sa, exists);
    ::LocalFree(sd);
    return error;
}

// With null attributes the file gets the default security, normally inherited from its folder.
std::string writePublicFile(const std::string &path, std::span<const char> text, bool &exists)
{
    return writeNewFile(path, text, nullptr, exists);
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so from must be on the same volume
// as to.
std::string replaceFile(const std::string &from, const std::string &to)
{
    if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastErrorText(::GetLastError());
    return "";
}

void removeFile(const std::string &path)
{
    ::DeleteFileA(path.c_str());
}

#else

namespace {

// Wakes the writer out of a blocked write(); its handler does nothing.
constexpr int kInterruptSignal = SIGUSR1;

// A real function is needed: SIG_IGN would leave the write blocked, and the default action of
// SIGUSR1 ends the process.
void ignoreSignal(int) {}

// One set for both blocking and waiting, since sigwait() needs the signals it waits for to be
// blocked.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    return set;
}

} // namespace

StopRequests::StopRequests()
{
    // Blocked before any thread starts, so every thread inherits the mask: only wait() sees
    // the stop signals, and only the writer (which unblocks it) the interrupt.
    sigset_t blocked = stopSignals();
    sigaddset(&blocked, kInterruptSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreSignal; // no SA_RESTART: a blocked write returns EINTR
    sigemptyset(&interrupt.sa_mask);
    sigaction(kInterruptSignal, &interrupt, nullptr);
}

// The mask and the interrupt handler stay in place afterwards.
StopRequests::~StopRequests() = default;

// Takes the signal off the pending set, so a later wait needs a new one, unlike the Windows event,
// which stays set.
void StopRequests::wait()
{
    const sigset_t set = stopSignals();
    int signal = 0;
    sigwait(&set, &signal);
}

bool StopRequests::waitFor(std::chrono::milliseconds timeout)
{
    const sigset_t set = stopSignals();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns; the nanoseconds must stay below one
    // second.
    const timespec ts{time_t(s.count()), long((timeout - s).count()) * 1000000L};
    // Returns the signal's number, or -1 when the time runs out. A zero timeout only looks for a
    // signal already pending.
    return ::sigtimedwait(&set, nullptr, &ts) > 0;
}

// With SIGTERM blocked in every thread the signal stays pending, so a raise() that comes before
// wait() is not lost.
void StopRequests::raise()
{
    ::kill(::getpid(), SIGTERM);
}

// Must run on the writer thread, because pthread_sigmask changes the calling thread's mask alone.
void writerStarted()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, kInterruptSignal);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

// The writer must not be joined yet, or its native handle is no longer valid. A signal that lands
// between two writes is used up by the empty handler.
void interruptWriter(std::thread &writer)
{
    pthread_kill(writer.native_handle(), kInterruptSignal);
}

long writeOutput(const char *data, std::size_t size, std::string &error)
{
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n > 0)
        return long(n);
    if (n < 0 && errno == EINTR)
        return 0;
    error = std::strerror(n < 0 ? errno : EIO); // nothing of a non-empty line: the output is gone
    return -1;
}

// Without SA_RESTART a blocked call returns EINTR once the handler has run. The handler stays
// installed, but does not run while SIGINT is blocked, as StopRequests leaves it.
void onInterrupt(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

std::vector<std::string> utf8Arguments(int argc, char **argv)
{
    return {argv, argv + argc};
}

void setEnvironment(const char *name, const char *value)
{
    ::setenv(name, value, 1);
}

bool randomBytes(std::span<std::uint8_t> out, std::string &error)
{
    std::size_t got = 0;
    // getrandom() may give fewer bytes than asked or be interrupted, so the loop goes on from what
    // it has.
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// Creates path (never replacing a file) with exactly mode, whatever the umask says.
std::string writeNewFile(const std::string &path, std::span<const char> text, mode_t mode,
                         bool &exists)
{
    exists = false;
    // O_EXCL makes an existing name fail, so the unlink below removes only a file made here. The
    // umask can narrow the mode at this point: 0644 under umask 077 starts as 0600, and fchmod()
    // then sets it right.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        exists = errno == EEXIST;
        return std::strerror(errno);
    }
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    std::size_t written = 0;
    // A write may take only part of the text; the next one goes on from there, and EINTR simply
    // tries again.
    while (err == 0 && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += std::size_t(n);
        else if (n == 0 || errno != EINTR)
            err = n == 0 ? EIO : errno;
    }
    // Write errors can surface as late as fsync() or close(), so both are checked. The first error
    // is the one reported.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        return std::strerror(err);
    }
    return "";
}

} // namespace

std::string writePrivateFile(const std::string &path, std::span<const char> text, bool &exists)
{
    return writeNewFile(path, text, 0600, exists);
}

std::string writePublicFile(const std::string &path, std::span<const char> text, bool &exists)
{
    return writeNewFile(path, text, 0644, exists);
}

// rename() swaps the name in one step, so a reader finds either the old file or the new one. It
// fails across file systems, so both paths must be on the same one.
std::string replaceFile(const std::string &from, const std::string &to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::strerror(errno);
    // The rename itself lasts once the folder that holds the name is on disk.
    const std::size_t slash = to.rfind('/');
    // "peers" gives ".", "/peers" gives "/" and "etc/peers" gives "etc".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the new file is already in place, and callers such as
    // peersInstall() take an error to mean that the destination is unchanged.
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return "";
}

// The result is ignored, so a file that is already gone is no error.
void removeFile(const std::string &path)
{
    ::unlink(path.c_str());
}

#endif

} // namespace vaduv::cli::sys
