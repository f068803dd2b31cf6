// SPDX-License-Identifier: MIT
// Two processes over real UDP: `vaduv listen` as a child, requests from this process through
// the library and from `vaduv` child processes.
#include "cli_process.h"
#include "defines.h"
#include "ports.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

using namespace vaduv::test;

namespace {

// A `vaduv listen` child on a free port, ready once it said so.
class ListenProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int attempt = 0; attempt < 10 && !listener; ++attempt) {
            port = freeUdpPort();
            listener = CliProcess::listen(port);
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
    std::unique_ptr<CliProcess> listener;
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
        CliProcess sender(s.args);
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
    CliProcess ping({"ping", "127.0.0.1", p});
    std::string out;
    EXPECT_EQ(ping.finish(&out), 0);
    EXPECT_EQ(out.rfind("ok rtt_ms=", 0), 0u) << out;
}

TEST_F(ListenProcess, SecondListenerOnTheSamePortFails)
{
    CliProcess second({"listen", std::to_string(port)});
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
        CliProcess child(c.args);
        std::string out;
        EXPECT_EQ(child.finish(&out), c.status) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    CliProcess help({"--help"});
    std::string out;
    EXPECT_EQ(help.finish(&out), 0);
    EXPECT_NE(out.find("vaduv listen PORT"), std::string::npos);
}

} // namespace
