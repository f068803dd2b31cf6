// SPDX-License-Identifier: MIT
// Noise handshakes (vaduv/sealed/noise.h): CPU time of each side of a complete handshake
// (constructed, its messages written and read, split), beside one X25519 operation timed in
// the same run. Rounds alternate: the anchors, then a batch of handshakes of each kind, so a
// change of clock or load touches every figure alike. One thread, pinned to one core; times
// are that thread's CPU time.
//
// The ratio is a side's time over (its X25519 operations x one crypto_scalarmult): what the
// handshake costs beyond its public-key arithmetic. Drawing an ephemeral key pair counts as
// one operation though libsodium's fixed-base multiplication is cheaper; "mix" prices each
// operation at its own anchor instead.
// Usage: vaduv_bench_noise [--quick]
#include "common.h"

#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/noise.h"

#include <sched.h>
#include <sodium.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace vaduv::noise;
using vaduv::identity::KeyPair;

double cpuMicros()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

Key randomKey()
{
    Key k;
    ::randombytes_buf(k.data(), k.size());
    return k;
}

// The listener's side of IK: every known initiator, with ss computed once when cached.
class Listener final : public PeerLookup {
public:
    Listener(const KeyPair &own, const std::vector<KeyPair> &initiators)
    {
        for (const KeyPair &peer : initiators) {
            Key ss;
            if (::crypto_scalarmult(ss.data(), own.privateKey.data(), peer.publicKey.data()) == 0)
                m_peers.emplace(peer.publicKey, ss);
        }
    }
    bool admit(const PublicKey &initiatorStatic, PeerAnswer &answer) override
    {
        const auto it = m_peers.find(initiatorStatic);
        if (it == m_peers.end())
            return false;
        if (cached)
            answer.ss = it->second;
        return true;
    }
    bool cached = false;

private:
    std::unordered_map<PublicKey, Key, vaduv::identity::KeyHash> m_peers;
};

struct Kind {
    const char *name;
    Pattern pattern;
    bool cached; // ss from a cache on both sides
};

// One side's microseconds per handshake in one batch, and its X25519 operations.
struct Sample {
    double initiator = 0, responder = 0;
    X25519Count initiatorOps, responderOps;
};

constexpr std::size_t kPayload = 32; // a request's header, say
using Message = std::array<std::uint8_t, 256>;

struct World {
    KeyPair listener;
    std::vector<KeyPair> initiators;
    std::vector<Key> initiatorSs; // DH(s, rs) each initiator computed before
    Key psk = randomKey();
    std::array<std::uint8_t, 8> prologue = {'v', 'a', 'd', 'u', 'v', ' ', '4', 0};
    std::array<std::uint8_t, kPayload> payload{};
};

// n handshakes in three timed phases: the initiators write, the responders read and answer,
// the initiators read. False when any handshake fails.
bool batch(const Kind &kind, World &world, Listener &listener, std::size_t n, Sample &out)
{
    const bool ik = kind.pattern != Pattern::NNpsk0;
    listener.cached = kind.cached;
    std::vector<Handshake> inits, resps;
    inits.reserve(n);
    resps.reserve(n);
    std::vector<Message> first(n), second(n);
    std::vector<std::size_t> firstSize(n), secondSize(n);
    Message payloadOut;
    bool ok = true;

    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t who = i % world.initiators.size();
        Config config{.prologue = world.prologue, .psk = &world.psk};
        if (ik) {
            config.localStatic = &world.initiators[who];
            config.remoteStatic = &world.listener.publicKey;
            config.ss = kind.cached ? &world.initiatorSs[who] : nullptr;
        }
        Handshake &h = inits.emplace_back(kind.pattern, Role::initiator, config);
        const Outcome w = h.writeMessage(world.payload, first[i]);
        ok = ok && w.ok();
        firstSize[i] = w.size;
    }
    const double t1 = cpuMicros();
    for (std::size_t i = 0; i < n; ++i) {
        Config config{.prologue = world.prologue, .psk = &world.psk};
        if (ik) {
            config.localStatic = &world.listener;
            config.peers = &listener;
        }
        Handshake &h = resps.emplace_back(kind.pattern, Role::responder, config);
        ok = ok && h.readMessage(std::span(first[i]).first(firstSize[i]), payloadOut).ok();
        const Outcome w = h.writeMessage(world.payload, second[i]);
        ok = ok && w.ok() && h.split();
        secondSize[i] = w.size;
    }
    const double t2 = cpuMicros();
    for (std::size_t i = 0; i < n; ++i) {
        ok = ok && inits[i].readMessage(std::span(second[i]).first(secondSize[i]), payloadOut).ok();
        ok = ok && inits[i].split();
    }
    const double t3 = cpuMicros();

    out.initiator = ((t1 - t0) + (t3 - t2)) / double(n);
    out.responder = (t2 - t1) / double(n);
    out.initiatorOps = inits.back().x25519();
    out.responderOps = resps.back().x25519();
    return ok;
}

// Microseconds per operation over m operations on varied inputs (failures counted, so that
// none is optimized away; there are none with these keys).
double timeScalarmult(const std::vector<Key> &scalars, const std::vector<PublicKey> &points,
                      std::size_t m, int &failures)
{
    std::array<std::uint8_t, 32> out{};
    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < m; ++i)
        failures += ::crypto_scalarmult(out.data(), scalars[i % scalars.size()].data(),
                                        points[i % points.size()].data())
            != 0;
    return (cpuMicros() - t0) / double(m);
}

double timeScalarmultBase(const std::vector<Key> &scalars, std::size_t m, int &failures)
{
    std::array<std::uint8_t, 32> out{};
    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < m; ++i)
        failures += ::crypto_scalarmult_base(out.data(), scalars[i % scalars.size()].data()) != 0;
    return (cpuMicros() - t0) / double(m);
}

std::string opsText(const X25519Count &c, double mix)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u ops (%u base+%u DH), mix %.2fx", c.total(), c.base, c.dh, mix);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t rounds = quick ? 2 : 40;
    const std::size_t perBatch = quick ? 4 : 50;
    const std::size_t anchorOps = quick ? 8 : 200;
    if (!available() || !vaduv::identity::available()) {
        std::fprintf(stderr, "built without libsodium\n");
        return 1;
    }
    if (!bench::pinToOneCore())
        return 1;

    World world;
    world.listener = *vaduv::identity::generate();
    int failures = 0;
    for (int i = 0; i < 64; ++i) {
        world.initiators.push_back(*vaduv::identity::generate());
        Key ss;
        failures += ::crypto_scalarmult(ss.data(), world.initiators.back().privateKey.data(),
                                        world.listener.publicKey.data())
            != 0;
        world.initiatorSs.push_back(ss);
    }
    Listener listener(world.listener, world.initiators);
    std::vector<Key> scalars;
    std::vector<PublicKey> points;
    for (const KeyPair &k : world.initiators) {
        scalars.push_back(k.privateKey);
        points.push_back(k.publicKey);
    }

    const Kind kinds[] = {
        {"IKpsk2, ss cached", Pattern::IKpsk2, true},
        {"IKpsk2, ss computed", Pattern::IKpsk2, false},
        {"NNpsk0", Pattern::NNpsk0, false},
    };
    constexpr std::size_t kKinds = std::size(kinds);
    std::vector<double> dhTimes, baseTimes;
    std::array<std::vector<double>, kKinds> initTimes, respTimes;
    std::array<Sample, kKinds> last{};
    for (std::size_t r = 0; r < rounds; ++r) {
        dhTimes.push_back(timeScalarmult(scalars, points, anchorOps, failures));
        baseTimes.push_back(timeScalarmultBase(scalars, anchorOps, failures));
        for (std::size_t k = 0; k < kKinds; ++k) {
            if (!batch(kinds[k], world, listener, perBatch, last[k])) {
                std::fprintf(stderr, "a %s handshake failed\n", kinds[k].name);
                return 1;
            }
            initTimes[k].push_back(last[k].initiator);
            respTimes[k].push_back(last[k].responder);
        }
    }

    if (failures) {
        std::fprintf(stderr, "%d X25519 operations failed\n", failures);
        return 1;
    }
    std::printf("vaduv Noise handshakes (%s): %zu rounds of %zu handshakes per kind, alternating with "
                "%zu X25519 operations; CPU time of one thread pinned to one core, %zu-byte payloads\n",
                SODIUM_VERSION_STRING, rounds, perBatch, anchorOps, kPayload);
    bench::printHeader("CPU per side of a complete handshake, beside one X25519 operation");
    const bench::Stats dh = bench::summarize(dhTimes), base = bench::summarize(baseTimes);
    bench::printRow({"crypto_scalarmult, one X25519 DH (anchor)", "us", dh});
    bench::printRow({"crypto_scalarmult_base, one key pair drawn", "us", base, "", base.median / dh.median});
    for (std::size_t k = 0; k < kKinds; ++k) {
        for (const bool initiator : {true, false}) {
            const bench::Stats s = bench::summarize(initiator ? initTimes[k] : respTimes[k]);
            const X25519Count ops = initiator ? last[k].initiatorOps : last[k].responderOps;
            const double mix = s.median / (ops.base * base.median + ops.dh * dh.median);
            bench::printRow({std::string(kinds[k].name) + (initiator ? ", initiator" : ", responder"), "us", s,
                             opsText(ops, mix), s.median / (ops.total() * dh.median), 1.3});
        }
    }
    return 0;
}
