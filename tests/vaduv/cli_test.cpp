// SPDX-License-Identifier: MIT
// Two processes over real UDP: `vaduv listen` as a child, requests from this process through
// the library and from `vaduv` child processes.
#include "cli_process.h"
#include "ports.h"
#include "udp_peer.h"

#include <vaduv/defines.h>
#include <vaduv/version.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vaduv::test;

namespace {

// A `vaduv listen` child on a free port, ready once it said so (on stderr).
class ListenProcess : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override
    {
        if (!listener)
            return;
        listener->signal(SIGTERM);
        EXPECT_EQ(listener->finish(), 0) << "listen must end cleanly on SIGTERM";
    }

    void start(const std::vector<std::string> &options = {},
               CliProcess::Stdout out = CliProcess::Stdout::Read)
    {
        for (int attempt = 0; attempt < 10 && !listener; ++attempt) {
            port = freeUdpPort();
            listener = CliProcess::listen(port, options, out);
        }
        ASSERT_TRUE(listener) << "vaduv listen did not start";
    }

    std::uint16_t port = 0;
    std::unique_ptr<CliProcess> listener;
};

struct Step {
    std::vector<std::string> args;
    const char *expected;
};

void runSteps(CliProcess &listener, const std::vector<Step> &steps)
{
    for (const auto &s : steps) {
        CliProcess sender(s.args);
        std::string out;
        EXPECT_EQ(sender.finish(&out), 0) << s.args[0] << ": " << out;
        EXPECT_EQ(out, "ok\n");
        EXPECT_EQ(listener.readLine(), s.expected) << s.args[0];
    }
}

TEST_F(ListenProcess, PrintsEveryRequestKindAndStatusReport)
{
    start();
    const std::string p = std::to_string(port);
    runSteps(*listener, {
        {{"start", "127.0.0.1", p},
         VADUV_CMD_RECORD " recorder=\"001\" channel=1 extension=\"222\" user=\"velkandor\" "
         "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=0"},
        {{"stop", "::1", p, "--channel", "-32768", "--user", "Usuário \"x\"\\y", "--comment", ""},
         VADUV_CMD_STOP_REC " recorder=\"001\" channel=-32768 extension=\"222\" "
         "user=\"Usuário \\\"x\\\"\\\\y\" "
         "comment=\"\" dialed=\"3344551122\" caller=\"3344559988\" type=0"},
        // An option value that looks like an option is still the value.
        {{"fields", "localhost", p, "--channel=32767", "--recorder", "a\nb€", "--user", "-h"},
         VADUV_CMD_SET_FIELDS " recorder=\"a\\nb€\" channel=32767 extension=\"222\" user=\"-h\" "
         "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=1"},
        {{"start", "--type", "-32768", "--", "127.0.0.1", p},
         VADUV_CMD_RECORD " recorder=\"001\" channel=1 extension=\"222\" user=\"velkandor\" "
         "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=-32768"},
        {{"status", "127.0.0.1", p, "--status", "3", "--channel", "70000"},
         VADUV_CMD_STATUS " recorder=\"001\" channel=70000 extension=\"222\" status=3"},
        // Numbers are decimal, leading zeros and all (the parser alone read "010" as eight).
        {{"status", "127.0.0.1", "00" + p, "--status", "+010", "--channel", "-0070000"},
         VADUV_CMD_STATUS " recorder=\"001\" channel=-70000 extension=\"222\" status=10"},
    });
    // Through the library from this process: Windows-1252 bytes come out as UTF-8.
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "001", 1, "222", "Usu\xE1rio", "coment\xE1rio",
                             "", "\x80", 0), 0);
    EXPECT_EQ(listener->readLine(),
              VADUV_CMD_RECORD " recorder=\"001\" channel=1 extension=\"222\" user=\"Usuário\" "
              "comment=\"comentário\" dialed=\"\" caller=\"€\" type=0");
}

// VADUV_DEBUG=1 makes the library say why it dropped a datagram; without it, not a word.
TEST(Cli, DebugSwitchSaysWhyADatagramWasDropped)
{
    for (const bool on : {true, false}) {
        const std::uint16_t port = freeUdpPort();
        CliProcess listener({"listen", std::to_string(port)}, CliProcess::Stdout::Read,
                            on ? std::vector<std::string>{"VADUV_DEBUG=1"}
                               : std::vector<std::string>{});
        ASSERT_EQ(listener.readLine(), "listening on port " + std::to_string(port));
        RawSocket raw;
        ASSERT_TRUE(raw.sendTo({'x', 'y'}, port, "127.0.0.1"));
        // Handled after the garbage: its line comes after whatever the garbage caused.
        ASSERT_EQ(vaduv_SendStatus("127.0.0.1", port, "001", 1, "222", VADUV_STATUS_RECORDING), 0);
        const std::string first = listener.readLine();
        if (on) {
            EXPECT_EQ(first.rfind("vaduv: listener dropped 2 bytes from ", 0), 0u) << first;
            EXPECT_NE(first.find("malformed"), std::string::npos) << first;
        } else {
            EXPECT_EQ(first.rfind("status ", 0), 0u) << first;
        }
        listener.signal(SIGTERM);
        EXPECT_EQ(listener.finish(), 0);
    }
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"
bool isTimestamp(std::string_view t)
{
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (t.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
            return false;
    return true;
}

// JSON lines: the timestamp first, then the fields as the handlers got them.
TEST_F(ListenProcess, JsonWritesOneObjectPerLineWithATimestamp)
{
    start({"--json"});
    const std::string p = std::to_string(port);
    struct JsonStep {
        std::vector<std::string> args;
        const char *rest;
    };
    const std::vector<JsonStep> steps = {
        {{"start", "127.0.0.1", p, "--user", "Jo\"ão\\", "--comment", "a\tb\x1b[31m"},
         R"("command":")" VADUV_CMD_RECORD R"(","recorder":"001","channel":1,"extension":"222","user":"Jo\"ão\\",)"
         R"("comment":"a\u0009b\u001B[31m","dialed":"3344551122","caller":"3344559988","type":0})"},
        {{"status", "::1", p, "--status", "-1", "--recorder", "\xc2\x81"},
         R"("command":")" VADUV_CMD_STATUS R"(","recorder":"\u0081","channel":1,"extension":"222","status":-1})"},
    };
    for (const auto &s : steps) {
        CliProcess sender(s.args);
        EXPECT_EQ(sender.finish(), 0) << s.args[0];
        const std::string line = listener->readLine();
        const std::string_view head = R"({"time":")";
        ASSERT_GT(line.size(), head.size() + 29) << line;
        EXPECT_EQ(line.substr(0, head.size()), head);
        EXPECT_TRUE(isTimestamp(line.substr(head.size(), 27))) << line;
        EXPECT_EQ(line.substr(head.size() + 27, 2), "\",");
        EXPECT_EQ(line.substr(head.size() + 29), s.rest);
    }
}

TEST_F(ListenProcess, PingMeasuresMicrosecondsAndCountsRoundsLikePing)
{
    start();
    CliProcess ping({"ping", "127.0.0.1", std::to_string(port), "--count", "3", "-i", "0.05"});
    std::string out;
    EXPECT_EQ(ping.finish(&out), 0);
    std::istringstream lines(out);
    std::string line;
    for (int seq = 1; seq <= 3; ++seq) {
        ASSERT_TRUE(std::getline(lines, line)) << out;
        long us = -1, ms = -1;
        int n = -1;
        const std::string format = "ok seq=" + std::to_string(seq) + " rtt_us=%ld rtt_ms=%ld%n";
        ASSERT_EQ(std::sscanf(line.c_str(), format.c_str(), &us, &ms, &n), 2) << line;
        EXPECT_EQ(std::size_t(n), line.size()) << line;
        EXPECT_GT(us, 0) << "the round trip is measured, not rounded down to 0";
        EXPECT_LE(ms * 1000, us + 1000) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("3 sent, 3 answered, 0% lost, rtt_us min/avg/max ", 0), 0u) << line;
    EXPECT_FALSE(std::getline(lines, line)) << out;
}

TEST_F(ListenProcess, SecondListenerOnTheSamePortFailsWithTheReason)
{
    start();
    CliProcess second({"listen", std::to_string(port)});
    std::string out;
    EXPECT_EQ(second.finish(&out), 1);
    EXPECT_NE(out.find(vaduv_StrError(VADUV_ERR_PORT_IN_USE)), std::string::npos) << out;
}

// Nobody reads its output, yet the peer keeps taking requests: what does not fit is dropped,
// never waited for, and stderr says how many lines were lost. SIGTERM still ends it at once,
// its writer blocked in a write.
TEST_F(ListenProcess, KeepsTakingRequestsWhileNobodyReadsItsOutput)
{
    start({}, CliProcess::Stdout::Blocked);
    const std::string comment(1000, 'c');
    // ~1100 bytes a line: far more than the one-page pipe and the queue hold together.
    const int requests = 1500;
    for (int i = 0; i < requests; ++i)
        ASSERT_EQ(vaduv_SetFields("127.0.0.1", port, "001", 1, "222", "u", comment.c_str(), "", "", 1), 0)
            << "request " << i << " was not acknowledged";
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    EXPECT_EQ(vaduv_SendStatus("127.0.0.1", port, "001", 1, "222", VADUV_STATUS_RECORDING), 0);

    listener->signal(SIGTERM);
    std::string errors;
    EXPECT_EQ(listener->finish(&errors, 3s), 0) << "it must end soon after SIGTERM";
    listener.reset();
    std::smatch note;
    ASSERT_TRUE(std::regex_search(errors, note, std::regex("^vaduv: ([0-9]+) output lines? dropped\n")))
        << errors;
    const unsigned long dropped = std::stoul(note[1]);
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(dropped, unsigned(requests + 1)) << errors;
}

// Every line once, in arrival order, whole: written at once to a file, or queued and written
// in batches to a pipe.
TEST(Cli, ListenWritesEveryLineInOrderToAFileAndToAPipe)
{
    for (const auto out : {CliProcess::Stdout::File, CliProcess::Stdout::Read}) {
        const std::uint16_t port = freeUdpPort();
        CliProcess listener({"listen", std::to_string(port), "--json"}, out);
        ASSERT_EQ(listener.readLine(), "listening on port " + std::to_string(port));
        const int requests = 300;
        for (int i = 0; i < requests; ++i) {
            const std::string id = std::to_string(i);
            ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, id.c_str(), 1, "222", "u", "Coment\xE1rio",
                                     "", "", 0), 0);
        }
        std::string text;
        if (out == CliProcess::Stdout::Read) {
            for (int i = 0; i < requests; ++i)
                text += listener.readLine() + "\n";
        }
        listener.signal(SIGTERM);
        std::string rest;
        EXPECT_EQ(listener.finish(&rest), 0);
        if (out == CliProcess::Stdout::File) {
            EXPECT_EQ(rest, "") << "only the status line goes to stderr";
            text = listener.fileOutput();
        }
        std::istringstream lines(text);
        std::string line;
        for (int i = 0; i < requests; ++i) {
            ASSERT_TRUE(std::getline(lines, line)) << "line " << i << " of " << text.size() << " bytes";
            const std::string rest = R"(","command":"record","recorder":")" + std::to_string(i)
                + R"(","channel":1,"extension":"222","user":"u","comment":"Comentário","dialed":"",)"
                  R"("caller":"","type":0})";
            ASSERT_GT(line.size(), 39u) << line;
            EXPECT_TRUE(isTimestamp(line.substr(9, 27))) << line;
            EXPECT_EQ(line.substr(36), rest);
        }
        EXPECT_FALSE(std::getline(lines, line)) << "a line too many: " << line;
    }
}

// With VADUV_DEBUG=1 and a stderr that nobody reads, malformed datagrams cannot stop the
// receiver: their lines are dropped once the pipe is full, handlers still run and pings are
// still answered; once stderr is read again, the next line is preceded by how many were lost.
TEST(Cli, DebugLinesNeverHoldTheReceiver)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no write that does not wait on an anonymous pipe";
#endif
    const std::uint16_t port = freeUdpPort();
    CliProcess listener({"listen", std::to_string(port)}, CliProcess::Stdout::ErrorsHeld,
                        {"VADUV_DEBUG=1"});
    // Its "listening" line is in the held pipe: wait for its answers instead (a ping to a port
    // not bound yet fails at once).
    bool up = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !up && std::chrono::steady_clock::now() < until;) {
        up = vaduv_Ping("127.0.0.1", port) >= 0;
        if (!up)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << "vaduv listen did not start";

    RawSocket raw;
    int sent = 0;
    for (int round = 0; round < 20; ++round) {
        // ~80 bytes of debug line each: 20 rounds fill the one-page pipe many times over.
        for (int k = 0; k < 30; ++k)
            ASSERT_TRUE(raw.sendTo({'x', 'y'}, port, "127.0.0.1"));
        EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0) << "round " << round;
        const std::string id = std::to_string(round);
        ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, id.c_str(), 1, "222", "u", "", "", "", 0), 0)
            << "round " << round;
        EXPECT_NE(listener.nextLine(VADUV_CMD_RECORD).find("recorder=\"" + id + "\""),
                  std::string::npos) << "round " << round;
        ++sent;
    }
    EXPECT_EQ(sent, 20);
    const std::string before = listener.heldErrors();
    EXPECT_NE(before.find("vaduv: listener dropped 2 bytes from "), std::string::npos) << before;
    EXPECT_LE(before.size(), 4096u + 512u);

    // The pipe has room again: the next line goes out, the count of the lost ones first.
    ASSERT_TRUE(raw.sendTo({'x', 'y'}, port, "127.0.0.1"));
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "last", 1, "222", "u", "", "", "", 0), 0);
    EXPECT_NE(listener.nextLine(VADUV_CMD_RECORD), "");
    const std::string after = listener.heldErrors();
    std::smatch note;
    ASSERT_TRUE(std::regex_search(after, note, std::regex("^vaduv: ([0-9]+) debug lines? dropped\n")))
        << after;
    EXPECT_GT(std::stoul(note[1]), 0u);
    EXPECT_LE(std::stoul(note[1]), 600u);
    EXPECT_EQ(note.suffix().str().rfind("vaduv: listener dropped 2 bytes from ", 0), 0u) << after;

    listener.signal(SIGTERM);
    EXPECT_EQ(listener.finish(nullptr, 3s), 0);
}

struct Failure {
    std::vector<std::string> args;
    int status;
    std::string message;
};

TEST(Cli, FailuresGiveTheReasonAndTheStatusForIt)
{
    RawSocket silentSocket; // bound and never answering: no other test can take the port meanwhile
    const std::string silent = std::to_string(silentSocket.port());
    const std::string longText(1300, 'x');
    const std::vector<Failure> cases = {
        {{}, 2, "subcommand is required"},
        {{"jump"}, 2, "unknown command 'jump'"},
        {{"listen", "0"}, 2, "not in range 1 to 65535"},
        {{"listen", "70000"}, 2, "not in range 1 to 65535"},
        {{"ping", "127.0.0.1", "x1"}, 2, "PORT"},
        {{"ping", "127.0.0.1", silent, "--count", "0"}, 2, "--count"},
        // Only plain decimal numbers: a NaN interval used to pass the range check and ping
        // without a pause; hexadecimal or octal ports reached a port nobody typed.
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "nan"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "-nan"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "inf"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "-1"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "-0"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "1e-9"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "0x1p-4"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "."}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "3", "-i", "3601"}, 2, "--interval"},
        {{"ping", "127.0.0.1", silent, "-c", "0x3"}, 2, "--count"},
        {{"ping", "127.0.0.1", silent, "-c", " 3"}, 2, "--count"},
        {{"ping", "127.0.0.1", "0x10"}, 2, "PORT"},
        {{"listen", "0x50"}, 2, "PORT"},
        {{"listen", "-"}, 2, "PORT"},
        {{"status", "127.0.0.1", "6001", "--status", "1e2"}, 2, "--status"},
        {{"status", "127.0.0.1", "6001", "--channel", "99999999999999999999"}, 2, "--channel"},
        {{"stop", "127.0.0.1", "6001", "--type", "0b1"}, 2, "--type"},
        // The library judges addresses, not the peer: no lookup of its own, no laxer rules.
        {{"ping", "127.1", silent}, 2, vaduv_StrError(VADUV_ERR_BAD_ADDRESS)},
        {{"ping", "999.1.1.1", "6001"}, 2, vaduv_StrError(VADUV_ERR_BAD_ADDRESS)},
        {{"start", "127.0.0.1", "6001", "--channel", "1.5"}, 2, "--channel"},
        // A channel or call type wider than the receiver's 16 bits would arrive changed.
        {{"start", "127.0.0.1", "6001", "--channel", "32768"}, 2, "--channel"},
        {{"fields", "127.0.0.1", "6001", "--type", "-32769"}, 2, "--type"},
        {{"status", "127.0.0.1", "6001", "--status", "40000"}, 2, "--status"},
        {{"stop", "127.0.0.1", "6001", "--colour", "red"}, 2, "--colour"},
        {{"stop", "127.0.0.1", "6001", "--user"}, 2, "--user"},
        {{"fields", "127.0.0.1", "6001", "--user", "\xFF"}, 2, "--user"},
        {{"fields", "127.0.0.1", "6001", "--user", "日本"}, 2, "--user"},
        {{"start", "127.0.0.1", silent, "--comment", longText},
         2, vaduv_StrError(VADUV_ERR_TOO_LONG_COMMENT)},
        {{"status", "127.0.0.1", silent, "--recorder", longText},
         2, vaduv_StrError(VADUV_ERR_TOO_LONG_RECORDER_ID)},
        // One byte past the header's room, with the default extension "222".
        {{"status", "127.0.0.1", silent, "--recorder", std::string(VADUV_STATUS_TEXT_ROOM - 2, 'r')},
         2, vaduv_StrError(VADUV_ERR_TOO_LONG_EXTENSION)},
        {{"ping", "127.0.0.1", silent}, 1, vaduv_StrError(VADUV_ERR_NO_ANSWER)},
        // "-h" as a value is sent, not taken for a help request.
        {{"stop", "127.0.0.1", silent, "--user", "-h"}, 1, vaduv_StrError(VADUV_ERR_NO_ANSWER)},
    };
    for (const auto &c : cases) {
        CliProcess child(c.args);
        std::string out;
        EXPECT_EQ(child.finish(&out), c.status) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// An empty key file name is what a script passes when its variable is unset: it meant a key,
// so it fails as a missing file does, and nothing leaves in clear.
TEST(Cli, AnEmptyKeyFileNameFailsClosed)
{
    RawSocket target;
    const std::string p = std::to_string(target.port());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status = 1;
        std::string message = vaduv_StrError(VADUV_ERR_KEY_MISSING);
    };
    const std::vector<Case> cases = {
        {"option", {"ping", "127.0.0.1", p, "--key-file", ""}, {}},
        {"option, listen", {"listen", std::to_string(freeUdpPort()), "--key-file", ""}, {}},
        // The parser itself takes "--key-file=" for a missing value: bad input.
        {"option=", {"start", "127.0.0.1", p, "--key-file="}, {}, 2, "--key-file"},
#ifndef _WIN32 // Windows' environment cannot hold a variable set to nothing
        {"variable", {"status", "127.0.0.1", p}, {"VADUV_KEY_FILE="}},
        {"variable, listen", {"listen", std::to_string(freeUdpPort())}, {"VADUV_KEY_FILE="}},
#endif
    };
    for (const auto &c : cases) {
        CliProcess child(c.args, CliProcess::Stdout::Read, c.env);
        std::string out;
        EXPECT_EQ(child.finish(&out), c.status) << c.name << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left in clear";
}

TEST(Cli, HelpAndVersion)
{
    const std::vector<Failure> cases = {
        {{"--help"}, 0, "listen"},
        {{"--help"}, 0, "Exit status: 0 success, 1 no answer"},
        {{"--version"}, 0, "vaduv " VADUV_VERSION_STRING " (library " VADUV_VERSION_STRING ")\n"},
        {{"listen", "--help"}, 0, "--json"},
        {{"ping", "-h"}, 0, "--count"},
        // The server window's sample call is the default, and the help says so.
        {{"start", "--help"}, 0, "=velkandor"},
        {{"stop", "--help"}, 0, "=Um comentário qualquer"},
        {{"start", "--help"}, 0, "--type INT:INT in [-32768 - 32767]=0"},
        {{"fields", "--help"}, 0, "--type INT:INT in [-32768 - 32767]=1"},
        {{"status", "--help"}, 0, "--status INT"},
    };
    for (const auto &c : cases) {
        CliProcess child(c.args);
        std::string out;
        EXPECT_EQ(child.finish(&out), c.status) << c.args[0];
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

} // namespace
