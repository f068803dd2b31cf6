// SPDX-License-Identifier: MIT
// The `vaduv` command-line peer as a child process, with its own environment additions,
// its stdout and stderr read through one pipe.
#ifndef VADUV_TESTS_CHILD_PROCESS_H
#define VADUV_TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vaduv::test {

class Child {
public:
    // Runs program with args; env entries ("NAME=value") are added to (or replace) ours.
    Child(const std::string &program, const std::vector<std::string> &args,
          const std::vector<std::string> &env = {});
    ~Child(); // kills the child if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return m_pid > 0; }
    // The next line of output, or "" when none came within timeout.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the child closes its output, then its exit status (-1 on timeout).
    int finish(std::string *output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

} // namespace vaduv::test

#endif // VADUV_TESTS_CHILD_PROCESS_H
