// SPDX-License-Identifier: MIT
// Two processes over real UDP: `vaduv listen` as a child, requests from this process through
// the library and from `vaduv` child processes.
#include "defines.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace vaduv::test;

namespace {

// A child running the vaduv binary, its stdout and stderr read through one pipe.
class Child {
public:
    explicit Child(const std::vector<std::string> &args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> all = {VADUV_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, VADUV_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line of output, or "" when none came within timeout.
    std::string readLine(std::chrono::milliseconds timeout = 5s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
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

    // Everything until the child closes its output, then its exit status (-1 on timeout).
    int finish(std::string *output = nullptr, std::chrono::milliseconds timeout = 10s)
    {
        std::string all;
        for (std::string line; !(line = readLine(timeout)).empty() || !m_buffer.empty();)
            all += line + "\n";
        if (output)
            *output = m_buffer + all;
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(10ms);
        }
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void signal(int sig) { ::kill(m_pid, sig); }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

// A `vaduv listen` child on a free port, ready once it said so.
class ListenProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int attempt = 0; attempt < 10 && !listener; ++attempt) {
            port = freeUdpPort();
            auto child = std::make_unique<Child>(std::vector<std::string>{"listen", std::to_string(port)});
            if (child->readLine() == "listening port=" + std::to_string(port))
                listener = std::move(child);
        }
        ASSERT_TRUE(listener) << "vaduv listen did not start";
    }
    void TearDown() override
    {
        if (!listener)
            return;
        listener->signal(SIGTERM);
        EXPECT_EQ(listener->finish(), 0) << "listen must end cleanly on SIGTERM";
    }

    std::uint16_t port = 0;
    std::unique_ptr<Child> listener;
};

TEST_F(ListenProcess, PrintsEveryRequestKindAndStatusReport)
{
    const std::string p = std::to_string(port);
    struct Step {
        std::vector<std::string> args;
        const char *expected;
    };
    const std::vector<Step> steps = {
        {{"start", "127.0.0.1", p},
         "record recorder=\"001\" channel=1 extension=\"222\" user=\"velkandor\" "
         "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=0"},
        {{"stop", "::1", p, "--channel", "-7", "--user", "Usuário \"x\"\\y", "--comment", ""},
         "stop_rec recorder=\"001\" channel=-7 extension=\"222\" user=\"Usuário \\\"x\\\"\\\\y\" "
         "comment=\"\" dialed=\"3344551122\" caller=\"3344559988\" type=0"},
        {{"fields", "localhost", p, "--channel=70000", "--recorder", "a\nb€"},
         "set_fields recorder=\"a\\nb€\" channel=4464 extension=\"222\" user=\"velkandor\" "
         "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=1"},
        {{"status", "127.0.0.1", p, "--status", "3", "--channel", "70000"},
         "status recorder=\"001\" channel=70000 extension=\"222\" status=3"},
    };
    for (const auto &s : steps) {
        Child sender(s.args);
        std::string out;
        EXPECT_EQ(sender.finish(&out), 0) << s.args[0] << ": " << out;
        EXPECT_EQ(out, "ok\n");
        EXPECT_EQ(listener->readLine(), s.expected) << s.args[0];
    }
    // Through the library from this process: Windows-1252 bytes come out as UTF-8.
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "001", 1, "222", "Usu\xE1rio", "coment\xE1rio",
                             "", "\x80", 0), 0);
    EXPECT_EQ(listener->readLine(),
              "record recorder=\"001\" channel=1 extension=\"222\" user=\"Usuário\" "
              "comment=\"comentário\" dialed=\"\" caller=\"€\" type=0");
    Child ping({"ping", "127.0.0.1", p});
    std::string out;
    EXPECT_EQ(ping.finish(&out), 0);
    EXPECT_EQ(out.rfind("ok rtt_ms=", 0), 0u) << out;
}

TEST_F(ListenProcess, SecondListenerOnTheSamePortFails)
{
    Child second({"listen", std::to_string(port)});
    std::string out;
    EXPECT_EQ(second.finish(&out), 1);
    EXPECT_NE(out.find("cannot listen"), std::string::npos) << out;
}

struct Failure {
    std::vector<std::string> args;
    int status;
    const char *message;
};

TEST(Cli, FailuresGiveAClearMessageAndNonZeroStatus)
{
    RawSocket silentSocket; // bound and never answering: no other test can take the port meanwhile
    const std::string silent = std::to_string(silentSocket.port());
    const std::vector<Failure> cases = {
        {{}, 2, "missing command"},
        {{"jump"}, 2, "unknown command"},
        {{"listen", "0"}, 2, "bad port"},
        {{"listen", "70000"}, 2, "bad port"},
        {{"ping", "127.0.0.1", "x1"}, 2, "bad port"},
        {{"ping", "999.1.1.1", "6001"}, 2, "bad address"},
        {{"start", "no such host!", "6001"}, 2, "bad address"},
        {{"start", "127.0.0.1", "6001", "--channel", "1.5"}, 2, "--channel"},
        {{"status", "127.0.0.1", "6001", "--status", "40000"}, 2, "--status"},
        {{"stop", "127.0.0.1", "6001", "--colour", "red"}, 2, "unknown option"},
        {{"fields", "127.0.0.1", "6001", "--user", "\xFF"}, 2, "--user"},
        {{"fields", "127.0.0.1", "6001", "--user", "日本"}, 2, "--user"},
        {{"start", "127.0.0.1", "6001", "--comment", std::string(1197, 'x')}, 2, "too long"},
        {{"status", "127.0.0.1", "6001", "--recorder", std::string(1211, 'x')}, 2, "too long"},
        {{"ping", "127.0.0.1", silent}, 1, "no answer"},
    };
    for (const auto &c : cases) {
        Child child(c.args);
        std::string out;
        EXPECT_EQ(child.finish(&out), c.status) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    Child help({"--help"});
    std::string out;
    EXPECT_EQ(help.finish(&out), 0);
    EXPECT_NE(out.find("vaduv listen PORT"), std::string::npos);
}

} // namespace
