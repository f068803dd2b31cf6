// SPDX-License-Identifier: MIT
// The library through its exported C interface, over loopback inside one process.
#include "defines.h"
#include "handler_recorder.h"
#include "ports.h"
#include "recording_listener.h"
#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "wine.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vaduv::test;
using Clock = std::chrono::steady_clock;

namespace {

// Owns the listener and the handler slots for one test.
class ListenerTest : public RecordingListener {};

TEST(Listener, EnableDisableAndReEnable)
{
    EXPECT_EQ(vaduv_Disable(), 0); // nothing enabled: harmless
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    EXPECT_EQ(vaduv_Disable(), 0);
    EXPECT_EQ(vaduv_Disable(), 0);
    // The port is free again once Disable returns, and the same port binds again.
    ASSERT_EQ(vaduv_Enable(port), 0);
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    // Enable while enabled moves the listener: the old port is released.
    const std::uint16_t other = freeUdpPort();
    ASSERT_EQ(vaduv_Enable(other), 0);
    EXPECT_GE(vaduv_Ping("127.0.0.1", other), 0);
    sockaddr_in6 old = loopback(port);
    const SocketHandle fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&old), sizeof old), 0);
    closeSocket(fd);
    EXPECT_EQ(vaduv_Disable(), 0);
}

#ifdef __linux__
// The threads of this process that carry name (as `top -H` and debuggers show them).
int threadsNamed(std::string_view name)
{
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    return n;
}

// The receiver names itself as it starts, perhaps just after Enable returned.
int threadsNamedSoon(std::string_view name, int expected)
{
    const auto until = Clock::now() + 2s;
    int n = threadsNamed(name);
    for (; n != expected && Clock::now() < until; n = threadsNamed(name))
        std::this_thread::sleep_for(1ms);
    return n;
}

TEST(Listener, ItsThreadCarriesANameAndGoesWithDisable)
{
    ASSERT_EQ(threadsNamed("vaduv-listener"), 0);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(threadsNamedSoon("vaduv-listener", 1), 1);
    ASSERT_EQ(vaduv_Enable(freeUdpPort()), 0); // moved: the old receiver is gone
    EXPECT_EQ(threadsNamedSoon("vaduv-listener", 1), 1);
    EXPECT_EQ(vaduv_Disable(), 0);
    EXPECT_EQ(threadsNamed("vaduv-listener"), 0);
}
#endif

TEST(Listener, PortInUseFailsAndLeavesNothingListening)
{
    const std::uint16_t first = enableOnFreePort();
    ASSERT_NE(first, 0);
    RawSocket holder; // holds a port for IPv4 and IPv6
    EXPECT_EQ(vaduv_Enable(holder.port()), -1);
    // The failed Enable stopped the old listener too.
    EXPECT_EQ(vaduv_Ping("127.0.0.1", first), -1);
    EXPECT_EQ(vaduv_Disable(), 0); // after a failed Enable
}

TEST(Sender, PingWithoutListenerGivesUpWithinAboutTwoSeconds)
{
    RawSocket silent; // bound and never answering: no other test can take the port meanwhile
    const auto start = Clock::now();
    EXPECT_EQ(vaduv_Ping("127.0.0.1", silent.port()), -1);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 6s);
}

TEST(Sender, BadAddressesFailAtOnce)
{
    for (const char *ip : {"", "999.1.1.1", "1.2.3", "not an address", "::1::2", "-1"}) {
        const auto start = Clock::now();
        EXPECT_EQ(vaduv_Ping(ip, 9), -1) << ip;
        EXPECT_EQ(vaduv_StartRec(ip, 9, "", 1, "", "", "", "", "", VADUV_CALL_INCOMING), -1) << ip;
        EXPECT_LT(Clock::now() - start, 1s) << ip;
    }
    EXPECT_EQ(vaduv_Ping(nullptr, 9), -1);
}

TEST_F(ListenerTest, PingAnswersOverIPv4IPv6AndHostName)
{
    // 127.0.0.2: the reply must leave from the address the ping went to, or the sender
    // (which checks it) would not take it.
    for (const char *ip : {"127.0.0.1", "::1", "localhost", "127.0.0.2", "::ffff:127.0.0.1"}) {
        if (underWine() && std::string_view(ip) == "127.0.0.2") {
            // Wine's WSASendMsg ignores the source address given with IP_PKTINFO.
            std::cout << "[ SKIPPED  ] " << ip << " under Wine\n";
            continue;
        }
        const int rtt = vaduv_Ping(ip, port);
        EXPECT_GE(rtt, 0) << ip;
        EXPECT_LT(rtt, 1000) << ip;
    }
    EXPECT_TRUE(Recorder::instance().commands().empty());
}

// A scripted peer answers each ping in one wrong way; the sender must keep waiting and give
// up, and take only the exact answer.
TEST(Sender, TakesOnlyTheExactAnswerFromThePeerItAsked)
{
    using namespace vaduv::proto;
    struct Case {
        const char *name;
        bool accepted;
        bool fromOtherSocket = false;
        Type type = Type::Pong;
        std::uint64_t senderDelta = 0;
        std::uint32_t sequenceDelta = 0;
        bool trailingByte = false;
    };
    const std::vector<Case> cases = {
        {"exact pong", true},
        {"from another port", false, true},
        {"ack instead of pong", false, false, Type::Ack},
        {"another sender id", false, false, Type::Pong, 1},
        {"another sequence", false, false, Type::Pong, 0, 1},
        {"trailing byte", false, false, Type::Pong, 0, 0, true},
    };
    // Each case has its own peer, all at once: the failing ones wait for the give-up time.
    auto run = [](const Case &c) {
        RawSocket peer, other;
        std::thread script([&] {
            sockaddr_in6 from{};
            const auto ping = peer.receive(3s, &from);
            const auto m = ping ? decode(*ping) : std::nullopt;
            if (!m)
                return;
            Message reply;
            reply.header = {c.type, m->header.sender + c.senderDelta,
                            m->header.sequence + c.sequenceDelta};
            std::vector<std::uint8_t> bytes(kHeaderSize);
            encode(reply, bytes);
            if (c.trailingByte)
                bytes.push_back(0);
            (c.fromOtherSocket ? other : peer).sendTo(bytes, from);
        });
        const auto start = Clock::now();
        const int r = vaduv_Ping("::1", peer.port());
        const auto elapsed = Clock::now() - start;
        script.join();
        if (c.accepted) {
            EXPECT_GE(r, 0) << c.name;
        } else {
            EXPECT_EQ(r, -1) << c.name;
            EXPECT_GE(elapsed, 1500ms) << c.name << ": gave up too early";
        }
    };
    std::vector<std::thread> threads;
    for (const Case &c : cases)
        threads.emplace_back(run, std::cref(c));
    for (auto &t : threads)
        t.join();
}

enum class Kind { Start, Stop, Fields };

struct CallCase {
    const char *name;
    Kind kind;
    std::string recorder, extension, user, comment, dialed, caller;
    std::int32_t channel;
    std::int32_t callType;
    bool fits;
    std::int16_t channelSeen; // the low 16 bits, signed
    std::int16_t typeSeen;
};

void PrintTo(const CallCase &c, std::ostream *os)
{
    *os << c.name;
}

// The header's figure, which the library derives from the datagram layout.
constexpr std::size_t kTextRoom = VADUV_CALL_TEXT_ROOM;

const std::vector<CallCase> &callCases()
{
    static const std::vector<CallCase> cases = {
        {"start_sample", Kind::Start, "001", "222", "velkandor", "Um coment\xE1rio qualquer",
         "3344551122", "3344559988", 1, 0, true, 1, 0},
        {"stop_windows1252", Kind::Stop, "001", "222", "Usu\xE1rio", "coment\xE1rio \x80\x9F\xFF",
         "", "", 7, 0, true, 7, 0},
        {"fields_outgoing", Kind::Fields, "9", "", "", "", "", "", -5, 1, true, -5, 1},
        {"empty_texts", Kind::Start, "", "", "", "", "", "", 0, 0, true, 0, 0},
        {"channel_70000", Kind::Start, "1", "2", "u", "c", "d", "e", 70000, 0, true, 4464, 0},
        {"channel_min", Kind::Stop, "1", "2", "u", "c", "d", "e", INT32_MIN, 65537, true, 0, 1},
        {"call_type_negative", Kind::Fields, "1", "", "", "", "", "", 32768, -1, true, -32768, -1},
        {"longest_comment", Kind::Start, "", "", "", std::string(kTextRoom, 'c'), "", "", 1, 0,
         true, 1, 0},
        {"longest_spread", Kind::Fields, std::string(200, 'r'), std::string(200, 'e'),
         std::string(200, 'u'), std::string(196, 'c'), std::string(200, 'd'),
         std::string(200, 'k'), 1, 1, true, 1, 1},
        {"one_byte_too_many", Kind::Start, "", "", "", std::string(kTextRoom + 1, 'c'), "", "",
         1, 0, false, 0, 0},
        {"too_many_spread", Kind::Stop, std::string(200, 'r'), std::string(200, 'e'),
         std::string(200, 'u'), std::string(197, 'c'), std::string(200, 'd'),
         std::string(200, 'k'), 1, 0, false, 0, 0},
    };
    return cases;
}

class CallDelivery : public ListenerTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallDelivery, ArrivesOnceWithEveryFieldExact)
{
    const CallCase &c = GetParam();
    auto *send = c.kind == Kind::Start ? vaduv_StartRec
        : c.kind == Kind::Stop         ? vaduv_StopRec
                                       : vaduv_SetFields;
    const std::int16_t r = send("127.0.0.1", port, c.recorder.c_str(), c.channel,
                                c.extension.c_str(), c.user.c_str(), c.comment.c_str(),
                                c.dialed.c_str(), c.caller.c_str(), c.callType);
    auto &rec = Recorder::instance();
    if (!c.fits) {
        EXPECT_EQ(r, -1);
        // Refused, not truncated: nothing may arrive.
        EXPECT_FALSE(rec.waitFor([](auto &cmds, auto &) { return !cmds.empty(); }, 300ms));
        return;
    }
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(rec.waitFor([](auto &cmds, auto &) { return !cmds.empty(); }));
    std::this_thread::sleep_for(100ms); // a second delivery would show up here
    const auto cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 1u);
    const Command &got = cmds[0];
    EXPECT_EQ(got.command, c.kind == Kind::Start ? VADUV_CMD_RECORD
                  : c.kind == Kind::Stop         ? VADUV_CMD_STOP_REC
                                                 : VADUV_CMD_SET_FIELDS);
    EXPECT_EQ(got.recorderId, c.recorder);
    EXPECT_EQ(got.channel, c.channelSeen);
    EXPECT_EQ(got.extension, c.extension);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.comment, c.comment);
    EXPECT_EQ(got.dialedNumber, c.dialed);
    EXPECT_EQ(got.callerId, c.caller);
    EXPECT_EQ(got.callType, c.typeSeen);
    EXPECT_TRUE(rec.reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CallDelivery, ::testing::ValuesIn(callCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListenerTest, NullTextsArriveAsEmpty)
{
    ASSERT_EQ(vaduv_StartRec("::1", port, nullptr, 3, nullptr, nullptr, nullptr, nullptr,
                             nullptr, VADUV_CALL_INCOMING), 0);
    ASSERT_EQ(vaduv_SendStatus("::1", port, nullptr, 3, nullptr, VADUV_STATUS_INITIAL), 0);
    auto &rec = Recorder::instance();
    ASSERT_TRUE(rec.waitFor([](auto &c, auto &s) { return c.size() == 1 && s.size() == 1; }));
    const Command c = rec.commands()[0];
    EXPECT_EQ(c.recorderId + c.extension + c.user + c.comment + c.dialedNumber + c.callerId, "");
    EXPECT_EQ(rec.reports()[0].recorderId + rec.reports()[0].extension, "");
}

TEST_F(ListenerTest, StatusReportArrivesWithItsCode)
{
    ASSERT_EQ(vaduv_SendStatus("127.0.0.1", port, "001", 70000, "Ramal \xE1", -3), 0);
    auto &rec = Recorder::instance();
    ASSERT_TRUE(rec.waitFor([](auto &, auto &s) { return !s.empty(); }));
    std::this_thread::sleep_for(100ms);
    const auto reports = rec.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].command, VADUV_CMD_STATUS);
    EXPECT_EQ(reports[0].recorderId, "001");
    EXPECT_EQ(reports[0].channel, 70000); // the status handler takes the whole 32 bits
    EXPECT_EQ(reports[0].extension, "Ramal \xE1");
    EXPECT_EQ(reports[0].status, -3);
    EXPECT_TRUE(rec.commands().empty());
}

TEST_F(ListenerTest, StatusTextRoomIsTheHeadersFigure)
{
    auto &rec = Recorder::instance();
    const std::string recorder(200, 'r');
    const std::string fits(VADUV_STATUS_TEXT_ROOM - recorder.size(), 'e');
    ASSERT_EQ(vaduv_SendStatus("127.0.0.1", port, recorder.c_str(), 1, fits.c_str(), 1), 0);
    ASSERT_TRUE(rec.waitFor([](auto &, auto &s) { return !s.empty(); }));
    EXPECT_EQ(rec.reports()[0].extension, fits);
    const std::string oneMore = fits + "e";
    EXPECT_EQ(vaduv_SendStatus("127.0.0.1", port, recorder.c_str(), 1, oneMore.c_str(), 1), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_TOO_LONG_EXTENSION);
}

// A request its handler slot cannot take is not acknowledged, so the sender learns that it
// was lost; pings are answered all the same, and the request is not remembered.
TEST_F(ListenerTest, RequestsForAnEmptySlotAreNotAcknowledged)
{
    auto &rec = Recorder::instance();
    vaduv_SetCallback(nullptr, nullptr);
    struct Result {
        int command = 0, status = 0;
    } r;
    // Both give up after the usual 2 s: at once, side by side.
    std::thread command([&] {
        r.command = vaduv_StartRec("127.0.0.1", port, "1", 1, "", "", "", "", "", VADUV_CALL_INCOMING);
    });
    std::thread status([&] {
        r.status = vaduv_SendStatus("127.0.0.1", port, "1", 1, "", VADUV_STATUS_RECORDING);
    });
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    command.join();
    status.join();
    EXPECT_EQ(r.command, -1);
    EXPECT_EQ(r.status, -1);
    // One slot filled: its kind is taken, the other still refused.
    vaduv_SetCallback(nullptr, &Recorder::onStatus);
    EXPECT_EQ(vaduv_SendStatus("127.0.0.1", port, "2", 2, "", 1), 0);
    ASSERT_TRUE(rec.waitFor([](auto &, auto &s) { return !s.empty(); }));
    EXPECT_TRUE(rec.commands().empty());

    // A request that was refused is taken once its slot is filled while it is retransmitted.
    vaduv_SetCallback(nullptr, nullptr);
    std::thread late([&] { r.command = vaduv_StopRec("127.0.0.1", port, "3", 3, "", "", "", "", "", 0); });
    std::this_thread::sleep_for(300ms); // the first send and one retransmission were refused
    vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
    late.join();
    EXPECT_EQ(r.command, 0);
    ASSERT_TRUE(rec.waitFor([](auto &c, auto &) { return !c.empty(); }));
    EXPECT_EQ(rec.commands().size(), 1u);
    EXPECT_EQ(rec.commands()[0].recorderId, "3");
}

// Such a request reaches this host's own listener (the system routes 0.0.0.0 and :: to it),
// but no answer could come from the address it went to: refused before anything is sent.
TEST_F(ListenerTest, UnspecifiedMulticastAndBroadcastDestinationsAreRefusedAtOnce)
{
    for (const char *ip : {"0.0.0.0", "::", "::ffff:0.0.0.0", "0.1.2.3", "224.0.0.1",
                           "239.255.255.250", "ff02::1", "::ffff:224.0.0.1", "255.255.255.255"}) {
        const auto start = Clock::now();
        EXPECT_EQ(vaduv_StartRec(ip, port, ip, 1, "", "", "", "", "", 0), -1) << ip;
        EXPECT_EQ(vaduv_LastError(), VADUV_ERR_BAD_ADDRESS) << ip;
        EXPECT_EQ(vaduv_Ping(ip, port), -1) << ip;
        EXPECT_LT(Clock::now() - start, 500ms) << ip;
    }
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0); // every earlier datagram has been handled
    EXPECT_TRUE(Recorder::instance().commands().empty());
}

#ifndef _WIN32 // fork() is POSIX
// A process that forks after using the library: the child sends and exits (through exit(), so
// its exit hooks run); the parent's listener keeps answering, and the child's request, made
// with the sequence number the parent uses next, is a request of its own, not a duplicate.
TEST_F(ListenerTest, ForkedChildSendsAndExitsWithoutHarmingTheParent)
{
    auto &rec = Recorder::instance();
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "parent-1", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(rec.waitFor([](auto &c, auto &) { return c.size() == 1; }));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int r = vaduv_StartRec("127.0.0.1", port, "child", 2, "", "", "", "", "", 0);
        // The child owns no listener: stopping "its" listener must not stop the parent's.
        vaduv_Disable();
        std::exit(r == 0 ? 0 : 10 + vaduv_LastError());
    }
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "parent-2", 3, "", "", "", "", "", 0), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's request failed";
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0) << "the child's exit broke the parent's listener";
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "parent-3", 4, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(rec.waitFor([](auto &c, auto &) { return c.size() >= 4; }));
    std::this_thread::sleep_for(100ms);
    std::multiset<std::string> ids;
    for (const auto &c : rec.commands())
        ids.insert(c.recorderId);
    EXPECT_EQ(ids, (std::multiset<std::string>{"child", "parent-1", "parent-2", "parent-3"}));
}
#endif

// Relays datagrams between senders and the listener, dropping and duplicating some at
// random (fixed seed). Requests and answers are told apart by their source.
class LossyRelay {
public:
    LossyRelay(std::uint16_t listenerPort, double dropRate, double duplicateRate)
        : m_target(loopback(listenerPort)), m_drop(dropRate), m_duplicate(duplicateRate)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~LossyRelay()
    {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_socket.port(); }
    int dropped() const { return m_dropped; }

private:
    void run()
    {
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::map<std::uint32_t, sockaddr_in6> clients; // by sequence number
        while (!m_stop) {
            sockaddr_in6 from{};
            const auto d = m_socket.receive(50ms, &from);
            if (!d || d->size() < vaduv::proto::kHeaderSize)
                continue;
            const std::uint32_t seq = (std::uint32_t((*d)[12]) << 24) | ((*d)[13] << 16)
                | ((*d)[14] << 8) | (*d)[15];
            const bool fromListener = from.sin6_port == m_target.sin6_port;
            if (!fromListener)
                clients[seq] = from;
            else if (!clients.contains(seq))
                continue;
            const sockaddr_in6 to = fromListener ? clients[seq] : m_target;
            if (chance(random) < m_drop) {
                ++m_dropped;
                continue;
            }
            m_socket.sendTo(*d, to);
            if (chance(random) < m_duplicate)
                m_socket.sendTo(*d, to);
        }
    }

    RawSocket m_socket;
    sockaddr_in6 m_target;
    double m_drop, m_duplicate;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_dropped{0};
    std::thread m_thread;
};

TEST_F(ListenerTest, LossNeverDuplicatesAndEverySuccessWasDelivered)
{
    LossyRelay relay(port, 0.3, 0.2);
    constexpr int kThreads = 4, kEach = 15;
    std::vector<int> results(kThreads * kEach, 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                const std::string id = std::to_string(n);
                results[n] = n % 2 ? vaduv_SendStatus("::1", relay.port(), id.c_str(), n, "",
                                                      VADUV_STATUS_RECORDING)
                                   : vaduv_StartRec("::1", relay.port(), id.c_str(), n, "", "",
                                                    "", "", "", VADUV_CALL_INCOMING);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_GT(relay.dropped(), 0);

    auto &rec = Recorder::instance();
    int successes = 0;
    for (const int r : results)
        successes += r == 0;
    // Handlers run after the acknowledgement leaves: allow them to catch up.
    rec.waitFor([&](auto &c, auto &s) { return int(c.size() + s.size()) >= successes; });
    std::this_thread::sleep_for(300ms);
    std::map<std::string, int> seen;
    for (const auto &c : rec.commands())
        ++seen[c.recorderId];
    for (const auto &s : rec.reports())
        ++seen[s.recorderId];
    for (int n = 0; n < kThreads * kEach; ++n) {
        const std::string id = std::to_string(n);
        EXPECT_LE(seen[id], 1) << "request " << n << " reached a handler twice";
        if (results[n] == 0) {
            EXPECT_EQ(seen[id], 1) << "request " << n << " succeeded but never arrived";
        } else {
            EXPECT_EQ(results[n], -1);
        }
    }
    EXPECT_GT(successes, kThreads * kEach / 2); // four tries make most of them get through
}

TEST_F(ListenerTest, ConcurrentSendersWhileTheListenerTurnsOffAndOn)
{
    std::atomic<bool> done{false};
    std::atomic<int> pings{0}, starts{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200 && !done; ++i) {
                const std::string id = std::to_string(t * 1000 + i);
                const int r = t % 2 ? vaduv_Ping("127.0.0.1", port)
                                    : vaduv_StartRec("::1", port, id.c_str(), 1, "", "", "", "",
                                                     "", VADUV_CALL_INCOMING);
                if (r < 0)
                    ++failures;
                else
                    ++(t % 2 ? pings : starts);
            }
        });
    }
    std::thread toggler([&] {
        for (int i = 0; i < 20; ++i) {
            vaduv_Disable();
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(vaduv_Enable(port), 0);
            vaduv_SetCallback(&Recorder::onCommand, i % 2 ? &Recorder::onStatus : nullptr);
            std::this_thread::sleep_for(20ms);
        }
        done = true;
    });
    toggler.join();
    for (auto &t : threads)
        t.join();
    EXPECT_GT(pings + starts, 0);
    // Answered after every earlier datagram was handled (one receiver, in order).
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    // Every acknowledged start reached the handler, exactly once.
    std::set<std::string> ids;
    for (const auto &c : Recorder::instance().commands())
        EXPECT_TRUE(ids.insert(c.recorderId).second) << c.recorderId;
    EXPECT_EQ(int(ids.size()), starts.load());
}

// Crafted datagrams from a raw socket: none may reach a handler or get a reply.
TEST_F(ListenerTest, HostileDatagramsAreDroppedSilently)
{
    using namespace vaduv::proto;
    auto encoded = [](Message m) {
        std::vector<std::uint8_t> out(kMaxDatagram);
        out.resize(encode(m, out));
        return out;
    };
    Message start;
    start.header = {Type::Start, 42, 1};
    start.call = {1, 0, "001", "222", "u", "c", "d", "e"};
    const auto good = encoded(start);
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    Message pong;
    pong.header = {Type::Pong, 42, 2};
    Message ack;
    ack.header = {Type::Ack, 42, 3};
    const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
        {"header only start", std::vector<std::uint8_t>(good.begin(), good.begin() + 16)},
        {"length past the end", with([](auto &b) { b[25] = 100; })},
        {"huge length", with([](auto &b) { b[24] = 0xFF; b[25] = 0xFF; })},
        {"wrong version", with([](auto &b) { b[2] = 9; })},
        {"wrong magic", with([](auto &b) { b[1] = 'X'; })},
        {"unknown type", with([](auto &b) { b[3] = 0x7F; })},
        {"trailing bytes", with([](auto &b) { b.insert(b.end(), 10, 0); })},
        {"maximal garbage", std::vector<std::uint8_t>(kMaxDatagram, 0xA5)},
        {"larger than allowed", with([](auto &b) { b.resize(kMaxDatagram + 1, 0); })},
        {"far larger", with([](auto &b) { b.resize(60000, 'x'); })},
        {"stray pong", encoded(pong)},
        {"stray ack", encoded(ack)},
    };
    RawSocket raw;
    for (const auto &[name, bytes] : cases) {
        ASSERT_TRUE(raw.sendTo(bytes, port)) << name;
        EXPECT_FALSE(raw.receive(150ms)) << name << " got a reply";
    }
    EXPECT_TRUE(Recorder::instance().commands().empty());
    EXPECT_TRUE(Recorder::instance().reports().empty());
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    // And the well-formed original is acknowledged with a bare header, no larger than itself.
    ASSERT_TRUE(raw.sendTo(good, port));
    const auto reply = raw.receive(1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), kHeaderSize);
    const auto m = decode(*reply);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.type, Type::Ack);
    EXPECT_EQ(m->header.sender, 42u);
    EXPECT_EQ(m->header.sequence, 1u);
}

TEST_F(ListenerTest, RetransmittedRequestIsAcknowledgedAgainButHandledOnce)
{
    using namespace vaduv::proto;
    Message start;
    start.header = {Type::Start, 0xABCDEF, 77};
    start.call = {5, 0, "dup", "", "", "", "", ""};
    std::vector<std::uint8_t> bytes(kMaxDatagram);
    bytes.resize(encode(start, bytes));
    RawSocket raw;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(raw.sendTo(bytes, port));
        EXPECT_TRUE(raw.receive(1s)) << "attempt " << i << " was not acknowledged";
    }
    // A request from another sender with the same sequence is a different request.
    start.header.sender = 0xABCDEE;
    bytes.resize(kMaxDatagram);
    bytes.resize(encode(start, bytes));
    ASSERT_TRUE(raw.sendTo(bytes, port));
    EXPECT_TRUE(raw.receive(1s));
    auto &rec = Recorder::instance();
    rec.waitFor([](auto &c, auto &) { return c.size() >= 2; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.commands().size(), 2u);
}

// Handlers are named functions, not lambdas: on 32-bit Windows they are __stdcall, which a
// lambda does not convert to.
std::atomic<int> g_insideCalls{0};
std::atomic<std::uint16_t> g_movedTo{0};

void VADUV_CALL turnOffOrMove(const char *command, const char *, int16_t, const char *,
                              const char *, const char *, const char *, const char *, int16_t)
{
    ++g_insideCalls;
    if (std::string(command) == VADUV_CMD_RECORD)
        vaduv_Disable();
    else
        vaduv_Enable(g_movedTo);
}

// A handler that turns the listener off must not deadlock; it stops once the handler returns.
TEST(Listener, DisableAndEnableFromInsideAHandler)
{
    std::atomic<int> &calls = g_insideCalls;
    std::atomic<std::uint16_t> &movedTo = g_movedTo;
    calls = 0;
    vaduv_SetCallback(turnOffOrMove, nullptr);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "", 1, "", "", "", "", "", VADUV_CALL_INCOMING), 0);
    const auto until = Clock::now() + 3s;
    while (calls < 1 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(vaduv_Ping("127.0.0.1", port), -1); // stopped after the handler returned

    ASSERT_EQ(vaduv_Enable(port), 0);
    movedTo = freeUdpPort();
    ASSERT_EQ(vaduv_SetFields("127.0.0.1", port, "", 1, "", "", "", "", "",
                              VADUV_CALL_OUTGOING), 0);
    const auto until2 = Clock::now() + 3s;
    while (calls < 2 && Clock::now() < until2)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(vaduv_Ping("127.0.0.1", movedTo), 0);
    EXPECT_EQ(vaduv_Disable(), 0);
    vaduv_SetCallback(nullptr, nullptr);
}

// A handler that moves the listener keeps running while the new listener takes requests; the
// new listener's handler waits for it: one handler at a time in the process.
namespace overlap {
std::atomic<int> inside{0}, most{0};
std::atomic<std::uint16_t> newPort{0};
std::atomic<bool> moved{false};
std::mutex orderMutex;
std::vector<std::string> order;

void VADUV_CALL handler(const char *, const char *recorderId, int16_t, const char *,
                        const char *, const char *, const char *, const char *, int16_t)
{
    const int now = ++inside;
    most = std::max(most.load(), now);
    if (std::string(recorderId) == "first") {
        vaduv_Enable(newPort);
        moved = true;
        std::this_thread::sleep_for(300ms); // the second request arrives meanwhile
    }
    {
        std::lock_guard lock(orderMutex);
        order.push_back(recorderId);
    }
    --inside;
}
} // namespace overlap

TEST(Listener, HandlersNeverOverlapWhenAHandlerMovesTheListener)
{
    using namespace overlap;
    inside = most = 0;
    moved = false;
    order.clear();
    vaduv_SetCallback(handler, nullptr);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    newPort = freeUdpPort();
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "first", 1, "", "", "", "", "", 0), 0);
    const auto until = Clock::now() + 3s;
    while (!moved && Clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(moved);
    ASSERT_EQ(vaduv_StartRec("127.0.0.1", newPort, "second", 1, "", "", "", "", "", 0), 0);
    const auto until2 = Clock::now() + 3s;
    for (;;) {
        {
            std::lock_guard lock(orderMutex);
            if (order.size() == 2 || Clock::now() >= until2)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(most, 1) << "two handlers ran at the same time";
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(vaduv_Disable(), 0);
    vaduv_SetCallback(nullptr, nullptr);
}

#ifndef _WIN32 // the address space is read from /proc
long virtualSizeKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

// Each handler moves the listener (here onto the same port): the receivers left behind are
// joined by the next Enable, so their threads' stacks (8 MB each) do not pile up.
namespace moving {
std::atomic<std::uint16_t> port{0};
std::atomic<int> handled{0};

void VADUV_CALL handler(const char *, const char *, int16_t, const char *, const char *,
                        const char *, const char *, const char *, int16_t)
{
    vaduv_Enable(port);
    ++handled;
}
} // namespace moving

TEST(Listener, ListenersMovedFromHandlersLeaveNoThreadsBehind)
{
    using namespace moving;
    handled = 0;
    vaduv_SetCallback(handler, nullptr);
    port = enableOnFreePort();
    ASSERT_NE(port, 0);
    auto moveTimes = [](int n) {
        for (int i = 0; i < n; ++i) {
            const int before = handled;
            ASSERT_EQ(vaduv_StartRec("127.0.0.1", port, "x", 1, "", "", "", "", "", 0), 0);
            const auto until = Clock::now() + 3s;
            while (handled == before && Clock::now() < until)
                std::this_thread::sleep_for(1ms);
        }
    };
    moveTimes(3);
    const long before = virtualSizeKb();
    moveTimes(40);
    const long grown = virtualSizeKb() - before;
    EXPECT_LT(grown, 100 * 1024) << "kB: the receivers left behind were never joined";
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    EXPECT_EQ(vaduv_Disable(), 0);
    vaduv_SetCallback(nullptr, nullptr);
}
#endif

std::atomic<int> g_handled{0};

void VADUV_CALL countCommand(const char *, const char *, int16_t, const char *, const char *,
                             const char *, const char *, const char *, int16_t)
{
    ++g_handled;
}

void VADUV_CALL countStatus(const char *, const char *, int32_t, const char *, int16_t)
{
    ++g_handled;
}

// exit() with the listener on and requests in flight: static teardown must neither crash
// nor hang.
TEST(ProcessExit, WithListenerOnAndRequestsInFlight)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Handlers that touch nothing another static destructor could take away.
            vaduv_SetCallback(countCommand, countStatus);
            const std::uint16_t port = enableOnFreePort();
            RawSocket silentSocket; // never answers
            const std::uint16_t silent = silentSocket.port();
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([=] {
                    for (int i = 0; i < 1000; ++i) {
                        if (t % 2)
                            vaduv_Ping("127.0.0.1", t == 1 ? port : silent);
                        else
                            vaduv_StartRec("::1", port, "x", 1, "", "", "", "", "",
                                           VADUV_CALL_INCOMING);
                    }
                });
            }
            std::this_thread::sleep_for(200ms);
            for (auto &t : threads)
                t.detach();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
