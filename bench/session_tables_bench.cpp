// SPDX-License-Identifier: MIT
// The listener's session table (vaduv/sealed/session_table.h) at its global cap: CPU per
// lookup of a random index, what the receiver does for every transport datagram, beside two
// anchors timed in the same run: the same lookup in a std::unordered_map under a mutex (the
// plain way to hold them), and opening one 100-byte ChaCha20-Poly1305 datagram (what the
// receiver does next with what it found). Also per call: expire() with nothing due (it runs for
// every datagram), freshIndex(), add() filling the table (slots doubling on the way) and add()
// replacing a peer's oldest session, and endAll() of the full table, on the thread that calls it. Rounds
// alternate, so a change of clock or load touches every figure alike. One thread, pinned to
// one core; times are that thread's CPU time, but for single calls (freshIndex, add): their
// monotonic time, the clock's own cost taken off.
// Usage: vaduv_bench_session_tables [--quick]
#include "common.h"

#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/session_table.h"

#include <sched.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using vaduv::sealed::Session;
using vaduv::sealed::SessionTable;

double cpuNanos()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// For single operations: the thread's CPU clock costs a system call (about a microsecond) per
// reading, the monotonic one a few tens of nanoseconds, measured here and taken off.
double wallNanos()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double wallReadingCost()
{
    constexpr int n = 100'000;
    const double t0 = wallNanos();
    for (int i = 0; i < n; ++i)
        wallNanos();
    return (wallNanos() - t0) / n;
}

constexpr std::int64_t kNowUs = 1'000'000'000;

struct World {
    std::size_t peersCount, perPeer;
    std::vector<vaduv::identity::PublicKey> peers;
    vaduv::noise::SymmetricState::Split keys;
    std::vector<std::uint32_t> created; // the table's indices in the order added
    std::vector<std::uint32_t> order;   // the same, shuffled: the lookups' order

    World(std::size_t peersCount_, std::size_t perPeer_)
        : peersCount(peersCount_), perPeer(perPeer_),
          keys([] {
              vaduv::noise::SymmetricState s(vaduv::noise::protocolName(vaduv::noise::Pattern::NNpsk0));
              const std::array<std::uint8_t, 32> material{1};
              s.mixKey(material);
              return s.split();
          }())
    {
        for (std::size_t i = 0; i < peersCount; ++i) {
            vaduv::identity::PublicKey k{};
            ::randombytes_buf(k.data(), k.size());
            peers.push_back(k);
        }
    }
    std::shared_ptr<const Session> session(std::uint32_t index) const
    {
        return std::allocate_shared<Session>(vaduv::secret::Allocator<Session>{}, Session::Side::Responder, index,
                                             1u, keys, kNowUs);
    }
};

// Nanoseconds per freshIndex() and per add() for n sessions, the ith of peer i % peersCount;
// the session itself is made between the two, untimed (the handshake's part).
struct AddTimes {
    double freshIndex = 0, add = 0;
};
AddTimes addSessions(SessionTable &table, World &world, std::size_t n, std::vector<std::uint32_t> *indices)
{
    static const double reading = wallReadingCost();
    AddTimes spent;
    for (std::size_t i = 0; i < n; ++i) {
        const double t0 = wallNanos();
        const std::uint32_t index = table.freshIndex().value_or(0);
        const double t1 = wallNanos();
        auto session = world.session(index);
        const double t2 = wallNanos();
        table.add(std::move(session), world.peers[i % world.peersCount], i, kNowUs);
        spent.freshIndex += t1 - t0 - reading;
        spent.add += wallNanos() - t2 - reading;
        if (indices)
            indices->push_back(index);
    }
    return {spent.freshIndex / double(n), spent.add / double(n)};
}

// Fills an empty table to peersCount x perPeer sessions.
AddTimes fill(SessionTable &table, World &world)
{
    world.created.clear();
    const AddTimes spent = addSessions(table, world, world.peersCount * world.perPeer, &world.created);
    world.order = world.created;
    std::shuffle(world.order.begin(), world.order.end(), std::mt19937(1));
    return spent;
}

template <class Lookup>
double perLookup(const World &world, std::size_t n, std::uint64_t &sink, Lookup lookup)
{
    const double t0 = cpuNanos();
    for (std::size_t i = 0; i < n; ++i)
        sink += lookup(world.order[i % world.order.size()]);
    return (cpuNanos() - t0) / double(n);
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t rounds = quick ? 2 : 15;
    const std::size_t peersCount = quick ? 16 : SessionTable::kGlobalCap / SessionTable::kPerPeerCap;
    const std::size_t lookups = quick ? 10'000 : 2'000'000;
    if (::sodium_init() < 0) {
        std::fprintf(stderr, "libsodium did not start\n");
        return 1;
    }
    if (!bench::pinToOneCore())
        return 1;

    World world(peersCount, SessionTable::kPerPeerCap);
    SessionTable table;
    // The plain way: the same records in a hash map, each lookup under a mutex.
    struct Record {
        std::shared_ptr<const Session> session;
        SessionTable::Peer peer;
        std::uint64_t senderId;
    };
    std::unordered_map<std::uint32_t, Record> map;
    std::mutex mapMutex;
    // One sealed datagram of 100 bytes.
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 100> plain{};
    std::array<std::uint8_t, 116> sealed{};
    ::randombytes_buf(key.data(), key.size());
    ::crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr, 0,
                                                nullptr, nonce.data(), key.data());

    std::vector<double> drawTimes, fillTimes, lookupTimes, mapTimes, openTimes, expireTimes, replaceTimes, endTimes;
    std::uint64_t sink = 0;
    std::size_t memory = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
        const AddTimes filling = fill(table, world);
        drawTimes.push_back(filling.freshIndex);
        fillTimes.push_back(filling.add);
        memory = table.memoryBytes();
        map.clear();
        for (const std::uint32_t index : world.created) { // nodes in memory as sessions are
            auto found = table.lookup(index, kNowUs);
            map.emplace(index, Record{found->session, found->peer, found->senderId});
        }

        lookupTimes.push_back(perLookup(world, lookups, sink, [&](std::uint32_t index) {
            const auto found = table.lookup(index, kNowUs);
            return found ? found->senderId : 0;
        }));
        mapTimes.push_back(perLookup(world, lookups, sink, [&](std::uint32_t index) -> std::uint64_t {
            std::optional<Record> found;
            {
                std::lock_guard lock(mapMutex);
                const auto it = map.find(index);
                if (it != map.end())
                    found = it->second;
            }
            return found ? found->senderId : 0;
        }));
        openTimes.push_back(perLookup(world, lookups / 10, sink, [&](std::uint32_t) -> std::uint64_t {
            return ::crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data(),
                                                               sealed.size(), nullptr, 0, nonce.data(),
                                                               key.data()) == 0;
        }));
        expireTimes.push_back(perLookup(world, lookups, sink, [&](std::uint32_t) { return table.expire(kNowUs); }));

        // Each peer at its cap: a new session replaces its oldest.
        replaceTimes.push_back(addSessions(table, world, std::min<std::size_t>(world.order.size(), 20'000), nullptr).add);

        map.clear();
        const double t0 = cpuNanos();
        table.endAll();
        endTimes.push_back((cpuNanos() - t0) / 1e6);
    }
    if (sink == 0)
        std::printf("(nothing found)\n");

    std::printf("vaduv session table: %zu sessions (%zu peers x %zu), %zu rounds of %zu lookups of random "
                "indices, alternating with the anchors; CPU time of one thread pinned to one core. "
                "sizeof(Session) %zu bytes; the table's own memory at the cap %.1f MiB\n",
                world.order.size(), world.peersCount, world.perPeer, rounds, lookups, sizeof(Session),
                double(memory) / (1 << 20));
    bench::printHeader("CPU per operation on the listener's session table");
    const bench::Stats open = bench::summarize(openTimes);
    const bench::Stats map_ = bench::summarize(mapTimes);
    bench::printRow({"open a 100-byte ChaCha20-Poly1305 datagram (anchor)", "ns", open});
    bench::printRow({"unordered_map find + copy under a mutex (anchor)", "ns", map_, "", map_.median / open.median});
    const bench::Stats lookup = bench::summarize(lookupTimes);
    char extra[64];
    std::snprintf(extra, sizeof extra, "%.2fx the map", lookup.median / map_.median);
    bench::printRow({"lookup(index)", "ns", lookup, extra, lookup.median / open.median});
    const bench::Stats expire = bench::summarize(expireTimes);
    bench::printRow({"expire(), nothing due", "ns", expire, "", expire.median / open.median});
    bench::printRow({"freshIndex(), one randombytes_random() a draw", "ns", bench::summarize(drawTimes)});
    bench::printRow({"add(), filling (slots doubling on the way)", "ns", bench::summarize(fillTimes)});
    bench::printRow({"add(), replacing its peer's oldest", "ns", bench::summarize(replaceTimes)});
    bench::printRow({"endAll() of the full table, on its caller", "ms", bench::summarize(endTimes)});
    return 0;
}
