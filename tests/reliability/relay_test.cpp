// SPDX-License-Identifier: MIT
// Requests through a network that drops, doubles and reorders datagrams both ways: a
// request the library reports as sent reached the handler exactly once, with its data
// intact, and no request ever reaches the handler twice. Plain, and sealed with identities and
// a deployment key, where a relay passes the bytes unchanged; with a key alone a relay that
// changes the destination lets nothing through.
#include "lossy_relay.h"

#include "defines.h"
#include "vaduv/sealed/identity.h"
#if VADUV_TEST_CLI
#include "cli_process.h"
#include "ports.h"
#include "scratch_dir.h"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the handler saw, by recorder id.
struct Delivered {
    int count = 0;
    std::string extension, user, comment;
    int16_t channel = 0;
    int16_t callType = 0;
};
std::mutex g_mutex;
std::map<std::string, Delivered> g_delivered;

extern "C" void VADUV_CALL recordHandler(const char *, const char *recorderId, int16_t channel,
    const char *extension, const char *user, const char *comment, const char *, const char *,
    int16_t callType)
{
    std::lock_guard lock(g_mutex);
    Delivered &d = g_delivered[recorderId];
    ++d.count;
    d.extension = extension;
    d.user = user;
    d.comment = comment;
    d.channel = channel;
    d.callType = callType;
}

int deliveredSoFar()
{
    std::lock_guard lock(g_mutex);
    int n = 0;
    for (const auto &[id, d] : g_delivered)
        n += d.count;
    return n;
}

// Until count() has not changed for 200 ms (10 s at the most).
void waitUntilQuiet(const std::function<int()> &count)
{
    int last = -1;
    for (int quiet = 0, i = 0; quiet < 4 && i < 200; ++i) {
        const int now = count();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

#if VADUV_TEST_CLI
// The value of name="..." or name=... in a line `vaduv listen` printed; "" when absent.
std::string fieldOf(const std::string &line, const std::string &name)
{
    const std::string quoted = " " + name + "=\"";
    if (const auto at = line.find(quoted); at != std::string::npos) {
        const auto from = at + quoted.size();
        return line.substr(from, line.find('"', from) - from);
    }
    const std::string bare = " " + name + "=";
    if (const auto at = line.find(bare); at != std::string::npos) {
        const auto from = at + bare.size();
        return line.substr(from, line.find(' ', from) - from);
    }
    return "";
}
#endif

struct Network {
    const char *name;
    LossyRelay::Faults faults;
    bool everyRequestSucceeds; // true where nothing is lost
    // Identities and a deployment key (IKpsk2): this process a controller, the listener a
    // `vaduv listen` child (one process cannot list its own identity as a peer).
    bool sealed = false;
};

void PrintTo(const Network &n, std::ostream *os)
{
    *os << n.name;
}

class LossyNetwork : public ::testing::TestWithParam<Network>
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard lock(g_mutex);
            g_delivered.clear();
        }
        if (GetParam().sealed) {
            startStation();
            return;
        }
        vaduv_SetCallback(recordHandler, nullptr);
        for (int attempt = 0; attempt < 20 && !m_port; ++attempt) {
            const uint16_t p = freePort();
            if (vaduv_Enable(p) != -1)
                m_port = p;
        }
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override
    {
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
        vaduv_SetIdentity(nullptr, nullptr);
        vaduv_SetKey(nullptr, nullptr);
    }

    // The listener a station with its identity, this process the controller; both hold the
    // deployment key. Each lists the other at 127.0.0.1, where the relay's sockets are.
    void startStation()
    {
#if VADUV_TEST_CLI
        namespace identity = vaduv::identity;
        using vaduv::test::ScratchDir;
        if (!identity::available())
            GTEST_SKIP() << "the library cannot seal";
        ASSERT_FALSE(m_dir.path().empty());
        const auto controller = identity::generate(), station = identity::generate();
        ASSERT_TRUE(controller && station);
        const auto write = [&](const std::string &name, const std::string &text) {
            return m_dir.write(name, text, ScratchDir::Access::Private);
        };
        std::array<uint8_t, VADUV_KEY_BYTES> key{};
        key.fill(0x42);
        std::string keyText;
        for (const uint8_t b : key)
            keyText += "0123456789abcdef"[b >> 4], keyText += "0123456789abcdef"[b & 15];
        const std::string keyFile = write("key", keyText + "\n");
        const std::string controllerId = write("ctl.id", identity::identityText(*controller));
        const std::string stationId = write("station.id", identity::identityText(*station));
        const std::string controllerPeers = write(
            "ctl.peers", "station " + identity::publicKeyText(station->publicKey) + " station 127.0.0.1\n");
        const std::string stationPeers = write(
            "station.peers", "ctl " + identity::publicKeyText(controller->publicKey) + " controller 127.0.0.1\n");
        ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
        ASSERT_EQ(vaduv_SetIdentity(controllerId.c_str(), controllerPeers.c_str()), 0)
            << vaduv_LastErrorDetail();
        for (int attempt = 0; attempt < 5 && !m_station; ++attempt) {
            m_port = vaduv::test::freeUdpPort();
            // Its lines go to a file, which never makes its receiver wait for this test.
            m_station = vaduv::test::CliProcess::listen(
                m_port, {"--identity", stationId, "--peers", stationPeers, "--key-file", keyFile},
                vaduv::test::CliProcess::Stdout::File);
        }
        ASSERT_TRUE(m_station);
#else
        GTEST_SKIP() << "built without the command-line peer";
#endif
    }

    // What the listener's handler saw, by recorder id: this process's, or what the station
    // printed (its texts in UTF-8).
    std::map<std::string, Delivered> delivered() const
    {
#if VADUV_TEST_CLI
        if (m_station) {
            std::map<std::string, Delivered> out;
            const std::string text = m_station->fileOutput();
            for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
                const std::string line = text.substr(at, nl - at);
                if (line.rfind(VADUV_CMD_RECORD " ", 0) != 0)
                    continue;
                Delivered &d = out[fieldOf(line, "recorder")];
                ++d.count;
                d.extension = fieldOf(line, "extension");
                d.user = fieldOf(line, "user");
                d.comment = fieldOf(line, "comment");
                d.channel = int16_t(std::stoi(fieldOf(line, "channel")));
                d.callType = int16_t(std::stoi(fieldOf(line, "type")));
            }
            return out;
        }
#endif
        std::lock_guard lock(g_mutex);
        return g_delivered;
    }
    int deliveredCount() const
    {
        int n = 0;
        for (const auto &[id, d] : delivered())
            n += d.count;
        return n;
    }

    uint16_t m_port = 0;
#if VADUV_TEST_CLI
    vaduv::test::ScratchDir m_dir;
    std::unique_ptr<vaduv::test::CliProcess> m_station;
#endif
};

TEST_P(LossyNetwork, AcceptedRequestsArriveExactlyOnceAndNoneTwice)
{
    constexpr int kThreads = 50, kEach = 20; // 1000 requests; each gives up after 2 s at most
    const Network net = GetParam();
    const uint32_t seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    std::vector<int> accepted(kThreads * kEach, 0);
    LossyRelay::Counts relayed;
    const auto started = std::chrono::steady_clock::now();
    {
        LossyRelay relay(m_port, net.faults, seed);
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const int id = t * kEach + i;
                    const std::string rec = "r" + std::to_string(id);
                    const std::string ext = std::to_string(id * 7);
                    const int16_t r = vaduv_StartRec("127.0.0.1", relay.port(), rec.c_str(), id,
                                                     ext.c_str(), "usu\xe1rio", "coment\xe1rio qualquer",
                                                     "3344551122", "3344559988", id % 2);
                    accepted[std::size_t(id)] = r != -1;
                }
            });
        }
        for (auto &s : senders)
            s.join();
        relayed = relay.counts();
    } // the relay sends what it still held back: late copies meet the duplicate check too
    // The listener acknowledges before it calls the handler, and the last held-back copies
    // may still be in its socket: wait until the handler has been quiet for a while.
    waitUntilQuiet([this] { return deliveredCount(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const std::map<std::string, Delivered> seen = delivered();
    // The station prints texts in UTF-8; they were sent in Windows-1252.
    const std::string user = net.sealed ? "usu\xc3\xa1rio" : "usu\xe1rio";
    const std::string comment = net.sealed ? "coment\xc3\xa1rio qualquer" : "coment\xe1rio qualquer";
    int ok = 0, deliveredButFailed = 0;
    for (int id = 0; id < kThreads * kEach; ++id) {
        const std::string rec = "r" + std::to_string(id);
        const auto it = seen.find(rec);
        const int count = it == seen.end() ? 0 : it->second.count;
        EXPECT_LE(count, 1) << rec << " reached the handler more than once";
        if (accepted[std::size_t(id)]) {
            ++ok;
            EXPECT_EQ(count, 1) << rec << " was reported sent but never reached the handler";
        } else if (count == 1) {
            ++deliveredButFailed; // every acknowledgement lost: allowed, the sender was told -1
        }
        if (count == 1) {
            const Delivered &d = it->second;
            EXPECT_EQ(d.extension, std::to_string(id * 7)) << rec;
            EXPECT_EQ(d.user, user) << rec;
            EXPECT_EQ(d.comment, comment) << rec;
            EXPECT_EQ(d.channel, int16_t(id)) << rec;
            EXPECT_EQ(d.callType, id % 2) << rec;
        }
    }
    EXPECT_EQ(seen.size(), std::size_t(ok + deliveredButFailed)) << "the handler saw an id never sent";
    if (net.everyRequestSucceeds)
        EXPECT_EQ(ok, kThreads * kEach);
    else
        EXPECT_GT(ok, kThreads * kEach / 2); // 30% loss each way still lets most through in 4 sends

    std::printf("[%s] seed %u: %d requests, %d acknowledged, %d failed (of which %d delivered), "
                "relay saw %ld datagrams: dropped %ld, doubled %ld, held back %ld; %.1f s\n",
                net.name, seed, kThreads * kEach, ok, kThreads * kEach - ok, deliveredButFailed,
                relayed.received, relayed.dropped, relayed.duplicated, relayed.delayed, seconds);
    RecordProperty("acknowledged", ok);
    RecordProperty("delivered_but_failed", deliveredButFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LossyNetwork,
    ::testing::Values(
        // Both ways: 30% lost, a fifth of the rest doubled, a fifth held back up to 30 ms.
        Network{"loss30_dup20_reorder20", {0.30, 0.20, 0.20, 30}, false},
        // Nothing lost, everything doubled and much of it reordered.
        Network{"dup100_reorder50", {0.0, 1.0, 0.50, 30}, true},
        // The first again with every datagram sealed: handshakes and copies are lost, doubled
        // and reordered too; each copy is a new transport message, and the replay guard must
        // tell retransmissions, and the relay's copies, from new requests.
        Network{"sealed_loss30_dup20_reorder20", {0.30, 0.20, 0.20, 30}, false, true}),
    [](const ::testing::TestParamInfo<Network> &info) { return std::string(info.param.name); });

// With a key alone the handshake binds the destination as its sender addressed it, so a relay
// that changes it (the port here, as a port forward does) lets nothing through: the sender
// says -1 and nothing runs. Addressed directly, the same listener answers.
TEST(PortForward, WithAKeyAloneARelayThatChangesTheDestinationFailsClosed)
{
    {
        std::lock_guard lock(g_mutex);
        g_delivered.clear();
    }
    std::array<uint8_t, VADUV_KEY_BYTES> key{};
    key.fill(0x24);
    if (vaduv_SetKey(key.data(), nullptr) != 0)
        GTEST_SKIP() << "the library cannot seal";
    vaduv_SetCallback(recordHandler, nullptr);
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && !port; ++attempt) {
        const uint16_t p = freePort();
        if (vaduv_Enable(p) != -1)
            port = p;
    }
    ASSERT_NE(port, 0);
    {
        LossyRelay relay(port, {}, 1);
        EXPECT_EQ(vaduv_StartRec("127.0.0.1", relay.port(), "relayed", 1, "", "", "", "", "", 0), -1);
        EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
        EXPECT_GT(relay.counts().forwarded, 0) << "the relay passed nothing: this proves nothing";
    }
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "direct", 1, "", "", "", "", "", 0), 0);
    waitUntilQuiet(deliveredSoFar);
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_delivered.count("relayed"), 0u);
        EXPECT_EQ(g_delivered.count("direct"), 1u);
    }
    vaduv_Disable();
    vaduv_SetCallback(nullptr, nullptr);
    vaduv_SetKey(nullptr, nullptr);
}

} // namespace
