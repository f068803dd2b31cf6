// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

// Starts a program with its stdout and stderr joined in one pipe and collects what it writes. The
// constructor builds the environment and spawns; readLine and finish then both fill m_buffer from
// the pipe, so text left over by one is there for the other. finish also reaps the process and
// records that in m_reaped, which tells the destructor whether there is still a process to kill.
extern char **environ;

namespace vaduv::test {

Child::Child(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &env)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // The length takes in the '=', so only whole names match: for "HOME=/root" it is 5, and an
        // added "HOME=/tmp" replaces it while "HOMEDIR=/tmp" does not.
        const std::size_t nameLen = eq ? std::size_t(eq - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const auto &add : env)
            replaced = replaced || add.compare(0, nameLen, *e, nameLen) == 0;
        if (!replaced)
            envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 copies don't inherit close-on-exec, so descriptors 1 and 2 survive the exec while both
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    // The parent must also give up its write end, or read would never report the end of the
    // child's output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_out = fds[0];
}

Child::~Child()
{
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

std::string Child::readLine(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before polling because one read can bring several lines: after
        // "a\nb\n" the second call returns "b" without touching the pipe.
        if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0)
            return {};
        m_buffer.append(buf, std::size_t(n));
    }
}

int Child::finish(std::string *output, std::chrono::milliseconds timeout)
{
    // Everything up to the end of its output (or the timeout).
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0)
            break;
        m_buffer.append(buf, std::size_t(n));
    }
    // Lines already taken by readLine are not in here; an unfinished last line is.
    if (output)
        *output = m_buffer;
    // The wait for exit gets a fresh timeout, so the whole call can take about twice the given
    // time. On -1 the child stays unreaped and the destructor kills it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_reaped = true;
    // Death by signal is reported as the shell does: SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::signal(int sig)
{
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

} // namespace vaduv::test
