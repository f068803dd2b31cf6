// SPDX-License-Identifier: MIT
// Requests through a network that drops, doubles and reorders datagrams both ways: a
// request the library reports as sent reached the handler exactly once, with its data
// intact, and no request ever reaches the handler twice.
#include "lossy_relay.h"

#include "defines.h"
#include "vaduv/sealed/seal.h"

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

void waitUntilHandlerIsQuiet()
{
    int last = -1;
    for (int quiet = 0, i = 0; quiet < 4 && i < 100; ++i) {
        const int now = deliveredSoFar();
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

struct Network {
    const char *name;
    LossyRelay::Faults faults;
    bool everyRequestSucceeds; // true where nothing is lost
    bool sealed = false;       // both sides hold a pre-shared key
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
        vaduv_SetCallback(recordHandler, nullptr);
        if (GetParam().sealed) {
            std::array<uint8_t, VADUV_KEY_BYTES> key{};
            key.fill(0x42);
            if (vaduv_SetKey(key.data(), nullptr) != 0)
                GTEST_SKIP() << "the library cannot seal";
            m_ring.current = vaduv::seal::makeKey(key);
        }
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
        vaduv_SetKey(nullptr, nullptr);
    }

    // A sealed request is bound to the port it was sent to, the relay's: sealed again for the
    // listener's, as the request would have been on a path without the relay.
    LossyRelay::Rewrite resealer(const std::atomic<uint16_t> &relayPort) const
    {
        if (!GetParam().sealed)
            return {};
        return [this, &relayPort](const std::vector<std::uint8_t> &in) {
            auto binding = [](uint16_t port) {
                std::vector<std::uint8_t> b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
                b.push_back(std::uint8_t(port >> 8));
                b.push_back(std::uint8_t(port));
                return b;
            };
            std::vector<std::uint8_t> buffer(vaduv::seal::kMaxSealed), out(vaduv::seal::kMaxSealed);
            const auto o = vaduv::seal::open(m_ring, binding(relayPort.load()), in, buffer);
            if (!o)
                return std::vector<std::uint8_t>{};
            out.resize(vaduv::seal::seal(m_ring.current, binding(m_port), o->inner, o->plain, out));
            return out;
        };
    }

    uint16_t m_port = 0;
    vaduv::seal::KeyRing m_ring;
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
        std::atomic<uint16_t> relayPort{0};
        LossyRelay relay(m_port, net.faults, seed, resealer(relayPort));
        relayPort = relay.port();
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
    waitUntilHandlerIsQuiet();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::lock_guard lock(g_mutex);
    int ok = 0, deliveredButFailed = 0;
    for (int id = 0; id < kThreads * kEach; ++id) {
        const std::string rec = "r" + std::to_string(id);
        const auto it = g_delivered.find(rec);
        const int count = it == g_delivered.end() ? 0 : it->second.count;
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
            EXPECT_EQ(d.user, "usu\xe1rio") << rec;
            EXPECT_EQ(d.comment, "coment\xe1rio qualquer") << rec;
            EXPECT_EQ(d.channel, int16_t(id)) << rec;
            EXPECT_EQ(d.callType, id % 2) << rec;
        }
    }
    EXPECT_EQ(g_delivered.size(), std::size_t(ok + deliveredButFailed)) << "the handler saw an id never sent";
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
        // The first again with every datagram sealed: retransmissions are sealed afresh, and
        // the replay guard must tell them, and the relay's copies, from replays.
        Network{"sealed_loss30_dup20_reorder20", {0.30, 0.20, 0.20, 30}, false, true}),
    [](const ::testing::TestParamInfo<Network> &info) { return std::string(info.param.name); });

} // namespace
