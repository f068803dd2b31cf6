// SPDX-License-Identifier: MIT
// `vaduv batch` as a child process: JSON requests on its input, against `vaduv listen` children,
// a listener in this process, and raw stations that answer pings only when the test says so.
#include "cli_process.h"
#include "ports.h"
#include "udp_peer.h"

#include <vaduv/defines.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vaduv::test;
using Json = nlohmann::ordered_json;

namespace {

struct BatchRun {
    int status = -1;
    std::vector<std::string> answers;  // standard output: one JSON object per line
    std::vector<std::string> messages; // standard error
    std::map<long, Json> byLine;       // the answers by their input line

    const Json &at(long line) const
    {
        static const Json none;
        const auto it = byLine.find(line);
        return it == byLine.end() ? none : it->second;
    }
};

// Splits what a batch child printed (its output and errors share one pipe) and reads the answers.
void collect(const std::string &out, BatchRun &run)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("{")) {
            run.messages.push_back(line);
            continue;
        }
        run.answers.push_back(line);
        const Json answer = Json::parse(line, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << "not a JSON object: " << line;
        ASSERT_TRUE(answer.contains("line")) << line;
        EXPECT_TRUE(run.byLine.emplace(answer["line"].get<long>(), answer).second)
            << "answered twice: " << line;
    }
}

// `vaduv batch OPTIONS...` with input as its whole standard input.
BatchRun runBatch(const std::string &input, const std::vector<std::string> &options = {},
                  const std::vector<std::string> &env = {})
{
    std::vector<std::string> args = {"batch"};
    args.insert(args.end(), options.begin(), options.end());
    CliProcess batch(args, CliProcess::Stdout::Read, env, CliProcess::Stdin::Pipe);
    // From a thread: a large input fills the pipe while the child's answers fill the other.
    std::thread feeder([&] {
        batch.writeInput(input);
        batch.closeInput();
    });
    std::string out;
    BatchRun run;
    run.status = batch.finish(&out, 30s);
    feeder.join();
    collect(out, run);
    return run;
}

std::string request(const char *cmd, std::uint16_t port, const std::string &members = "",
                    const std::string &id = "")
{
    std::string line = "{";
    if (!id.empty())
        line += "\"id\":" + id + ",";
    line += std::string("\"cmd\":\"") + cmd + "\",\"host\":\"127.0.0.1\",\"port\":"
        + std::to_string(port);
    if (!members.empty())
        line += "," + members;
    return line + "}\n";
}

// A `vaduv listen --json` child's next request, without its time of arrival.
std::string nextRequest(CliProcess &listener)
{
    const std::string line = listener.readLine(20s);
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object())
        return "not JSON: " + line;
    request.erase("time");
    return request.dump();
}

class Listeners : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto &l : listeners) {
            l->signal(SIGTERM);
            EXPECT_EQ(l->finish(), 0);
        }
    }

    // `vaduv listen PORT --json OPTIONS...` on a free port; its port.
    std::uint16_t startListener(const std::vector<std::string> &options = {})
    {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), options.begin(), options.end());
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::uint16_t port = freeUdpPort();
            if (auto l = CliProcess::listen(port, all)) {
                listeners.push_back(std::move(l));
                return port;
            }
        }
        ADD_FAILURE() << "vaduv listen did not start";
        return 0;
    }

    std::vector<std::unique_ptr<CliProcess>> listeners;
};

// Every kind of request, each answered with its id as given; the listener gets what was asked.
// One destination: the requests run one after another, so the answers come in input order.
TEST_F(Listeners, MixedBatchAnswersEveryRequestWithItsId)
{
    const std::uint16_t port = startListener();
    ASSERT_NE(port, 0);
    const std::string input =
        request("start", port, R"("user":"João","channel":-32768)", "1")
        + request("stop", port, "", R"("two")")
        + request("fields", port, R"("recorder":"r€","comment":"")", R"({"call":[3,"x"],"a":1.5})")
        + request("status", port, R"("status":3,"channel":70000)")
        + request("ping", port, "", "null");
    const BatchRun run = runBatch(input);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 5u) << ::testing::PrintToString(run.messages);
    EXPECT_EQ(run.answers[0], R"({"id":1,"line":1,"ok":true})");
    EXPECT_EQ(run.answers[1], R"({"id":"two","line":2,"ok":true})");
    EXPECT_EQ(run.answers[2], R"({"id":{"call":[3,"x"],"a":1.5},"line":3,"ok":true})");
    EXPECT_EQ(run.answers[3], R"({"line":4,"ok":true})");
    const Json &ping = run.at(5);
    EXPECT_EQ(run.answers[4].rfind(R"({"id":null,"line":5,"ok":true,"rtt_us":)", 0), 0u)
        << run.answers[4];
    EXPECT_GT(ping.value("rtt_us", -1), 0);
    EXPECT_LE(ping.value("rtt_ms", -1) * 1000, ping.value("rtt_us", -1) + 1000);
    EXPECT_TRUE(run.messages.empty()) << run.messages.front();

    CliProcess &listener = *listeners.front();
    EXPECT_EQ(nextRequest(listener),
              R"({"command":"record","recorder":"001","channel":-32768,"extension":"222","user":"João",)"
              R"("comment":"Um comentário qualquer","dialed":"3344551122","caller":"3344559988","type":0})");
    EXPECT_EQ(nextRequest(listener),
              R"({"command":"stop_rec","recorder":"001","channel":1,"extension":"222","user":"velkandor",)"
              R"("comment":"Um comentário qualquer","dialed":"3344551122","caller":"3344559988","type":0})");
    EXPECT_EQ(nextRequest(listener),
              R"({"command":"set_fields","recorder":"r€","channel":1,"extension":"222","user":"velkandor",)"
              R"("comment":"","dialed":"3344551122","caller":"3344559988","type":1})");
    EXPECT_EQ(nextRequest(listener),
              R"({"command":"status","recorder":"001","channel":70000,"extension":"222","status":3})");
}

struct Bad {
    std::string line; // without its newline
    std::string reason;
    std::string id;   // as echoed, "" when it cannot be read
};

// Each malformed line gets its own answer (with the id when it could be read) and sends
// nothing; the lines around it still run; the exit status says bad input.
TEST_F(Listeners, MalformedLinesAreAnsweredAndTheRunGoesOn)
{
    const std::uint16_t port = startListener();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);
    const std::string to = R"("host":"127.0.0.1","port":)" + p;
    const std::vector<Bad> cases = {
        {"garbage", "not JSON at byte 1", ""},
        {R"({"cmd":"ping",)" + to, "not JSON", ""},
        {"{\"cmd\":\"ping\",\"host\":\"\xFF\",\"port\":1}", "not JSON", ""},
        {"[1,2]", "not a JSON object", ""},
        {std::string(40, '[') + std::string(40, ']'), "nested deeper than 32 levels", ""},
        {R"({"id":"a","host":"h","port":1})", "cmd missing", R"("a")"},
        {R"({"id":2,"cmd":"jump",)" + to + "}", "cmd: not one of start, stop, fields, status, ping", "2"},
        {R"({"id":3,"cmd":"start","port":1})", "host missing", "3"},
        {R"({"id":4,"cmd":"start","host":7,"port":1})", "host: not a string", "4"},
        {R"({"id":5,"cmd":"start","host":"127.0.0.1"})", "port missing", "5"},
        {R"({"cmd":"start","host":"127.0.0.1","port":0})", "port: 0 is not in the range 1 to 65535", ""},
        {R"({"cmd":"start","host":"127.0.0.1","port":65536})", "port: 65536 is not in the range", ""},
        {R"({"cmd":"start","host":"127.0.0.1","port":"6001"})", "port: not an integer", ""},
        {R"({"cmd":"start","host":"127.0.0.1","port":6001.5})", "port: not an integer", ""},
        // The subcommands' ranges: 16 bits for a call's channel and type, 32 for a report's channel.
        {R"({"cmd":"start","channel":32768,)" + to + "}", "channel: 32768 is not in the range -32768 to 32767", ""},
        {R"({"cmd":"fields","type":-32769,)" + to + "}", "type: -32769 is not in the range", ""},
        {R"({"cmd":"status","channel":2147483648,)" + to + "}",
         "channel: 2147483648 is not in the range -2147483648 to 2147483647", ""},
        {R"({"cmd":"status","status":40000,)" + to + "}", "status: 40000 is not in the range", ""},
        {R"({"cmd":"stop","channel":true,)" + to + "}", "channel: not an integer", ""},
        {R"({"cmd":"start","user":"日本",)" + to + "}", "user: holds U+0000 or a character Windows-1252 cannot hold", ""},
        {R"({"cmd":"start","comment":"a\u0000b",)" + to + "}", "comment: holds U+0000", ""},
        {R"({"cmd":"start","user":5,)" + to + "}", "user: not a string", ""},
        // A misspelt or misplaced field would otherwise send its default.
        {R"({"cmd":"start","chanel":2,)" + to + "}", "'chanel' is not a field of start", ""},
        {R"({"cmd":"status","user":"x",)" + to + "}", "'user' is not a field of status", ""},
        {R"({"cmd":"ping","recorder":"1",)" + to + "}", "'recorder' is not a field of ping", ""},
        {R"({"cmd":"start","user":")" + std::string(20000, 'u') + "\"," + to + "}",
         "longer than 16384 bytes", ""},
        // An id is echoed as JSON, with C1 controls escaped like every text we print.
        {"{\"id\":\"\xC2\x85\",\"cmd\":\"jump\"," + to + "}", "cmd: not one of", R"("\u0085")"},
    };
    std::string input;
    for (const Bad &c : cases)
        input += c.line + "\n";
    // Blank lines are skipped (still counted), a CRLF line end is taken.
    input += "\n  \n";
    input += request("start", port, R"("comment":")" + std::string(1300, 'c') + "\"");
    const std::size_t tooLongLine = cases.size() + 3;
    input += request("start", port, R"("recorder":"after")", "99");
    input.insert(input.size() - 1, "\r");
    const std::size_t goodLine = tooLongLine + 1;

    const BatchRun run = runBatch(input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.answers.size(), cases.size() + 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json &answer = run.at(long(i + 1));
        const std::string reason = answer.value("reason", "");
        EXPECT_EQ(answer.value("ok", true), false) << cases[i].line.substr(0, 80);
        EXPECT_EQ(answer.value("malformed", false), true) << cases[i].line.substr(0, 80);
        EXPECT_NE(reason.find(cases[i].reason), std::string::npos)
            << cases[i].line.substr(0, 80) << " -> " << reason;
        EXPECT_EQ(answer.contains("error"), false) << "nothing was sent";
        if (cases[i].id.empty())
            EXPECT_FALSE(answer.contains("id")) << reason;
        else
            EXPECT_NE(std::find(run.answers.begin(), run.answers.end(),
                                "{\"id\":" + cases[i].id + ",\"line\":" + std::to_string(i + 1)
                                    + ",\"ok\":false,\"malformed\":true,\"reason\":"
                                    + Json(reason).dump() + "}"),
                      run.answers.end())
                << cases[i].line;
    }
    // Texts too long for one datagram: the library refuses them (bad input), nothing is sent.
    const Json &tooLong = run.at(long(tooLongLine));
    EXPECT_EQ(tooLong.value("error", 0), VADUV_ERR_TOO_LONG_COMMENT);
    EXPECT_EQ(tooLong.value("reason", ""), vaduv_StrError(VADUV_ERR_TOO_LONG_COMMENT));
    EXPECT_FALSE(tooLong.contains("malformed"));
    EXPECT_EQ(run.at(long(goodLine)).dump(), R"({"id":99,"line":)" + std::to_string(goodLine)
                                                  + R"(,"ok":true})");
    EXPECT_TRUE(nextRequest(*listeners.front()).starts_with(R"({"command":"record","recorder":"after",)"));
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), "vaduv: batch: " + std::to_string(cases.size() + 2)
                                       + " requests: 1 ok, 0 failed, 1 bad input, "
                                       + std::to_string(cases.size()) + " malformed, 0 not sent");
}

TEST(Batch, DestinationThatDoesNotAnswerGivesTheReasonAndExitStatus1)
{
    RawSocket silent1, silent2; // bound and never answering
    const BatchRun run = runBatch(request("ping", silent1.port(), "", "1")
                                  + request("start", silent2.port(), "", "2"));
    EXPECT_EQ(run.status, 1);
    for (const long line : {1, 2}) {
        const Json &answer = run.at(line);
        EXPECT_EQ(answer.value("id", 0), line);
        EXPECT_EQ(answer.value("ok", true), false);
        EXPECT_EQ(answer.value("error", 0), VADUV_ERR_NO_ANSWER);
        EXPECT_EQ(answer.value("reason", ""), vaduv_StrError(VADUV_ERR_NO_ANSWER));
    }
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0],
              "vaduv: batch: 2 requests: 0 ok, 2 failed, 0 bad input, 0 malformed, 0 not sent");
}

TEST(Batch, EmptyInputEndsAtOnceWithNothingToSay)
{
    for (const std::string input : {"", "\n", " \n\t\n\r\n"}) {
        const BatchRun run = runBatch(input);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.answers.empty());
        EXPECT_TRUE(run.messages.empty());
    }
}

// Starts and stops interleaved over three listeners, many in flight: each listener sees its
// requests exactly in input order, so no stop overtakes its start.
TEST_F(Listeners, RequestsToOneDestinationRunInInputOrder)
{
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 3; ++i)
        ports.push_back(startListener());
    ASSERT_EQ(std::count(ports.begin(), ports.end(), 0), 0);
    constexpr int kPairs = 40;
    std::string input;
    for (int n = 0; n < kPairs; ++n) {
        for (std::size_t l = 0; l < ports.size(); ++l)
            input += request("start", ports[l], "\"recorder\":\"" + std::to_string(n) + "\"");
        for (std::size_t l = 0; l < ports.size(); ++l)
            input += request("stop", ports[l], "\"recorder\":\"" + std::to_string(n) + "\"");
    }
    const BatchRun run = runBatch(input, {"--parallel", "16"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.answers.size(), std::size_t(kPairs) * 6);
    for (std::size_t l = 0; l < ports.size(); ++l) {
        for (int n = 0; n < kPairs; ++n) {
            for (const char *command : {"record", "stop_rec"}) {
                const std::string expected = std::string(R"({"command":")") + command
                    + R"(","recorder":")" + std::to_string(n) + "\"";
                const std::string got = nextRequest(*listeners[l]);
                ASSERT_EQ(got.substr(0, expected.size()), expected) << "listener " << l;
            }
        }
    }
}

// A raw station that answers a ping only when told to: while it holds one, that request is
// in flight.
class HeldStation {
public:
    std::uint16_t port() const { return m_socket.port(); }

    // Takes what arrived within wait; true when a ping not yet answered is held.
    bool poll(std::chrono::milliseconds wait)
    {
        sockaddr_in6 from{};
        const auto datagram = m_socket.receive(wait, &from);
        // A plain ping: the 16-byte header, type 1; its sender id and sequence make its key.
        if (datagram && datagram->size() == 16 && (*datagram)[3] == 1
            && !m_answered.count(key(*datagram))) {
            m_held = *datagram;
            m_from = from;
        }
        return !m_held.empty();
    }

    // Answers the ping held with its pong (the same header, type 2).
    void answer()
    {
        ASSERT_FALSE(m_held.empty());
        std::vector<std::uint8_t> pong = m_held;
        pong[3] = 2;
        m_answered.insert(key(m_held));
        m_held.clear();
        ASSERT_TRUE(m_socket.sendTo(pong, m_from));
    }

private:
    static std::string key(const std::vector<std::uint8_t> &d) { return {d.begin() + 4, d.end()}; }

    RawSocket m_socket;
    std::vector<std::uint8_t> m_held;
    sockaddr_in6 m_from{};
    std::set<std::string> m_answered;
};

struct HoldCase {
    const char *parallel;
    std::vector<int> stations;           // the station of each ping, in input order
    std::vector<std::set<int>> inFlight; // which stations hold a ping, wave after wave
};

// --parallel bounds what is in flight, and a second request to a station waits for its first.
TEST(Batch, ParallelBoundsWhatIsInFlightAndADestinationTakesOneAtATime)
{
    const std::vector<HoldCase> cases = {
        {"2", {0, 1, 2, 3, 0}, {{0, 1}, {2, 3}, {0}}},
        {"4", {0, 0, 1, 2, 2}, {{0, 1, 2}, {0, 2}}},
        {"1", {2, 1, 0}, {{2}, {1}, {0}}},
    };
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(std::string("--parallel ") + c.parallel);
        std::vector<std::unique_ptr<HeldStation>> stations;
        for (int i = 0; i < 4; ++i)
            stations.push_back(std::make_unique<HeldStation>());
        std::string input;
        for (const int s : c.stations)
            input += request("ping", stations[std::size_t(s)]->port());
        CliProcess batch({"batch", "--parallel", c.parallel}, CliProcess::Stdout::Read, {},
                         CliProcess::Stdin::Pipe);
        ASSERT_TRUE(batch.writeInput(input));
        batch.closeInput();
        for (const std::set<int> &wave : c.inFlight) {
            // Every ping of the wave is sent at once; one beyond it would come within this
            // quiet time after the first, well inside the first one's 2 s give-up. The first
            // may take a while (a program starting under Wine).
            std::set<int> held;
            const auto start = std::chrono::steady_clock::now();
            auto quietSince = start;
            while (held.empty() ? std::chrono::steady_clock::now() - start < 20s
                                : std::chrono::steady_clock::now() - quietSince < 500ms) {
                for (std::size_t s = 0; s < stations.size(); ++s) {
                    if (stations[s]->poll(1ms) && held.insert(int(s)).second)
                        quietSince = std::chrono::steady_clock::now();
                }
            }
            EXPECT_EQ(held, wave);
            for (const int s : held)
                stations[std::size_t(s)]->answer();
        }
        std::string out;
        EXPECT_EQ(batch.finish(&out), 0) << out;
        BatchRun run;
        collect(out, run);
        EXPECT_EQ(run.answers.size(), c.stations.size()) << out;
        for (const auto &[line, answer] : run.byLine)
            EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    }
}

// A stop lets the request in flight finish and answers those read but not sent.
TEST(Batch, StopSignalFinishesWhatIsInFlightAndAnswersTheRest)
{
    HeldStation station; // never answers here
    CliProcess batch({"batch"}, CliProcess::Stdout::Read, {}, CliProcess::Stdin::Pipe);
    ASSERT_TRUE(batch.writeInput(request("ping", station.port(), "", "1")
                                 + request("ping", station.port(), "", "2")
                                 + request("ping", station.port(), "", "3")));
    // The input stays open: only the signal ends this batch.
    // Up to 10 s: the program may still be starting (Wine on a busy machine).
    bool inFlight = false;
    for (int i = 0; i < 1000 && !inFlight; ++i)
        inFlight = station.poll(10ms);
    ASSERT_TRUE(inFlight);
    batch.signal(SIGTERM);
    std::string out;
    EXPECT_EQ(batch.finish(&out, 10s), 1) << out;
    BatchRun run;
    collect(out, run);
    EXPECT_EQ(run.at(1).value("error", 0), VADUV_ERR_NO_ANSWER) << out;
    for (const long line : {2, 3}) {
        EXPECT_EQ(run.at(line).value("id", 0), line) << out;
        EXPECT_EQ(run.at(line).value("reason", ""), "not sent: the batch was stopped") << out;
        EXPECT_FALSE(run.at(line).contains("error"));
    }
    ASSERT_EQ(run.messages.size(), 1u) << out;
    EXPECT_EQ(run.messages[0],
              "vaduv: batch stopped: 3 requests: 0 ok, 1 failed, 0 bad input, 0 malformed, 2 not sent");
}

// Nobody reads the answers: the batch stops reading its input after a bounded amount, rather
// than holding ever more, and a stop still ends it.
TEST(Batch, BlockedOutputHoldsTheInputBackAndAStopStillEndsIt)
{
    const std::uint16_t port = enableOnFreePort(); // this process answers the pings
    ASSERT_NE(port, 0);
    CliProcess batch({"batch"}, CliProcess::Stdout::Blocked, {}, CliProcess::Stdin::Pipe);
    std::string block;
    for (int i = 0; i < 100; ++i)
        block += request("ping", port);
    std::atomic<long> taken{0};
    std::thread feeder([&] {
        while (taken < 1000000 && batch.writeInput(block))
            taken += 100;
    });
    // Until it has taken some (it has started: a program starts slowly under Wine) and then
    // nothing more for two seconds.
    long last = -1;
    for (int waited = 0; waited < 60 && (taken == 0 || taken != last); waited += 2) {
        last = taken;
        std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(taken.load(), last) << "still reading after a minute";
    // What it holds: the answers queued, the jobs held, one read's worth, and the pipes.
    EXPECT_LT(taken.load(), 20000);
    batch.signal(SIGTERM);
    std::string out;
    EXPECT_EQ(batch.finish(&out, 10s), 1) << out;
    feeder.join();
    vaduv_Disable();
    EXPECT_NE(out.find("vaduv: batch stopped: "), std::string::npos) << out;
}

// --key-file like every subcommand: sealed requests to a listener with the same key, and a
// missing key file refuses each request with the library's reason.
TEST_F(Listeners, KeyFileSealsTheRequests)
{
    // Taken back at once either way: a refused key also stays configured (and refuses all).
    const std::uint8_t probe[VADUV_KEY_BYTES] = {};
    const bool canSeal = vaduv_SetKey(probe, nullptr) == 0;
    vaduv_SetKey(nullptr, nullptr);
    if (!canSeal)
        GTEST_SKIP() << "this build cannot seal";
    const auto dir = std::filesystem::temp_directory_path()
        / ("vaduv-batch-" + std::to_string(freeUdpPort()));
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "link.key").string();
    ASSERT_EQ(CliProcess::run({"keygen", key}), 0);
    const std::uint16_t port = startListener({"--key-file", key});
    ASSERT_NE(port, 0);

    const BatchRun sealed = runBatch(request("start", port, R"("user":"sealed")"), {"--key-file", key});
    EXPECT_EQ(sealed.status, 0);
    EXPECT_EQ(sealed.at(1).value("ok", false), true);
    EXPECT_NE(nextRequest(*listeners.front()).find(R"("user":"sealed")"), std::string::npos);

    const BatchRun missing = runBatch(request("start", port),
                                      {"--key-file", (dir / "none.key").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.at(1).value("error", 0), VADUV_ERR_KEY_MISSING);
    std::filesystem::remove_all(dir);
}

} // namespace
