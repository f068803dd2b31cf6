// SPDX-License-Identifier: MIT
// The library with a key, attacked: forged, altered, stale, oversized and replayed datagrams
// against a keyed listener (in this process and in `vaduv listen` children); requests replayed
// or diverted to another listener, held past their sender's give-up, or caught by a restart
// (through a tap standing for the path); wall-clock steps; forged answers against a keyed
// sender. Each attack: no handler call, nothing acknowledged, and the sender's result is the
// truth. And a burst taken in batches, garbage among its requests.
#include "cli_process.h"
#include "defines.h"
#include "handler_recorder.h"
#include "ports.h"
#include "recording_listener.h"
#include "scratch_dir.h"
#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/keys.h"
#include "vaduv/sealed/replay.h"
#include "vaduv/sealed/seal.h"
#ifndef _WIN32
#include "wall_clock_step.h"
#endif
#if VADUV_TEST_SODIUM
#include "hand_seal.h"
#endif

#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <atomic>
#include <utility>
#include <string>
#include <thread>

using namespace vaduv::test;
namespace proto = vaduv::proto;
namespace seal = vaduv::seal;
namespace keys = vaduv::keys;
using Bytes = std::vector<std::uint8_t>;
using vaduv::ReplayGuard;

namespace {

using Clock = std::chrono::steady_clock;

Bytes plainRequest(proto::Type type, std::uint64_t sender, std::uint32_t sequence,
                   const std::string &recorderId)
{
    proto::Message m;
    m.header = {type, sender, sequence};
    m.call.recorderId = recorderId;
    m.call.channel = 1;
    Bytes out(proto::kMaxDatagram);
    out.resize(proto::encode(m, out));
    return out;
}

// The destination a request is bound to: ::1 and port.
Bytes to(std::uint16_t port)
{
    Bytes b(16, 0);
    b[15] = 1;
    b.push_back(std::uint8_t(port >> 8));
    b.push_back(std::uint8_t(port));
    return b;
}

// A request or ping as a sender holding the key seals it for port (an answer when port is 0).
Bytes sealBytes(const seal::Key &key, std::uint16_t port, seal::Inner inner, const Bytes &plain)
{
    Bytes out(proto::kMaxDatagram);
    out.resize(seal::seal(key, port ? to(port) : Bytes{}, inner, plain, out));
    return out;
}

// What a sealed answer says, or nullopt when it does not open with ring.
struct Answer {
    proto::Header header;
    seal::Inner inner;
};
std::optional<Answer> openAnswer(const seal::KeyRing &ring, const Bytes &datagram)
{
    Bytes buffer(proto::kMaxDatagram);
    const auto o = seal::open(ring, {}, datagram, buffer);
    if (!o)
        return std::nullopt;
    const auto m = proto::decode(o->plain, proto::Form::Sealed);
    if (!m)
        return std::nullopt;
    return Answer{m->header, o->inner};
}

// A request as it was sent to port (or nullopt), as a listener at port opens it.
std::optional<Answer> openRequest(const seal::KeyRing &ring, std::uint16_t port, const Bytes &datagram)
{
    Bytes buffer(proto::kMaxDatagram);
    const auto o = seal::open(ring, to(port), datagram, buffer);
    if (!o)
        return std::nullopt;
    const auto m = proto::decode(o->plain);
    if (!m)
        return std::nullopt;
    return Answer{m->header, o->inner};
}

// A listener instance's token as a sender learns it: its id, and its clock at a moment of ours.
struct Token {
    std::uint64_t instance = 0;
    std::int64_t clock = 0;
    Clock::time_point at;
    // The instance's clock now, estimated as the library does.
    std::int64_t now() const
    {
        return clock + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count();
    }
};

// Asks the listener at port for its token with a ping carrying no instance.
std::optional<Token> tokenOf(const seal::KeyRing &ring, std::uint16_t port)
{
    RawSocket s;
    s.sendTo(sealBytes(ring.current, port, {0, 0}, plainRequest(proto::Type::Ping, 0x70CE, 1, "")), port);
    const auto answer = s.receive(2s);
    if (!answer)
        return std::nullopt;
    const auto a = openAnswer(ring, *answer);
    if (!a || a->header.type != proto::Type::Instance)
        return std::nullopt;
    return Token{a->inner.instance, a->inner.stamp, Clock::now()};
}

int countRecorder(const std::string &id)
{
    const auto commands = Recorder::instance().commands();
    return int(std::count_if(commands.begin(), commands.end(),
                             [&](const Command &c) { return c.recorderId == id; }));
}

// A key for the whole process (vaduv_SetKey) and a keyed listener on a free port.
class Keyed : public RecordingListener {
protected:
    void SetUp() override
    {
        if (!seal::available())
            GTEST_SKIP() << "built without libsodium";
        ring.current = seal::makeKey(seal::randomKey());
        wrong.current = seal::makeKey(seal::randomKey());
        ASSERT_EQ(vaduv_SetKey(ring.current.bytes.data(), nullptr), 0);
        RecordingListener::SetUp();
    }
    void TearDown() override
    {
        RecordingListener::TearDown();
        vaduv_SetKey(nullptr, nullptr);
    }

    // Sends bytes to the listener; the answer that came back within wait, if any.
    std::optional<Answer> answer(RawSocket &from, const Bytes &bytes, std::chrono::milliseconds wait = 300ms)
    {
        from.sendTo(bytes, port);
        const auto got = from.receive(wait);
        if (!got)
            return std::nullopt;
        const auto a = openAnswer(ring, *got);
        return a ? a : std::optional<Answer>(Answer{{proto::Type::Ping, 0, 0}, {}});
    }

    seal::KeyRing ring, wrong;
};

TEST_F(Keyed, APairWithTheSameKeyWorks)
{
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 3, "222", "u", "c", "d", "e", 1), 0);
    EXPECT_EQ(vaduv_SendStatus("127.0.0.1", port, "genuine", 70000, "222", -2), 0);
    ASSERT_TRUE(Recorder::instance().waitFor(
        [](const auto &c, const auto &r) { return c.size() == 1 && r.size() == 1; }));
    const Command c = Recorder::instance().commands()[0];
    EXPECT_EQ(c.recorderId, "genuine");
    EXPECT_EQ(c.comment, "c");
    EXPECT_EQ(Recorder::instance().reports()[0].channel, 70000);
    // A sealed datagram is smaller inside: the room for texts shrinks by the overhead.
    const std::string fits(VADUV_CALL_TEXT_ROOM - VADUV_SEAL_OVERHEAD, 'x'), tooLong(fits + "x");
    EXPECT_EQ(fits.size(), 1136u);
    EXPECT_EQ(vaduv_StartRec("::1", port, fits.c_str(), 1, "", "", "", "", "", 0), 0);
    EXPECT_EQ(vaduv_StartRec("::1", port, tooLong.c_str(), 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_TOO_LONG_RECORDER_ID);
}

// Every row is dropped without an answer; then a genuine request still runs.
TEST_F(Keyed, DropsEveryForgedAlteredStaleOrMisdirectedDatagram)
{
    const auto token = tokenOf(ring, port);
    ASSERT_TRUE(token);
    const std::uint64_t attacker = 0xA77AC4E5;
    std::uint32_t seq = 1;
    struct Row {
        const char *name;
        Bytes datagram;
    };
    std::vector<Row> rows;
    auto request = [&](std::int64_t stamp, std::uint16_t toPort = 0) {
        return sealBytes(ring.current, toPort ? toPort : port, {token->instance, stamp},
                         plainRequest(proto::Type::Start, attacker, seq, "forged" + std::to_string(seq)));
    };
    auto add = [&](const char *name, Bytes b) {
        rows.push_back({name, std::move(b)});
        ++seq;
    };
    auto flipped = [&](std::size_t at) {
        Bytes b = request(token->now());
        b[at < b.size() ? at : b.size() - 1] ^= 0x20;
        return b;
    };
    const auto F = ReplayGuard::kFreshUs;
    add("tampered header (key id)", flipped(3));
    add("tampered nonce", flipped(10));
    add("tampered body", flipped(seal::kOuterSize + 30));
    add("tampered tag", flipped(10000));
    add("wrong key", sealBytes(wrong.current, port, {token->instance, token->now()},
                               plainRequest(proto::Type::Start, attacker, seq, "forged")));
    add("unsealed request", plainRequest(proto::Type::Start, attacker, seq, "forged"));
    add("unsealed ping", plainRequest(proto::Type::Ping, attacker, seq, ""));
    add("sealed for another port", request(token->now(), std::uint16_t(port + 1)));
    add("sealed as an answer (bound to no destination)",
        sealBytes(ring.current, 0, {token->instance, token->now()},
                  plainRequest(proto::Type::Start, attacker, seq, "forged")));
    add("older than the give-up and the allowance", request(token->now() - F - 200'000));
    add("stamped ahead of the listener's clock", request(token->now() + ReplayGuard::kAheadUs + 500'000));
    add("a ping older than the allowance",
        sealBytes(ring.current, port, {token->instance, token->now() - F - 200'000},
                  plainRequest(proto::Type::Ping, attacker, seq, "")));
    add("sealed acknowledgement", sealBytes(ring.current, port, {token->instance, token->now()},
                                            plainRequest(proto::Type::Ack, attacker, seq, "")));
    add("version 2 header", [&] { Bytes b = request(token->now()); b[2] = 2; return b; }());
#if VADUV_TEST_SODIUM
    // Made by hand (the library seals no more than 1232 bytes): one byte over, and far over.
    for (const std::size_t size : {std::size_t(1233), std::size_t(2000)}) {
        const std::size_t plainSize = size - seal::kOverhead;
        Bytes plain;
        if (plainSize <= proto::kMaxDatagram) {
            plain = plainRequest(proto::Type::Start, attacker, seq,
                                 std::string(plainSize - proto::kHeaderSize - proto::kCallFixed, 'x'));
        } else { // more than any plain datagram: a short one, padded
            plain = plainRequest(proto::Type::Start, attacker, seq, "");
            plain.resize(plainSize, 0);
        }
        ASSERT_EQ(plain.size(), plainSize);
        add(size == 1233 ? "1233 bytes" : "2000 bytes",
            vaduv::test::sealByHand(ring.current.bytes, ring.current.id, to(port),
                                    token->instance, token->now(), plain));
    }
#endif
    RawSocket from;
    for (const Row &row : rows)
        from.sendTo(row.datagram, port);
    while (const auto got = from.receive(500ms)) {
        const auto a = openAnswer(ring, *got);
        ADD_FAILURE() << "answered: "
                      << (a && a->header.sequence >= 1 && a->header.sequence <= rows.size()
                              ? rows[a->header.sequence - 1].name
                              : "(an answer that does not open)");
    }
    // The one thing that gets through: a genuine request.
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return !c.empty(); }));
    std::this_thread::sleep_for(100ms);
    const auto commands = Recorder::instance().commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].recorderId, "genuine");
}

TEST_F(Keyed, ASealedDatagramOf1232BytesRuns)
{
#if VADUV_TEST_SODIUM
    const auto token = tokenOf(ring, port);
    ASSERT_TRUE(token);
    const std::string text(proto::kMaxDatagram - seal::kOverhead - proto::kHeaderSize - proto::kCallFixed, 'x');
    proto::Message m;
    m.header = {proto::Type::Start, 0x1232, 1};
    m.call.recorderId = "most";
    m.call.comment = std::string_view(text).substr(4);
    Bytes plain(proto::kMaxDatagram);
    plain.resize(proto::encode(m, plain));
    const Bytes datagram = vaduv::test::sealByHand(ring.current.bytes, ring.current.id, to(port),
                                                   token->instance, token->now(), plain);
    ASSERT_EQ(datagram.size(), 1232u);
    RawSocket from;
    const auto a = answer(from, datagram, 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.type, proto::Type::Ack);
    EXPECT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 1; }));
#else
    GTEST_SKIP() << "needs libsodium in the test";
#endif
}

// A request meant for no instance, or another, is answered with this instance's token and
// runs nowhere; an answer is never larger than what it answers.
TEST_F(Keyed, ARequestForAnotherInstanceIsToldTheTokenAndNotRun)
{
    RawSocket from;
    const Bytes plain = plainRequest(proto::Type::Start, 0x5E4D, 1, "elsewhere");
    const Bytes noToken = sealBytes(ring.current, port, {0, 0}, plain);
    const auto a = answer(from, noToken, 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.type, proto::Type::Instance);
    EXPECT_EQ(a->header.sender, 0x5E4Du);
    EXPECT_EQ(a->header.sequence, 1u);
    EXPECT_NE(a->inner.instance, 0u);
    const auto b = answer(from, sealBytes(ring.current, port, {a->inner.instance + 1, a->inner.stamp}, plain), 2s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.type, proto::Type::Instance);
    EXPECT_EQ(b->inner.instance, a->inner.instance);
    EXPECT_GE(b->inner.stamp, a->inner.stamp) << "the listener's clock runs on";
    const Bytes ping = sealBytes(ring.current, port, {0, 0}, plainRequest(proto::Type::Ping, 1, 2, ""));
    from.sendTo(ping, port);
    const auto pong = from.receive(2s);
    ASSERT_TRUE(pong);
    EXPECT_LE(pong->size(), ping.size());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("elsewhere"), 0);
}

TEST_F(Keyed, RetransmissionsAreAcknowledgedAndReplaysAreNot)
{
    const auto token = tokenOf(ring, port);
    ASSERT_TRUE(token);
    // One request as its sender would send it, then a retransmission: sealed afresh, with
    // the same instance and stamp.
    const std::uint64_t sender = 0x5E4D;
    const Bytes plain = plainRequest(proto::Type::Start, sender, 1, "once");
    const std::int64_t stamp = token->now();
    const Bytes first = sealBytes(ring.current, port, {token->instance, stamp}, plain);
    RawSocket from;
    const auto a = answer(from, first, 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.type, proto::Type::Ack);
    EXPECT_EQ(a->header.sequence, 1u);
    EXPECT_EQ(a->inner.instance, token->instance) << "the answer names the instance";
    EXPECT_GE(a->inner.stamp, stamp) << "and carries its clock";
    const auto again = answer(from, sealBytes(ring.current, port, {token->instance, stamp}, plain), 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header.type, proto::Type::Ack);

    // 70,000 other requests, from this sender and another, taken by the listener: more than
    // a table of the last 65,536 would hold. (Under ThreadSanitizer each round trip costs
    // about 40 times as much, so there 10,000: the guard's own test covers 70,000 in every
    // build.)
#if defined(__SANITIZE_THREAD__)
    constexpr std::uint32_t kOthers = 10000;
#else
    constexpr std::uint32_t kOthers = 70000;
#endif
    for (std::uint32_t n = 0; n < kOthers;) {
        int sent = 0;
        const std::int64_t now = token->now();
        for (; sent < 200 && n < kOthers; ++sent, ++n) {
            from.sendTo(sealBytes(ring.current, port, {token->instance, now},
                                  plainRequest(proto::Type::Stop, n % 2 ? sender : sender + 1,
                                               2 + n, "other")),
                        port);
        }
        while (sent-- > 0 && from.receive(200ms)) {
        }
    }
    // Answers to those still on their way (a slow machine, Wine) would pass for an answer to
    // the replays below: wait until they stop.
    while (from.receive(1s)) {
    }
    // Past the time a retransmission could come, the first copy is a replay: dropped.
    const auto left = std::chrono::microseconds(stamp + ReplayGuard::kFreshUs - token->now());
    if (left.count() > 0)
        std::this_thread::sleep_for(left + 50ms);
    EXPECT_FALSE(answer(from, first)) << "a replay after " << kOthers << " other requests";
    // And after Disable/Enable on the same port, the copy is meant for an earlier instance:
    // told the new token, never run.
    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    const auto afterRebind = answer(from, first, 2s);
    ASSERT_TRUE(afterRebind);
    EXPECT_EQ(afterRebind->header.type, proto::Type::Instance);
    EXPECT_NE(afterRebind->inner.instance, token->instance);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("once"), 1);
}

// The first request after the listener was bound anew (Disable and Enable, or another port)
// succeeds, with one extra round trip; a ping too.
TEST_F(Keyed, TheFirstRequestAfterARebindOrAPortChangeSucceeds)
{
    ASSERT_EQ(vaduv_StartRec("::1", port, "before", 1, "", "", "", "", "", 0), 0);
    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    // The sender holds the earlier instance's token; the new one must have been bound for a
    // round trip before the request is issued, for the sender to know no copy met the old.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vaduv_StartRec("::1", port, "after rebind", 1, "", "", "", "", "", 0), 0)
        << vaduv_StrError(vaduv_LastError());
    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(vaduv_Ping("::1", port), 0) << vaduv_StrError(vaduv_LastError());
    const std::uint16_t moved = enableOnFreePort();
    ASSERT_NE(moved, 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", moved, "after port change", 1, "", "", "", "", "", 0), 0)
        << vaduv_StrError(vaduv_LastError());
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 3; }));
    EXPECT_EQ(countRecorder("after rebind"), 1);
    EXPECT_EQ(countRecorder("after port change"), 1);
}

// A listener that answers a keyed sender with forged answers: it holds the key here (which
// only makes the forgeries better informed) and serves the token exchange honestly, then
// forges the acknowledgement as one without the key, or another listener, would.
TEST_F(Keyed, ForgedAnswersNeverMakeARequestSucceed)
{
    for (const bool thenGenuine : {false, true}) {
        SCOPED_TRACE(thenGenuine ? "forgeries, then the genuine answer" : "forgeries only");
        RawSocket peer;
        auto result = std::async(std::launch::async, [&] {
            const int r = vaduv_StartRec("::1", peer.port(), "x", 1, "", "", "", "", "", 0);
            return std::make_pair(r, vaduv_LastError());
        });
        const std::uint64_t instance = 0x1A57A7CE;
        sockaddr_in6 sender{};
        std::optional<Answer> r;
        // The first copy carries no token (or the previous round's): tell it ours.
        for (int i = 0; i < 3 && !(r && r->inner.instance == instance); ++i) {
            const auto request = peer.receive(2s, &sender);
            ASSERT_TRUE(request);
            r = openRequest(ring, peer.port(), *request);
            ASSERT_TRUE(r);
            if (r->inner.instance != instance)
                peer.sendTo(sealBytes(ring.current, 0, {instance, 5'000'000},
                                      plainRequest(proto::Type::Instance, r->header.sender,
                                                   r->header.sequence, "")),
                            sender);
        }
        ASSERT_TRUE(r && r->inner.instance == instance);
        const proto::Header h = r->header;
        auto answer = [&](proto::Type type, std::uint32_t seqDelta) {
            return plainRequest(type, h.sender, h.sequence + seqDelta, "");
        };
        const Bytes forgeries[] = {
            answer(proto::Type::Ack, 0),                                               // in clear
            sealBytes(wrong.current, 0, {instance, 5'100'000}, answer(proto::Type::Ack, 0)), // wrong key
            sealBytes(ring.current, 0, {instance + 1, 5'100'000}, answer(proto::Type::Ack, 0)), // another instance
            sealBytes(ring.current, 0, {instance, 5'100'000}, answer(proto::Type::Ack, 1)),  // another request's
            sealBytes(ring.current, 0, {instance, 5'100'000}, answer(proto::Type::Pong, 0)), // wrong kind
            sealBytes(ring.current, peer.port(), {instance, 5'100'000}, answer(proto::Type::Ack, 0)), // bound like a request
            sealBytes(ring.current, 0, {instance, 5'100'000}, answer(proto::Type::Instance, 0)), // our own token again
        };
        for (const Bytes &f : forgeries)
            peer.sendTo(f, sender);
        if (thenGenuine)
            peer.sendTo(sealBytes(ring.current, 0, {instance, 5'100'000}, answer(proto::Type::Ack, 0)), sender);
        const auto [code, reason] = result.get();
        if (thenGenuine) {
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(reason, VADUV_ERR_NO_ANSWER_KEYED) << vaduv_StrError(reason);
        }
    }
}

TEST_F(Keyed, ARequestForgedWithThePredictedSequenceDoesNotTakeItsPlace)
{
    // Learn the sender id and its latest sequence, as one watching the network could.
    RawSocket peer;
    auto ping = std::async(std::launch::async, [&] { return vaduv_Ping("::1", peer.port()); });
    sockaddr_in6 sender{};
    const auto seen = peer.receive(2s, &sender);
    ASSERT_TRUE(seen);
    const auto r = openRequest(ring, peer.port(), *seen);
    ASSERT_TRUE(r);
    EXPECT_EQ(ping.get(), -1);
    const std::uint32_t next = r->header.sequence + 1;

    RawSocket attacker;
    attacker.sendTo(plainRequest(proto::Type::Start, r->header.sender, next, "forged"), port);
    attacker.sendTo(sealBytes(wrong.current, port, {0, 0},
                              plainRequest(proto::Type::Start, r->header.sender, next, "forged")),
                    port);
    EXPECT_FALSE(attacker.receive(300ms));
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return !c.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("genuine"), 1);
    EXPECT_EQ(countRecorder("forged"), 0);
}

#ifndef _WIN32
// Wall-clock steps of an hour either way, on the listener's side and the sender's (one
// process here, so both at once): nothing in the sealed exchange reads the wall clock.
TEST_F(Keyed, AWallClockStepLocksNobodyOut)
{
    const auto before = std::chrono::system_clock::now();
    {
        vaduv::test::WallClockStep probe(3600);
        ASSERT_GT(std::chrono::system_clock::now() - before, std::chrono::minutes(59))
            << "the stepped clock does not reach the C++ library: this test would prove nothing";
    }
    for (const std::int64_t step : {3600LL, -3600LL}) {
        SCOPED_TRACE(step > 0 ? "bound an hour ahead, then corrected" : "bound an hour behind, then corrected");
        vaduv::test::WallClockStep shifted(step);
        ASSERT_EQ(vaduv_Enable(port), 0);
        std::this_thread::sleep_for(20ms); // bound a round trip before the request (see above)
        EXPECT_EQ(vaduv_StartRec("::1", port, "stepped", 1, "", "", "", "", "", 0), 0);
        shifted.reset(); // the clock is corrected
        EXPECT_EQ(vaduv_StartRec("::1", port, "corrected", 1, "", "", "", "", "", 0), 0);
        EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
        shifted.set(-step); // and overshoots the other way
        EXPECT_EQ(vaduv_StartRec("::1", port, "overshot", 1, "", "", "", "", "", 0), 0);
    }
    // Acknowledged before the handler runs: wait for the last one.
    EXPECT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 6; }));
    EXPECT_EQ(countRecorder("corrected"), 2);
    EXPECT_EQ(countRecorder("overshot"), 2);
}
#endif

// Without a key nothing of the sealed form shows: the library's datagrams on the wire are the
// plain protocol's, byte for byte.
TEST(PlainForm, DatagramsOnTheWireAreByteForByteThePlainProtocols)
{
    vaduv_SetKey(nullptr, nullptr);
    RawSocket peer;
    auto result = std::async(std::launch::async, [&] {
        return vaduv_StartRec("::1", peer.port(), "001", 1, "222", "u", "c", "d", "e", 0);
    });
    sockaddr_in6 sender{};
    const auto request = peer.receive(2s, &sender);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 16u + 20u + 10u);
    const Bytes head(request->begin(), request->begin() + 4), body(request->begin() + 16, request->end());
    EXPECT_EQ(head, (Bytes{'V', 'D', 1, 3}));
    EXPECT_EQ(body, (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 3, '0', '0', '1', 0, 3, '2', '2', '2',
                           0, 1, 'u', 0, 1, 'c', 0, 1, 'd', 0, 1, 'e'}));
    Bytes ack(request->begin(), request->begin() + 16);
    ack[3] = 7;
    peer.sendTo(ack, sender);
    EXPECT_EQ(result.get(), 0);

    // And a plain listener's pong is the ping's header with the type changed.
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    const Bytes ping = {'V', 'D', 1, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 7};
    peer.sendTo(ping, port);
    const auto pong = peer.receive(2s);
    vaduv_Disable();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (Bytes{'V', 'D', 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 7}));
}

// A next key alone is a caller's mistake: refused, and whatever was configured stays, keyed
// or plain, as the first datagram that leaves afterwards shows.
TEST(KeyRing, ANextKeyAloneIsRefusedAndChangesNothing)
{
    if (!seal::available())
        GTEST_SKIP() << "built without libsodium";
    seal::KeyRing ring;
    ring.current = seal::makeKey(seal::randomKey());
    const seal::KeyBytes next = seal::randomKey();
    for (const bool keyed : {true, false}) {
        ASSERT_EQ(vaduv_SetKey(keyed ? ring.current.bytes.data() : nullptr, nullptr), 0);
        EXPECT_EQ(vaduv_SetKey(nullptr, next.data()), -1) << keyed;
        EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_NEXT_ONLY) << keyed;
        RawSocket target;
        auto ping = std::async(std::launch::async, [&] { return vaduv_Ping("::1", target.port()); });
        const auto sent = target.receive(2s);
        ASSERT_TRUE(sent) << keyed;
        EXPECT_EQ(seal::looksSealed(*sent), keyed);
        EXPECT_EQ(ping.get(), -1); // nobody answers
    }
    vaduv_SetKey(nullptr, nullptr);
}

TEST(KeyRing, ARotationWorksWithoutDowntime)
{
    if (!seal::available())
        GTEST_SKIP() << "built without libsodium";
    const seal::KeyBytes oldKey = seal::randomKey(), newKey = seal::randomKey();
    ASSERT_EQ(vaduv_SetKey(oldKey.data(), newKey.data()), 0);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    // The listener holds old and new; a sender sealing with either is answered.
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    // A sender sealing with the new key (and still accepting the old) is answered too: the
    // listener reads its key ring for every datagram.
    ASSERT_EQ(vaduv_SetKey(newKey.data(), oldKey.data()), 0);
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    ASSERT_EQ(vaduv_SetKey(newKey.data(), nullptr), 0);
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    vaduv_Disable();
    vaduv_SetKey(nullptr, nullptr);
}

// A library that cannot seal refuses a key rather than ignore it: nothing goes out in clear.
TEST(WithoutSealing, AKeyIsRefusedAndNothingWorksUntilItIsTakenBack)
{
    if (seal::available())
        GTEST_SKIP() << "built with libsodium";
    const seal::KeyBytes key{};
    EXPECT_EQ(vaduv_SetKey(key.data(), nullptr), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    RawSocket target;
    EXPECT_EQ(vaduv_Enable(0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    EXPECT_EQ(vaduv_Ping("::1", target.port()), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    EXPECT_EQ(vaduv_StartRec("::1", target.port(), "", 1, "", "", "", "", "", 0), -1);
    // The same from a key file.
    CliProcess ping({"ping", "::1", std::to_string(target.port())}, CliProcess::Stdout::Read,
                    {"VADUV_KEY_FILE=/nonexistent/but/configured"});
    EXPECT_EQ(ping.finish(), 1);
    EXPECT_FALSE(target.receive(100ms));
    EXPECT_EQ(vaduv_SetKey(nullptr, nullptr), 0);
    EXPECT_EQ(vaduv_Enable(0), 0);
    vaduv_Disable();
}

// --- Two processes: `vaduv listen` with a key file. -------------------------------------

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!seal::available())
            GTEST_SKIP() << "built without libsodium";
        ASSERT_FALSE(dir.path().empty());
        key = seal::randomKey();
        ring.current = seal::makeKey(key);
        good = dir.write("good", seal::keyText(key), ScratchDir::Access::Private);
        ASSERT_FALSE(good.empty());
    }
    void TearDown() override { vaduv_SetKey(nullptr, nullptr); }

    // `vaduv listen PORT` with the key file named in its environment (none when empty).
    static std::unique_ptr<CliProcess> listen(std::uint16_t port, const std::string &keyFile)
    {
        std::vector<std::string> env;
        if (!keyFile.empty())
            env.push_back("VADUV_KEY_FILE=" + keyFile);
        auto child = std::make_unique<CliProcess>(
            std::vector<std::string>{"listen", std::to_string(port)}, CliProcess::Stdout::Read, env);
        if (child->readLine() != "listening on port " + std::to_string(port))
            return nullptr;
        return child;
    }

    ScratchDir dir;
    std::string good;
    seal::KeyBytes key{};
    seal::KeyRing ring;
};

TEST_F(KeyFiles, AReplayToARestartedListenerIsRefused)
{
    const std::uint16_t port = freeUdpPort();
    auto first = listen(port, good);
    ASSERT_TRUE(first);
    const auto token = tokenOf(ring, port);
    ASSERT_TRUE(token);
    const Bytes request = sealBytes(ring.current, port, {token->instance, token->now()},
                                    plainRequest(proto::Type::Start, 0xC0FFEE, 1, "captured"));
    RawSocket from;
    from.sendTo(request, port);
    ASSERT_TRUE(from.receive(2s));
    EXPECT_NE(first->readLine().find("recorder=\"captured\""), std::string::npos);
    first->signal(SIGTERM);
    ASSERT_EQ(first->finish(), 0);

    auto second = listen(port, good);
    ASSERT_TRUE(second);
    from.sendTo(request, port);
    const auto told = from.receive(2s);
    ASSERT_TRUE(told);
    const auto a = openAnswer(ring, *told);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.type, proto::Type::Instance) << "the restarted listener took a replay";
    // The genuine library, holding the same key, still gets through: the pair works.
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(second->readLine().find("recorder=\"genuine\""), std::string::npos)
        << "only the genuine request is printed, not the replay";
}

// An attacker on the path in front of one listener (the target): it sees every datagram,
// and can forward, hold, divert or drop. The library addresses the tap; the tap stands for
// the path, so it re-seals each copy for the target (what the copy would have been on the
// wire to the target) and keeps those bytes for replays. Answers go back to the sender.
class Tap {
public:
    enum class Mode {
        Forward,  // to the target, answers back
        Hold,     // keep every copy, send nothing
        Divert,   // to another listener instead
        DropAcks, // to the target, but its acknowledgements are lost
    };

    Tap(const seal::KeyRing &ring, std::uint16_t target)
        : m_ring(ring), m_target(target), m_front(std::thread([this] { front(); })),
          m_back(std::thread([this] { back(); }))
    {
    }
    ~Tap()
    {
        m_stop = true;
        m_front.join();
        m_back.join();
    }
    std::uint16_t port() const { return m_frontSocket.port(); }
    void mode(Mode m, std::uint16_t divertTo = 0)
    {
        std::lock_guard lock(m_mutex);
        m_mode = m;
        m_divertTo = divertTo;
    }
    // The copies that carried a listener token, as sent on the wire to the target.
    std::vector<Bytes> taken()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_taken, {});
    }

private:
    void front()
    {
        Bytes buffer(proto::kMaxDatagram);
        while (!m_stop) {
            sockaddr_in6 from{};
            const auto got = m_frontSocket.receive(20ms, &from);
            if (!got)
                continue;
            const auto o = seal::open(m_ring, to(port()), *got, buffer);
            if (!o)
                continue;
            const Bytes wire = sealBytes(m_ring.current, m_target, o->inner,
                                         Bytes(o->plain.begin(), o->plain.end()));
            std::lock_guard lock(m_mutex);
            m_sender = from;
            if (o->inner.instance != 0)
                m_taken.push_back(wire);
            if (m_mode == Mode::Hold)
                continue;
            m_backSocket.sendTo(wire, m_mode == Mode::Divert ? m_divertTo : m_target);
        }
    }
    void back()
    {
        while (!m_stop) {
            const auto got = m_backSocket.receive(20ms);
            if (!got)
                continue;
            std::lock_guard lock(m_mutex);
            const auto a = openAnswer(m_ring, *got);
            if (m_mode == Mode::DropAcks && a && a->header.type == proto::Type::Ack)
                continue;
            m_frontSocket.sendTo(*got, m_sender);
        }
    }

    const seal::KeyRing &m_ring;
    const std::uint16_t m_target;
    RawSocket m_frontSocket, m_backSocket;
    std::mutex m_mutex;
    Mode m_mode = Mode::Forward;
    std::uint16_t m_divertTo = 0;
    sockaddr_in6 m_sender{};
    std::vector<Bytes> m_taken;
    std::atomic<bool> m_stop{false};
    std::thread m_front, m_back;
};

// Listener A in this process, B a `vaduv listen` child with the same key on another port.
class TwoListeners : public KeyFiles {
protected:
    void SetUp() override
    {
        KeyFiles::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
        Recorder::instance().clear();
        vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
        portA = enableOnFreePort();
        ASSERT_NE(portA, 0);
        portB = freeUdpPort();
        b = listen(portB, good);
        ASSERT_TRUE(b);
        tap = std::make_unique<Tap>(ring, portA);
    }
    void TearDown() override
    {
        tap.reset();
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
        KeyFiles::TearDown();
    }
    int start(const char *recorder)
    {
        return vaduv_StartRec("::1", tap->port(), recorder, 1, "", "", "", "", "", 0);
    }
    // Sends each datagram to port from a socket of its own; true when any was answered.
    static bool anyAnswered(const std::vector<Bytes> &datagrams, std::uint16_t port)
    {
        RawSocket from;
        for (const Bytes &d : datagrams)
            from.sendTo(d, port);
        return bool(from.receive(300ms));
    }

    std::uint16_t portA = 0, portB = 0;
    std::unique_ptr<CliProcess> b;
    std::unique_ptr<Tap> tap;
};

TEST_F(TwoListeners, ARequestForOneListenerRunsAtNoOther)
{
    ASSERT_EQ(start("for A"), 0);
    const std::vector<Bytes> copies = tap->taken();
    ASSERT_FALSE(copies.empty());
    EXPECT_FALSE(anyAnswered(copies, portB)) << "B answered a request for A at once";
    // Diverted on the way: A never sees it, B cannot open it, and the sender says -1.
    tap->mode(Tap::Mode::Divert, portB);
    EXPECT_EQ(start("diverted"), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    std::this_thread::sleep_for(1s); // later captures are no better
    EXPECT_FALSE(anyAnswered(copies, portB)) << "B answered a request for A later";
    EXPECT_FALSE(anyAnswered(copies, portA)) << "A answered its own request replayed later";
    EXPECT_EQ(b->nextLine(VADUV_CMD_RECORD, 200ms), "") << "B ran a request meant for A";
    EXPECT_EQ(countRecorder("for A"), 1);
    EXPECT_EQ(countRecorder("diverted"), 0);
}

// Every copy of a start is held on the path; the sender gives up (-1), the operator stops
// the call, and the held copies arrive afterwards: the start must not run after the stop.
TEST_F(TwoListeners, ARequestHeldPastTheSendersGiveUpNeverRuns)
{
    ASSERT_GE(vaduv_Ping("::1", tap->port()), 0); // the sender holds A's token
    tap->taken();
    tap->mode(Tap::Mode::Hold);
    const auto issued = Clock::now();
    EXPECT_EQ(start("held"), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    tap->mode(Tap::Mode::Forward);
    EXPECT_EQ(vaduv_StopRec("::1", tap->port(), "stop", 1, "", "", "", "", "", 0), 0);
    const std::vector<Bytes> held = tap->taken();
    ASSERT_GE(held.size(), 4u) << "the first send and three retransmissions";
    std::this_thread::sleep_until(issued + 5s);
    EXPECT_FALSE(anyAnswered(std::vector<Bytes>(held.begin(), held.begin() + 1), portA));
    EXPECT_FALSE(anyAnswered(held, portA));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("held"), 0);
    EXPECT_EQ(countRecorder("stop"), 1);
}

TEST_F(TwoListeners, ACapturedPingIsAnsweredOnlyWhileFresh)
{
    ASSERT_GE(vaduv_Ping("::1", tap->port()), 0);
    const std::vector<Bytes> pings = tap->taken();
    ASSERT_FALSE(pings.empty());
    EXPECT_TRUE(anyAnswered({pings.back()}, portA)) << "within the allowance a ping is a ping";
    std::this_thread::sleep_for(std::chrono::microseconds(ReplayGuard::kFreshUs) + 200ms);
    EXPECT_FALSE(anyAnswered({pings.back()}, portA)) << "a replayed ping was answered later";
}

// Two processes: the listener takes a request, its acknowledgement is lost, and it restarts
// while the sender still retransmits. The new process must not run it again, and the sender
// must not claim it did not run: it says the listener restarted. Requests after that work.
TEST_F(KeyFiles, ARestartInsideTheRetryWindowNeverRunsARequestTwice)
{
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    const std::uint16_t port = freeUdpPort();
    auto first = listen(port, good);
    ASSERT_TRUE(first);
    Tap tap(ring, port);
    tap.mode(Tap::Mode::DropAcks);
    auto result = std::async(std::launch::async, [&] {
        const int r = vaduv_StartRec("::1", tap.port(), "once", 1, "", "", "", "", "", 0);
        return std::make_pair(r, vaduv_LastError());
    });
    EXPECT_NE(first->nextLine(VADUV_CMD_RECORD, 2s).find("recorder=\"once\""), std::string::npos);
    first.reset(); // killed at once, before the sender gave up
    auto second = listen(port, good);
    ASSERT_TRUE(second);
    const auto [code, reason] = result.get();
    EXPECT_EQ(code, -1);
    EXPECT_EQ(reason, VADUV_ERR_RESTARTED) << vaduv_StrError(reason);
    EXPECT_EQ(second->nextLine(VADUV_CMD_RECORD, 300ms), "") << "the new process ran it again";

    // The station came back: the next request succeeds, and so does the first after another
    // restart (the sender then holds the token of a process that is gone).
    tap.mode(Tap::Mode::Forward);
    EXPECT_EQ(vaduv_StartRec("::1", tap.port(), "after", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(second->nextLine(VADUV_CMD_RECORD).find("recorder=\"after\""), std::string::npos);
    second.reset();
    auto third = listen(port, good);
    ASSERT_TRUE(third);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vaduv_StartRec("::1", tap.port(), "after another", 1, "", "", "", "", "", 0), 0)
        << vaduv_StrError(vaduv_LastError());
    EXPECT_NE(third->nextLine(VADUV_CMD_RECORD).find("recorder=\"after another\""), std::string::npos);
}

// The debug line of a datagram too large to take names its real size, also past the buffer
// (where the system tells it).
TEST_F(KeyFiles, ADroppedOversizedDatagramIsReportedWithItsRealLength)
{
    const std::uint16_t port = freeUdpPort();
    auto child = std::make_unique<CliProcess>(
        std::vector<std::string>{"listen", std::to_string(port)}, CliProcess::Stdout::Read,
        std::vector<std::string>{"VADUV_KEY_FILE=" + good, "VADUV_DEBUG=1"});
    ASSERT_EQ(child->readLine(), "listening on port " + std::to_string(port));
    RawSocket from;
    for (const std::size_t size : {std::size_t(1233), std::size_t(2000)}) {
        Bytes datagram = sealBytes(ring.current, port, {1, 0}, plainRequest(proto::Type::Ping, 1, 1, ""));
        datagram.resize(size, 0);
        from.sendTo(datagram, port);
        std::string line;
        do
            line = child->readLine(2s);
        while (!line.empty() && line.find("dropped") == std::string::npos);
        std::string told = "dropped " + std::to_string(size) + " bytes";
#ifdef _WIN32
        // Winsock gives a truncated datagram no length beyond the buffer: past it, the drop is
        // told without its size.
        if (size > 1233)
            told = "dropped more than ";
#endif
        EXPECT_NE(line.find(told), std::string::npos) << line;
    }
    EXPECT_FALSE(from.receive(100ms));
}

TEST_F(KeyFiles, ASealedRequestToAnUnkeyedListenerFailsAndSaysWhy)
{
    const std::uint16_t port = freeUdpPort();
    auto plain = listen(port, "");
    ASSERT_TRUE(plain);
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "sealed", 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    EXPECT_NE(std::string(vaduv_StrError(VADUV_ERR_NO_ANSWER_KEYED)).find("key"), std::string::npos);
    EXPECT_EQ(plain->readLine(200ms), "");
}

TEST_F(KeyFiles, ABadKeyFileFailsClosedAndSendsNothing)
{
    struct Case {
        const char *name;
        std::string path;
    };
    const Case cases[] = {
        {"missing", dir.file("absent")},
        {"wrong size", dir.write("short", seal::keyText(key).substr(4), ScratchDir::Access::Private)},
        {"open to others", dir.write("loose", seal::keyText(key), ScratchDir::Access::OpenToAll)},
    };
    RawSocket target;
    for (const auto &c : cases) {
        CliProcess ping({"ping", "127.0.0.1", std::to_string(target.port())},
                        CliProcess::Stdout::Read, {"VADUV_KEY_FILE=" + c.path});
        std::string output;
        EXPECT_EQ(ping.finish(&output), 1) << c.name << ": " << output;
        CliProcess listener({"listen", std::to_string(freeUdpPort())}, CliProcess::Stdout::Read,
                            {"VADUV_KEY_FILE=" + c.path});
        EXPECT_EQ(listener.finish(&output), 1) << c.name << ": " << output;
        EXPECT_NE(output.find("key file"), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(output.find("listening"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left in clear";
}

TEST_F(KeyFiles, TheCommandLinePeerMakesKeysAndUsesThem)
{
    const std::string made = dir.file("made.key"), other = dir.file("other.key");
    ASSERT_EQ(CliProcess::run({"keygen", made}), 0);
    ASSERT_EQ(CliProcess::run({"keygen", other}), 0);
#ifndef _WIN32
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    seal::KeyRing madeRing;
    EXPECT_EQ(keys::readKeyFile(made.c_str(), madeRing), VADUV_OK)
        << "the library accepts what keygen wrote as private";
    auto contents = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string text = contents(made);
    ASSERT_TRUE(seal::parseKeyText(text));
    std::string output;
    EXPECT_EQ(CliProcess::run({"keygen", made}, &output), 2) << "an existing key is never replaced";
    EXPECT_NE(output.find("not overwritten"), std::string::npos) << output;
    EXPECT_EQ(contents(made), text);

    const std::uint16_t port = freeUdpPort();
    auto listener = CliProcess::listen(port, {"--key-file", made});
    ASSERT_TRUE(listener);
    EXPECT_EQ(CliProcess::run({"start", "::1", std::to_string(port), "--recorder", "sealed",
                               "--key-file", made}),
              0);
    EXPECT_NE(listener->nextLine(VADUV_CMD_RECORD).find("recorder=\"sealed\""), std::string::npos);
    // Another key: the listener hears nothing and the sender says a key may differ.
    EXPECT_EQ(CliProcess::run({"stop", "::1", std::to_string(port), "--key-file", other}, &output), 1);
    EXPECT_NE(output.find("the link is sealed: the peer may hold a different key"), std::string::npos) << output;
    EXPECT_EQ(listener->nextLine(VADUV_CMD_STOP_REC, 100ms), "");
}

TEST_F(KeyFiles, TheCommandLinePeerSpeaksSealedToTheLibrary)
{
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    Recorder::instance().clear();
    vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    CliProcess start({"start", "::1", std::to_string(port), "--recorder", "from-cli"},
                     CliProcess::Stdout::Read, {"VADUV_KEY_FILE=" + good});
    EXPECT_EQ(start.finish(), 0);
    EXPECT_TRUE(Recorder::instance().waitFor(
        [](const auto &c, const auto &) { return c.size() == 1 && c[0].recorderId == "from-cli"; }));
    // Without the key the same command is not heard.
    EXPECT_EQ(CliProcess::run({"start", "::1", std::to_string(port), "--recorder", "clear"}), 1);
    EXPECT_EQ(countRecorder("clear"), 0);
    vaduv_Disable();
    vaduv_SetCallback(nullptr, nullptr);
}

// A burst that queues up while a handler runs is taken in batches: every request in it is
// handled once and acknowledged (its repeats again), and the garbage between them costs its
// neighbours nothing. Plain and with a key.
struct BurstState {
    std::mutex mutex;
    std::map<std::string, int> handled;
    std::vector<std::string> order; // as the handler saw them
    std::atomic<bool> gateEntered{false};
    std::atomic<bool> gateOpen{false};
};
BurstState g_burst;

// The request "gate" holds the receiver until the test opens it; "stop" turns the listener
// off from inside its handler.
void VADUV_CALL burstHandler(const char *, const char *recorderId, int16_t, const char *,
                             const char *, const char *, const char *, const char *, int16_t)
{
    const std::string id(recorderId);
    if (id == "gate") {
        g_burst.gateEntered.store(true);
        const auto until = Clock::now() + 10s; // a safety net for a failing test
        while (!g_burst.gateOpen.load() && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(g_burst.mutex);
        ++g_burst.handled[id];
        g_burst.order.push_back(id);
    }
    if (id == "stop")
        vaduv_Disable();
}

struct BurstCase {
    const char *name;
    bool keyed;
    friend void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.name; }
};

class Burst : public ::testing::TestWithParam<BurstCase> {
protected:
    void SetUp() override
    {
        if (GetParam().keyed) {
            if (!seal::available())
                GTEST_SKIP() << "built without libsodium";
            ring.current = seal::makeKey(seal::randomKey());
            ASSERT_EQ(vaduv_SetKey(ring.current.bytes.data(), nullptr), 0);
        }
        {
            std::lock_guard lock(g_burst.mutex);
            g_burst.handled.clear();
            g_burst.order.clear();
        }
        g_burst.gateEntered.store(false);
        g_burst.gateOpen.store(false);
        vaduv_SetCallback(&burstHandler, nullptr);
        port = enableOnFreePort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        g_burst.gateOpen.store(true);
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
        vaduv_SetKey(nullptr, nullptr);
    }
    std::map<std::string, int> handled()
    {
        std::lock_guard lock(g_burst.mutex);
        return g_burst.handled;
    }
    std::vector<std::string> order()
    {
        std::lock_guard lock(g_burst.mutex);
        return g_burst.order;
    }
    int startRec(const std::string &id)
    {
        return vaduv_StartRec("127.0.0.1", port, id.c_str(), 1, "222", "u", "c", "d", "e", 0);
    }
    // Sends "gate" from a thread of its own and waits until its handler holds the receiver.
    std::thread holdReceiver(int &result)
    {
        std::thread gate([this, &result] { result = startRec("gate"); });
        const auto until = Clock::now() + 5s;
        while (!g_burst.gateEntered.load() && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return gate;
    }

    seal::KeyRing ring;
    std::uint16_t port = 0;
};

TEST_P(Burst, QueuedRequestsAreEachHandledOnceAndGarbageHarmsNoNeighbour)
{
    const bool keyed = GetParam().keyed;
    ASSERT_EQ(startRec("warm-up"), 0); // with a key: the listener's token is known before the burst
    int gateResult = -1;
    std::thread gate = holdReceiver(gateResult);
    if (!g_burst.gateEntered.load()) {
        gate.join();
        FAIL() << "the first request never reached its handler";
    }

    // Garbage between the requests, an empty datagram among it (as a Waker sends).
    Bytes tooLarge(proto::kMaxDatagram + 1, 0x5A), farTooLarge(2000, 0x5A);
    const std::vector<Bytes> garbage = {{}, Bytes(10, 0xA5), Bytes(100, 0xA5), tooLarge,
                                        farTooLarge, plainRequest(proto::Type::Pong, 9, 9, "")};
    RawSocket raw;
    constexpr int kSenders = 32;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            const int r = i % 4 == 3 ? vaduv_Ping("127.0.0.1", port) : startRec("r" + std::to_string(i));
            if (r == -1)
                failed.fetch_add(1);
        });
        if (i % 2 == 0)
            raw.sendTo(garbage[std::size_t(i / 2) % garbage.size()], port, "127.0.0.1");
    }
    // A plain-form request, twice: run once and acknowledged twice without a key, dropped
    // with one.
    const Bytes plain = plainRequest(proto::Type::Start, 0x5151, 1, "plain-form");
    raw.sendTo(plain, port, "127.0.0.1");
    raw.sendTo(plain, port, "127.0.0.1");
    // Held past the senders' first retransmission (200 ms): the repeats queue up too.
    std::this_thread::sleep_for(300ms);
    g_burst.gateOpen.store(true);
    gate.join();
    for (auto &t : senders)
        t.join();
    EXPECT_EQ(gateResult, 0);
    EXPECT_EQ(failed.load(), 0);

    int answers = 0;
    while (raw.receive(300ms))
        ++answers;
    EXPECT_EQ(answers, keyed ? 0 : 2) << "answers to the raw socket";
    std::this_thread::sleep_for(100ms); // a handler run twice would show by now
    const auto seen = handled();
    std::map<std::string, int> expected = {{"warm-up", 1}, {"gate", 1}};
    for (int i = 0; i < kSenders; ++i)
        if (i % 4 != 3)
            expected["r" + std::to_string(i)] = 1;
    if (!keyed)
        expected["plain-form"] = 1;
    EXPECT_EQ(seen, expected);
}

// A handler in the middle of a queued burst stops the listener: no handler runs after it, and
// every request is handled exactly when its sender was told it arrived (those after the stop
// were neither).
TEST_P(Burst, AHandlerThatStopsTheListenerEndsTheBatchThere)
{
    ASSERT_EQ(startRec("warm-up"), 0);
    int gateResult = -1;
    std::thread gate = holdReceiver(gateResult);
    if (!g_burst.gateEntered.load()) {
        gate.join();
        FAIL() << "the first request never reached its handler";
    }
    constexpr int kSenders = 16;
    std::vector<int> results(kSenders + 1, -2);
    std::vector<std::thread> senders;
    for (int i = 0; i <= kSenders; ++i) {
        const std::string id = i == kSenders / 2 ? "stop" : "r" + std::to_string(i);
        senders.emplace_back([&, i, id] { results[std::size_t(i)] = startRec(id); });
        std::this_thread::sleep_for(5ms); // queued in this order, more or less
    }
    std::this_thread::sleep_for(100ms);
    g_burst.gateOpen.store(true);
    gate.join();
    for (auto &t : senders)
        t.join();
    EXPECT_EQ(gateResult, 0);
    const auto seen = handled();
    for (int i = 0; i <= kSenders; ++i) {
        const std::string id = i == kSenders / 2 ? "stop" : "r" + std::to_string(i);
        const auto it = seen.find(id);
        const int times = it == seen.end() ? 0 : it->second;
        EXPECT_EQ(times, results[std::size_t(i)] == 0 ? 1 : 0)
            << id << " returned " << results[std::size_t(i)];
    }
    const auto inOrder = order();
    ASSERT_FALSE(inOrder.empty());
    EXPECT_EQ(inOrder.back(), "stop") << "a handler ran after the one that stopped the listener";
}

INSTANTIATE_TEST_SUITE_P(Table, Burst,
                         ::testing::Values(BurstCase{"plain", false}, BurstCase{"keyed", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
