// SPDX-License-Identifier: MIT
// Sessions (vaduv/sealed/handshake.h, session.h): the listener's CPU for each kind of
// initiation it may be sent, beside one X25519 operation, and the CPU of one request and its
// answer sealed and opened in a session, beside the same four AEAD calls made directly. Rounds alternate: the anchors, then a batch of each kind, so a change of clock or
// load touches every figure alike. One thread, pinned to one core; times are its CPU time.
// Last, for reference, a listener of sessions with 100,000 peers: from reading its peers file
// to its first answer, in wall time.
//
// The listener is IKpsk2 with ss cached per peer, not under load unless the row says so; the
// initiations are made before each batch and not timed.
// Usage: vaduv_bench_session [--quick]
#include "common.h"

#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/peers_watch.h"
#include "vaduv/sealed/session_admission.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/secret_memory.h"

#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vaduv::sealed;
using namespace vaduv::sealed::handshake;
using vaduv::identity::KeyPair;
using vaduv::noise::Pattern;
namespace noise = vaduv::noise;
namespace seal = vaduv::seal;
namespace proto = vaduv::proto;
namespace platform = vaduv::platform;
namespace cookie = vaduv::cookie;
namespace secret = vaduv::secret;
using Bytes = std::vector<std::uint8_t>;

// Times here are in microseconds, as the handshake code takes them. main makes one World of keys,
// MAC material and replay state, runs one handshake to get both ends of a session, and then
// repeats rounds of raw DH, a batch of each Kind, bare AEAD calls and session exchanges. The
// batches share World's clock and its seen set, so each batch moves the clock on before the next
// one starts. readyWithManyPeers uses nothing of World and builds its own listener from a file. A
// wrong answer ends the run before the table it belongs to is printed.
constexpr std::int64_t kSec = 1'000'000;

// Counts only the calling thread's CPU time, so being scheduled out adds nothing. Only the
// difference of two readings taken on the same thread is meaningful.
double cpuMicros()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The product is the same from either side: World calls it once with the listener's private key
// and once with the sender's, and both calls must give the same secret.
noise::Key dh(const noise::Key &privateKey, const noise::PublicKey &publicKey)
{
    noise::Key shared;
    if (::crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()) != 0)
        std::abort(); // a random key never gives a small-order point
    return shared;
}

// Admits exactly the static keys in the map and hands back their precomputed ss, so the lookup
// itself does no DH. For an unlisted key it returns false and leaves the answer untouched.
class Peers final : public noise::PeerLookup {
public:
    bool admit(const noise::PublicKey &initiatorStatic, noise::PeerAnswer &answer) override
    {
        const auto it = listed.find(initiatorStatic);
        if (it == listed.end())
            return false;
        answer.ss = it->second;
        return true;
    }
    std::map<noise::PublicKey, noise::Key> listed;
};

enum class Kind { wrongMac1, replayed, stranger, cookieReply, answered };
// The order in which batches run within a round and in which rows are printed. A new kind needs an
// entry here and in nameOf(); respondBatch() would expect it to bring neither a session nor a
// cookie reply unless its checks are extended too.
constexpr Kind kKinds[] = {Kind::wrongMac1, Kind::replayed, Kind::stranger, Kind::cookieReply, Kind::answered};
const char *nameOf(Kind k)
{
    switch (k) {
    case Kind::wrongMac1: return "wrong mac1 (a stranger to M)";
    case Kind::replayed: return "replayed (answered before)";
    case Kind::stranger: return "unlisted static key (knows M)";
    case Kind::cookieReply: return "under load, no mac2: cookie reply";
    case Kind::answered: return "answered: response and session";
    }
    return "";
}

// The order of the members matters, since they are initialized from top to bottom: material needs
// the listener's key and psk, the makers and the checker need material, and accepted stores the
// addresses of psk and checker. Because of those addresses a World must stay where it was built; a
// copy would point into the old object.
struct World {
    KeyPair listener = *vaduv::identity::generate();
    KeyPair sender = *vaduv::identity::generate();
    KeyPair stranger = *vaduv::identity::generate();
    seal::Key psk = seal::makeKey(seal::randomKey());
    Binding destination = bindingOf(vaduv::platform::fromV4({192, 0, 2, 1}, 9000));
    vaduv::platform::Address source = vaduv::platform::fromV4({192, 0, 2, 7}, 40000);
    Material material = *mac1Material(Pattern::IKpsk2, &listener.publicKey, &psk);
    // Made from the stranger's public key in place of the listener's. otherMaker therefore gives a
    // mac1 that does not fit the listener's checker, which is what Kind::wrongMac1 sends.
    Material otherMaterial = *mac1Material(Pattern::IKpsk2, &stranger.publicKey, &psk);
    cookie::Maker maker{material.b}, otherMaker{otherMaterial.b};
    cookie::Checker checker{material.b};
    std::array<Accepted, 1> accepted{Accepted{&psk, &checker}};
    Peers peers;
    // These 10 seconds belong with the 11-second step at the end of respondBatch(): the step has
    // to stay the longer of the two.
    vaduv::SeenSet seen{1 << 16, 10 * kSec};
    secret::Bytes<32> fingerprintKey;
    noise::Key ss;
    // One counter feeds both the initiators' localIndex and the responder's newIndex, so the two
    // sides never pick the same number within a run.
    std::uint32_t index = 1;
    std::int64_t now = 1000 * kSec;

    World()
    {
        // Only the sender is listed. The stranger's absence from this map is what makes
        // Kind::stranger fail after its mac1 has passed.
        peers.listed[sender.publicKey] = dh(listener.privateKey, sender.publicKey);
        ss = dh(sender.privateKey, listener.publicKey);
        ::randombytes_buf(fingerprintKey.data(), fingerprintKey.size());
    }

    // Varies one initiation by kind. A stranger brings its own identity and no cached ss, since
    // the cached one belongs to the sender; wrongMac1 swaps only the maker. The other three kinds
    // are built alike here, and respondBatch() makes them differ through the load flag or an
    // earlier pass.
    Bytes initiation(Kind kind)
    {
        InitiatorConfig c{.pattern = Pattern::IKpsk2,
                          .identity = kind == Kind::stranger ? &stranger : &sender,
                          .responder = &listener.publicKey,
                          .ss = kind == Kind::stranger ? nullptr : &ss,
                          .psk = &psk,
                          .maker = kind == Kind::wrongMac1 ? &otherMaker : &maker,
                          .sender = 1,
                          .localIndex = index++};
        Initiator attempt(c);
        // The buffer starts at the largest size and is then cut to the length that
        // writeInitiation() returns.
        Bytes out(kMaxInitiationSize);
        out.resize(attempt.writeInitiation(out, now));
        return out;
    }

    // Takes the time from now at the moment of the call, so respondBatch() asks for a fresh
    // context in each batch. The context points into this World and its newIndex captures this, so
    // it must not outlive the World.
    ResponderContext context(bool underLoad)
    {
        return {.pattern = Pattern::IKpsk2,
                .identity = &listener,
                .accepted = accepted,
                .peers = &peers,
                .underLoad = underLoad,
                .seen = &seen,
                .fingerprintKey = &fingerprintKey,
                .instance = 7,
                .clockUs = now,
                .nowUs = now,
                .newIndex = [this] { return index++; }};
    }
};

// Microseconds per respond() over a batch of n initiations of one kind; false when one of
// them was not answered as its kind should be.
bool respondBatch(World &world, Kind kind, std::size_t n, double &micros)
{
    std::vector<Bytes> batch;
    for (std::size_t i = 0; i < n; ++i)
        batch.push_back(world.initiation(kind));
    std::array<std::uint8_t, kResponseSize> out;
    ResponderContext c = world.context(kind == Kind::cookieReply);
    // An untimed first pass in which every message must yield a session. The timed pass below
    // sends the same bytes from the same source at the same clock, and must then yield none.
    if (kind == Kind::replayed)
        for (const Bytes &b : batch)
            if (!respond(b, world.source, c, out).session)
                return false;
    bool ok = true;
    const double t0 = cpuMicros();
    for (const Bytes &b : batch) {
        const Responded r = respond(b, world.source, c, out);
        // Both equalities work in two directions: a session must appear for answered and for no
        // other kind, and a reply of the cookie's size for cookieReply and for no other. Since
        // respond() runs before the check, an early failure does not shorten the batch that is
        // timed.
        ok = ok && (kind == Kind::answered) == (r.session != nullptr)
             && (kind == Kind::cookieReply) == (r.size == kCookieReplySize);
    }
    micros = (cpuMicros() - t0) / double(n);
    world.now += 11 * kSec; // the seen set forgets this batch
    return ok;
}

// One exchange: a request sealed and opened, its answer sealed and opened; nanoseconds per
// exchange over n.
struct Exchange {
    // The plaintext of both directions, shared by the session and the bare AEAD timing so that
    // both work on the same lengths.
    Bytes request, answer;
};

// ok is only ever cleared here. Once it is false the opens are skipped and the figure means
// nothing, so main must test ok before it prints. The result turns microseconds into nanoseconds
// per exchange: 20,000 us over 5000 exchanges is 4000 ns.
double sessionExchanges(const Session &sender, const Session &listener, const Exchange &e, std::size_t n, bool &ok)
{
    std::array<std::uint8_t, kMaxTransport> wire, plain;
    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t size = sender.seal(1, e.request, wire);
        // Each open has to come before the next seal, because both directions reuse the one wire
        // buffer.
        ok = ok && listener.open(std::span(wire).first(size), plain, 0).has_value();
        size = listener.seal(2, e.answer, wire);
        ok = ok && sender.open(std::span(wire).first(size), plain, 0).has_value();
    }
    return (cpuMicros() - t0) * 1000 / double(n);
}

// The anchor: the same four operations with libsodium's ChaCha20-Poly1305 alone (the bytes a
// transport message adds but no header, counter window or lock).
double aeadExchanges(const Exchange &e, std::size_t n, bool &ok)
{
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key;
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    ::crypto_aead_chacha20poly1305_ietf_keygen(key.data());
    std::array<std::uint8_t, kMaxTransport> wire, plain;
    // Goes in as associated data: the tag covers it, but it is not written to wire, so size counts
    // only ciphertext and tag.
    const std::array<std::uint8_t, kTransportHeader> header{'V', 'D', 4, 4};
    auto roundTrip = [&](const Bytes &m) {
        unsigned long long size = 0, opened = 0;
        ::crypto_aead_chacha20poly1305_ietf_encrypt(wire.data(), &size, m.data(), m.size(), header.data(),
                                                    header.size(), nullptr, nonce.data(), key.data());
        return ::crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, wire.data(), size,
                                                           header.data(), header.size(), nonce.data(),
                                                           key.data()) == 0;
    };
    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < n; ++i) {
        ++nonce[0];
        ok = ok && roundTrip(e.request) && roundTrip(e.answer);
    }
    return (cpuMicros() - t0) * 1000 / double(n);
}

// Switches between two public keys from one call to the next. A single failed call turns the whole
// result into -1, which main recognises by testing for a value below zero.
double timeScalarmult(const World &world, std::size_t m)
{
    std::array<std::uint8_t, 32> out{};
    int failures = 0;
    const double t0 = cpuMicros();
    for (std::size_t i = 0; i < m; ++i)
        failures += ::crypto_scalarmult(out.data(), world.listener.privateKey.data(),
                                        (i % 2 ? world.sender : world.stranger).publicKey.data());
    const double micros = (cpuMicros() - t0) / double(m);
    return failures ? -1 : micros;
}

Bytes encoded(const proto::Message &m)
{
    Bytes out(proto::kMaxDatagram);
    out.resize(proto::encode(m, out));
    return out;
}

// A listener of sessions whose peers file lists 100,000 stations: from reading the file to
// its answer to the first station that sets up a session and pings, in wall time. The table is
// checked, not built (peers.h's Lines), and DH(s, rs) is computed on first use: nothing is
// derived per station up front. -1 when it did not answer.
double readyWithManyPeers(std::size_t stations)
{
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vaduv-bench-peers-XXXXXX";
    if (!::mkdtemp(dir))
        return -1;
    const std::string path = std::string(dir) + "/controller.peers";
    const vaduv::identity::Identity own{*vaduv::identity::generate(), std::nullopt};
    const KeyPair station = *vaduv::identity::generate();
    {
        // The braces end the stream's life, so the file is flushed and closed before its mode is
        // set and PeersWatch reads it.
        std::ofstream out(path);
        // Starting at 1 leaves room for the real station, whose line comes last, so the file holds
        // exactly the number of stations asked for. The address is taken from i byte by byte:
        // 70000 gives 10.1.17.112.
        for (std::size_t i = 1; i < stations; ++i) {
            std::array<std::uint8_t, 32> key;
            ::randombytes_buf(key.data(), key.size());
            out << "s" << i << ' ' << vaduv::identity::publicKeyText(key) << " station 10." << (i >> 16) % 256
                << '.' << (i >> 8) % 256 << '.' << i % 256 << " 001\n";
        }
        out << "st " << vaduv::identity::publicKeyText(station.publicKey) << " station any\n";
    }
    ::chmod(path.c_str(), 0600);
    seal::KeyRing ring;
    ring.current = seal::makeKey(seal::randomKey());
    const platform::Address from = platform::fromV4({192, 0, 2, 7}, 40000);

    // The clock starts once the file is complete. From here on it also counts the station's own
    // share of the work: its MAC material, its initiation, reading the response and sealing the
    // ping.
    const auto t0 = std::chrono::steady_clock::now();
    vaduv::peerswatch::PeersWatch watch(path, own);
    // The callback holds watch by reference. As watch is declared first it is destroyed last, and
    // so outlives the listener that calls it.
    SessionAdmission listener({.pattern = Pattern::IKpsk2, .identity = &own.current, .keys = &ring,
                               .peers = [&watch] { return watch.get(); }});
    cookie::Maker maker(mac1Material(Pattern::IKpsk2, &own.current.publicKey, &ring.current)->b);
    Initiator attempt({.pattern = Pattern::IKpsk2, .identity = &station, .responder = &own.current.publicKey,
                       .psk = &ring.current, .maker = &maker, .sender = 7, .localIndex = 1});
    Bytes initiation(kMaxInitiationSize);
    initiation.resize(attempt.writeInitiation(initiation, vaduv::platform::bootTimeUs()));
    platform::Received got;
    got.from = from;
    got.to.known = true;
    auto d = listener.decide(initiation, got, 9000, {});
    const Established e = attempt.readResponse(d.answer, vaduv::platform::bootTimeUs());
    // Stays -1 if the handshake gives no session or the ping gets no answer. Both cases still
    // reach the removal of the file and then of its directory, which has to be empty by then.
    double ms = -1;
    if (e.session) {
        proto::Message ping;
        ping.header = {proto::Type::Ping, 7, 1};
        const Bytes plain = encoded(ping);
        Bytes sealed(plain.size() + kTransportOverhead);
        sealed.resize(e.session->seal(e.clockUs, plain, sealed));
        d = listener.decide(sealed, got, 9000, {});
        if (d.kind == SessionAdmission::Decision::Kind::Answer)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // A full run handles 30 * 100 = 3000 timed initiations of each kind, a quick one 2 * 4 = 8.
    const std::size_t rounds = quick ? 2 : 30;
    const std::size_t perBatch = quick ? 4 : 100;
    const std::size_t anchorOps = quick ? 8 : 200;
    const std::size_t exchanges = quick ? 10 : 5000;
    // Has to come before World, whose members dereference generated keys and MAC material without
    // checking them.
    if (!noise::available() || !seal::available()) {
        std::fprintf(stderr, "built without libsodium\n");
        return 1;
    }
    if (!bench::pinToOneCore())
        return 1;

    World world;
    // One session, as a handshake leaves it on both sides.
    std::array<std::uint8_t, kResponseSize> response;
    // This context and the initiation below use the same world.now, as no batch has moved the
    // clock yet.
    ResponderContext c = world.context(false);
    InitiatorConfig config{.pattern = Pattern::IKpsk2, .identity = &world.sender,
                           .responder = &world.listener.publicKey, .ss = &world.ss, .psk = &world.psk,
                           .maker = &world.maker, .sender = 1, .localIndex = world.index++};
    Initiator attempt(config);
    Bytes initiation(kMaxInitiationSize);
    initiation.resize(attempt.writeInitiation(initiation, world.now));
    const Responded answered = respond(initiation, world.source, c, response);
    const Established established = attempt.readResponse(response, world.now);
    // The rounds dereference both session pointers without another test, so both ends must exist
    // here.
    if (!answered.session || !established.session) {
        std::fprintf(stderr, "the handshake failed\n");
        return 1;
    }
    proto::Message request;
    request.header = {proto::Type::Start, 1, 1};
    request.call = {7, 1, "r1", "200", "alice", "", "5551234", "5559876"};
    proto::Message ack;
    ack.header = {proto::Type::Ack, 1, 1};
    const Exchange exchange{encoded(request), encoded(ack)};

    std::vector<double> dhTimes, sessionTimes, aeadTimes;
    std::map<Kind, std::vector<double>> kindTimes;
    bool ok = true;
    for (std::size_t round = 0; round < rounds; ++round) {
        dhTimes.push_back(timeScalarmult(world, anchorOps));
        // A failed seal or DH only clears ok, and the remaining rounds still run until the test
        // after the loop. An unexpected answer to an initiation stops the run at once.
        ok = ok && dhTimes.back() >= 0;
        for (const Kind k : kKinds) {
            double micros = 0;
            if (!respondBatch(world, k, perBatch, micros)) {
                std::fprintf(stderr, "an initiation (%s) was not answered as expected\n", nameOf(k));
                return 1;
            }
            kindTimes[k].push_back(micros);
        }
        aeadTimes.push_back(aeadExchanges(exchange, exchanges, ok));
        sessionTimes.push_back(
            sessionExchanges(*established.session, *answered.session, exchange, exchanges, ok));
    }
    if (!ok) {
        std::fprintf(stderr, "a datagram did not seal or open\n");
        return 1;
    }

    std::printf("vaduv sessions (%s): %zu rounds, alternating; CPU time of one thread pinned to one "
                "core\n", SODIUM_VERSION_STRING, rounds);
    bench::printHeader("The listener's CPU per initiation (IKpsk2, ss cached), beside one X25519 DH");
    const bench::Stats anchor = bench::summarize(dhTimes);
    bench::printRow({"crypto_scalarmult, one X25519 DH (anchor)", "us", anchor});
    for (const Kind k : kKinds) {
        const bench::Stats s = bench::summarize(kindTimes[k]);
        // The last value sets the row against the anchor by their medians: 90 us beside a DH of 30
        // us gives 3.
        bench::printRow({nameOf(k), "us", s, "", s.median / anchor.median});
    }
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zu-byte request, %zu-byte ack", exchange.request.size(),
                  exchange.answer.size());
    bench::printHeader("One request and its answer, each sealed and opened (one core)");
    const bench::Stats aead = bench::summarize(aeadTimes), session = bench::summarize(sessionTimes);
    bench::printRow({"libsodium ChaCha20-Poly1305 alone, four calls (anchor)", "ns", aead, sizes});
    bench::printRow({"a session's transport messages", "ns", session, sizes, session.median / aead.median});

    const std::size_t stations = quick ? 1000 : 100000;
    std::vector<double> ready;
    // Each run makes new keys, a new file and a new listener, so no state of an earlier listener
    // shortens a later one.
    for (int run = 0; run < (quick ? 1 : 5); ++run)
        ready.push_back(readyWithManyPeers(stations));
    // Comparing doubles exactly is sound here, because -1 is assigned and not computed, and a
    // steady clock's elapsed time is never negative.
    if (std::count(ready.begin(), ready.end(), -1.0) > 0) {
        std::fprintf(stderr, "the listener of many peers did not answer\n");
        return 1;
    }
    bench::printHeader("A listener of sessions with a large peers file, wall time (for reference)");
    bench::printRow({"from reading " + std::to_string(stations) + " peers to the first answer", "ms",
                     bench::summarize(ready), "target: ready within 500 ms"});
    return 0;
}
