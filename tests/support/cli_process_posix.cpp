// SPDX-License-Identifier: MIT
#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

// Starts the child with posix_spawn and moves bytes between it and the tests through raw
// descriptors. The constructor builds environment, pipes and descriptor moves before the spawn,
// then keeps just this process's ends. readMore() feeds m_buffer, out of which the shared line
// reading cuts lines, and waitForExit() collects the status. m_reaped records that the pid has
// been collected, after which neither signal() nor the destructor may use it.
extern char **environ;

namespace vaduv::test {

CliProcess::CliProcess(const std::vector<std::string> &args, Stdout out,
                       const std::vector<std::string> &env, Stdin in)
{
    // An inherited entry is dropped when env names it too. The compared name includes the '=', so
    // adding "TZ=UTC" replaces "TZ=..." but leaves "TZDIR=..." alone.
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string &add) {
                return std::string_view(add).substr(0, add.find('=') + 1) == name;
            }))
            envStrings.emplace_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    // These pointers lead into envStrings, which must not change from here until the spawn.
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of every program started; the child gets just the
    // copies that dup2 puts on 0, 1 and 2. On failure m_pid stays -1, so started() is false.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int blocked[2] = {-1, -1};
    const bool holdOne = out == Stdout::Blocked || out == Stdout::ErrorsHeld;
    if (holdOne && ::pipe2(blocked, O_CLOEXEC) == 0) {
        ::fcntl(blocked[1], F_SETPIPE_SZ, 4096);
        m_unread = blocked[0];
    }
    int input[2] = {-1, -1};
    if (in == Stdin::Pipe && ::pipe2(input, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        m_in = input[1];
    }
    int file = -1;
    if (out == Stdout::File) {
        const char *tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaduv-cli-out-XXXXXX";
        file = ::mkostemp(path.data(), O_CLOEXEC);
        if (file >= 0)
            m_file = path;
    }
    // If the extra pipe or the file could not be made, output falls back to the pipe that is read
    // here.
    const int outFd = out == Stdout::Blocked && blocked[1] >= 0 ? blocked[1]
        : file >= 0                                             ? file
                                                                : fds[1];
    const int errFd = out == Stdout::ErrorsHeld && blocked[1] >= 0 ? blocked[1] : fds[1];
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    std::vector<std::string> all = {VADUV_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn, not fork: the tests run library and Qt threads, and the child execs at once.
    if (posix_spawn(&m_pid, VADUV_CLI_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    // Next the parent's copies of the child's ends are closed: while this process held fds[1], a
    // read would not report end of file after the child ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (blocked[1] >= 0)
        ::close(blocked[1]);
    // With this read end still open here, writeInput() would fill the pipe and wait instead of
    // failing once the child is gone.
    if (input[0] >= 0)
        ::close(input[0]);
    if (file >= 0)
        ::close(file);
    m_out = fds[0];
}

CliProcess::~CliProcess()
{
    // Also reached after finish() timed out, since that leaves m_reaped false. The waitpid leaves
    // no zombie behind.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (const int fd : {m_out, m_unread, m_in})
        if (fd >= 0)
            ::close(fd);
    if (!m_file.empty())
        ::unlink(m_file.c_str());
}

std::string CliProcess::heldErrors()
{
    std::string text;
    pollfd p{m_unread, POLLIN, 0};
    char buf[4096];
    // A zero timeout makes poll only look, so an empty pipe ends the loop instead of blocking the
    // read.
    while (m_unread >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(m_unread, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, std::size_t(n));
    }
    return text;
}

std::string CliProcess::fileOutput() const
{
    std::string text;
    // A fresh descriptor starts at offset 0 and does not move the child's own write position.
    const int fd = m_file.empty() ? -1 : ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(n));
    if (fd >= 0)
        ::close(fd);
    return text;
}

bool CliProcess::writeInput(std::string_view text)
{
    // A child that is gone must fail the write, not end this process with SIGPIPE: blocked
    // around the write, and a SIGPIPE it raised taken before unblocking.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    bool ok = m_in >= 0;
    while (ok && !text.empty()) {
        const ssize_t n = ::write(m_in, text.data(), text.size());
        if (n > 0)
            text.remove_prefix(std::size_t(n));
        else if (n < 0 && errno != EINTR)
            ok = false;
    }
    if (!ok) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    // Restores the caller's mask instead of unblocking, so a thread that already blocked SIGPIPE
    // keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void CliProcess::closeInput()
{
    if (m_in >= 0)
        ::close(m_in);
    // Forgetting the number keeps the destructor from closing a descriptor that has since been
    // reused.
    m_in = -1;
}

bool CliProcess::readMore(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{m_out, POLLIN, 0};
    // Less than a whole millisecond left rounds to 0 and counts as timed out.
    if (m_out < 0 || left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    // Zero is end of file: every write end is closed.
    if (n <= 0)
        return false;
    m_buffer.append(buf, std::size_t(n));
    return true;
}

int CliProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // The status is asked for before the clock, so a child that has already ended is collected
    // even with a zero timeout. Exit code 3 gives 3; SIGKILL (9) gives 128 + 9 = 137.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CliProcess::signal(int sig)
{
    // Both checks matter: kill(-1, sig) would signal every process this one may reach, and a
    // reaped pid may belong to another process.
    if (m_pid > 0 && !m_reaped)
        ::kill(m_pid, sig);
}

} // namespace vaduv::test
