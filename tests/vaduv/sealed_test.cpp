// SPDX-License-Identifier: MIT
// The library with a key or identities, attacked: forged, altered, stale, oversized and replayed
// datagrams against a keyed listener (in this process and in `vaduv listen` children), in
// sessions of a test-driven peer; requests replayed or diverted to another listener, held past
// their sender's give-up, or caught by a restart (through a tap standing for the path); wall-clock
// steps; forged answers against a keyed sender; another key, and a fork, against the sessions a
// process holds. Each attack: no handler call, nothing acknowledged, and the sender's result is
// the truth. And a burst taken in batches, garbage among its requests.
#include "cli_process.h"
#include "defines.h"
#include "handler_recorder.h"
#include "ports.h"
#include "recording_listener.h"
#include "scratch_dir.h"
#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/keys.h"
#include "vaduv/sealed/replay.h"
#include "vaduv/sealed/seal.h"
#ifndef _WIN32
#include "wall_clock_step.h"
#endif
#if VADUV_TEST_SODIUM
#include "hand_session.h"
#endif

#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

using namespace vaduv::test;
namespace proto = vaduv::proto;
namespace seal = vaduv::seal;
namespace keys = vaduv::keys;
namespace identity = vaduv::identity;
namespace sealed = vaduv::sealed;
namespace handshake = vaduv::sealed::handshake;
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

int countRecorder(const std::string &id)
{
    const auto commands = Recorder::instance().commands();
    return int(std::count_if(commands.begin(), commands.end(),
                             [&](const Command &c) { return c.recorderId == id; }));
}

std::pair<int, int> resultAndReason(int result)
{
    return {result, vaduv_LastError()};
}

#if VADUV_TEST_SODIUM

// A request of type, with this sequence, for recorderId (a literal: the message views it); the
// sender id is the session's unless given.
proto::Message request(proto::Type type, std::uint32_t sequence, const char *recorderId,
                       std::uint64_t sender = 0)
{
    proto::Message m;
    m.header = {type, sender, sequence};
    m.call.recorderId = recorderId;
    m.call.channel = 1;
    return m;
}

Bytes flipped(Bytes b, std::size_t at)
{
    b[std::min(at, b.size() - 1)] ^= 0x20;
    return b;
}

// A session with the given index on the other side, under keys no handshake gave.
std::shared_ptr<sealed::Session> sessionOfNoHandshake(sealed::Session::Side side, std::uint32_t remoteIndex)
{
    seal::KeyBytes a = seal::randomKey(), b = seal::randomKey();
    const vaduv::noise::SymmetricState::Split keys{vaduv::noise::CipherState(vaduv::noise::Key(a)),
                                                   vaduv::noise::CipherState(vaduv::noise::Key(b))};
    return std::make_shared<sealed::Session>(side, 0x0BAD, remoteIndex, keys, vaduv::platform::bootTimeUs());
}

// Answers what the library sends to peer (the handshakes, each request and ping) until the call
// behind done has returned; every datagram it received, in order.
std::vector<HandListener::Got> serve(HandListener &peer, const std::future<int> &done,
                                     std::chrono::milliseconds atMost = std::chrono::seconds(5))
{
    std::vector<HandListener::Got> got;
    const auto until = Clock::now() + atMost;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < until) {
        auto g = peer.receive(std::chrono::milliseconds(20));
        if (!g)
            continue;
        if (g->header && g->session)
            peer.send(peer.answer(*g->session, *g->header, proto::replyType(g->header->type)), g->from);
        got.push_back(std::move(*g));
    }
    return got;
}

#endif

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

#if VADUV_TEST_SODIUM
    // A peer of a key alone (NNpsk0).
    static HandSession::Keys sender(const seal::Key &key)
    {
        return {vaduv::noise::Pattern::NNpsk0, nullptr, {}, &key};
    }
    static HandListener::Keys listener(const seal::Key &key)
    {
        return {vaduv::noise::Pattern::NNpsk0, nullptr, &key, {}};
    }
#endif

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

#if VADUV_TEST_SODIUM

// Every row is dropped without an answer and runs nothing; then genuine requests still run,
// in the very session the forgeries named.
TEST_F(Keyed, DropsEveryForgedAlteredStaleOrMisdirectedDatagram)
{
    const std::uint64_t attacker = 0xA77AC4E5;
    HandSession hand(sender(ring.current), port, attacker), other(sender(ring.current), port, attacker + 1);
    ASSERT_TRUE(hand.connect());
    ASSERT_TRUE(other.connect());
    const std::uint32_t index = hand.session()->remoteIndex(); // the listener's for hand's session
    std::uint32_t seq = 1;
    struct Row {
        const char *name;
        Bytes datagram;
    };
    std::vector<Row> rows;
    auto add = [&](const char *name, Bytes b) {
        ASSERT_FALSE(b.empty()) << name;
        rows.push_back({name, std::move(b)});
        ++seq;
    };
    auto start = [&] { return request(proto::Type::Start, seq, "forged"); };
    auto genuine = [&] { return hand.seal(start()); }; // each a new counter
    auto withIndex = [](Bytes b, std::uint32_t i) {
        for (int k = 0; k < 4; ++k)
            b[4 + std::size_t(k)] = std::uint8_t(i >> (24 - 8 * k));
        return b;
    };
    const auto F = ReplayGuard::kFreshUs;

    add("transport: version byte altered", flipped(genuine(), 2));
    add("transport: type byte made an initiation's", [&] { Bytes b = genuine(); b[3] = 1; return b; }());
    add("transport: session index altered", flipped(genuine(), 6));
    add("transport: counter altered", flipped(genuine(), 12));
    add("transport: counter made far ahead", [&] { Bytes b = genuine(); b[8] = 0x0F; return b; }());
    add("transport: stamp altered", flipped(genuine(), 18));
    add("transport: body altered", flipped(genuine(), 40));
    add("transport: tag altered", flipped(genuine(), 10000));
    add("transport: one byte short", [&] { Bytes b = genuine(); b.pop_back(); return b; }());
    add("transport: its header alone", [&] {
        Bytes b = genuine();
        b.resize(sealed::kTransportHeader);
        return b;
    }());
    add("transport: 1233 bytes", [&] { Bytes b = genuine(); b.resize(1233, 0); return b; }());
    add("transport: 2000 bytes", [&] { Bytes b = genuine(); b.resize(2000, 0); return b; }());
    add("transport: sealed in another session, sent with this one's index",
        withIndex(other.seal(start()), index));
    add("transport: an index no session has", withIndex(genuine(), index ^ 0x5A5A5A5A));
    add("transport: under keys no handshake gave",
        [&] {
            Bytes b(sealed::kMaxTransport);
            b.resize(sessionOfNoHandshake(sealed::Session::Side::Initiator, index)
                         ->seal(hand.listenerClock(), encoded(start()), b));
            return b;
        }());
    add("a request with a sender id other than its session's",
        hand.seal(request(proto::Type::Start, seq, "forged", attacker + 1)));
    add("stamped older than the freshness bound", hand.seal(start(), -F - 200'000));
    add("stamped ahead of the listener's clock", hand.seal(start(), ReplayGuard::kAheadUs + 500'000));
    add("a ping older than the freshness bound", hand.seal(request(proto::Type::Ping, seq, ""), -F - 200'000));
    add("an acknowledgement (an answer, not a request)", hand.seal(request(proto::Type::Ack, seq, "")));
    add("malformed inside a good seal", hand.sealStamped(Bytes{'V', 'D', 1, 3, 0}, hand.listenerClock()));
    add("plain request", plainRequest(proto::Type::Start, attacker, seq, "forged"));
    add("plain ping", plainRequest(proto::Type::Ping, attacker, seq, ""));
    add("version 3, as 1.1.0 seals", [&] {
        Bytes b = {'V', 'D', 3, ring.current.id};
        b.resize(b.size() + 24 + 16 + 60 + 16, 0xA5);
        return b;
    }());
    add("the listener's own response, reflected", hand.responseTaken());
    add("a cookie reply", [&] {
        Bytes b = {'V', 'D', 4, 3};
        b.resize(handshake::kCookieReplySize, 0x5A);
        return b;
    }());
    add("an initiation answered before, again", hand.initiationSent());
    add("an initiation under another key", HandSession(sender(wrong.current), port, attacker).initiation());
    add("an initiation bound to another port",
        HandSession(sender(ring.current), std::uint16_t(port + 1), attacker).initiation());
    add("an initiation bound to another address",
        HandSession(sender(ring.current), port, attacker, "127.0.0.1").initiation());
    add("an initiation, a bit flipped",
        flipped(HandSession(sender(ring.current), port, attacker).initiation(), 20));
    add("an initiation cut short", [&] {
        Bytes b = HandSession(sender(ring.current), port, attacker).initiation();
        b.pop_back();
        return b;
    }());

    // Each row from a socket of its own, so an answer tells which row it answered.
    std::vector<std::unique_ptr<RawSocket>> from;
    for (const Row &row : rows) {
        from.push_back(std::make_unique<RawSocket>());
        from.back()->sendTo(row.datagram, port);
    }
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_FALSE(from[i]->receive(1ms)) << "answered: " << rows[i].name;
    EXPECT_EQ(countRecorder("forged"), 0);

    // What gets through: a genuine request in the session every transport row named (no
    // forged counter moved its window), and the library's own.
    hand.send(hand.seal(request(proto::Type::Start, seq, "genuine in its session")));
    const auto a = hand.answer(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, proto::Type::Ack);
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Recorder::instance().commands().size(), 2u);
    EXPECT_EQ(countRecorder("genuine in its session"), 1);
    EXPECT_EQ(countRecorder("genuine"), 1);
}

// The largest transport message runs; the same bytes with one more, or many more, are dropped
// (a listener that read only the first 1232 bytes of a larger datagram would run them).
TEST_F(Keyed, ASealedDatagramOf1232BytesRuns)
{
    HandSession hand(sender(ring.current), port, 0x1232);
    ASSERT_TRUE(hand.connect());
    const std::string text(proto::kMaxDatagram - sealed::kTransportOverhead - proto::kHeaderSize
                               - proto::kCallFixed - 4,
                           'x');
    proto::Message m = request(proto::Type::Start, 1, "most");
    m.call.comment = text;
    const Bytes datagram = hand.seal(m);
    ASSERT_EQ(datagram.size(), 1232u);
    RawSocket from;
    for (const std::size_t size : {std::size_t(1233), std::size_t(2000)}) {
        Bytes larger = datagram;
        larger.resize(size, 0);
        from.sendTo(larger, port);
    }
    EXPECT_FALSE(from.receive(300ms)) << "a datagram larger than 1232 bytes was answered";
    hand.send(datagram);
    const auto a = hand.answer(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, proto::Type::Ack);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 1; }));
    EXPECT_EQ(Recorder::instance().commands()[0].comment, text);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Recorder::instance().commands().size(), 1u);
}

// A request in a session the listener does not have (it was bound anew: a new instance, whose
// sessions start empty) runs nowhere and is not answered; a new handshake reaches the new
// instance, and the library's sender, which held a session with the old one too, finds the new
// one and its request succeeds. No answer is larger than what it answers.
TEST_F(Keyed, ARequestInASessionOfAnEarlierInstanceIsNotRunAndTheSenderRecovers)
{
    HandSession hand(sender(ring.current), port, 0x5E4D);
    ASSERT_TRUE(hand.connect());
    EXPECT_LE(hand.responseTaken().size(), hand.initiationSent().size());
    const std::uint64_t before = hand.instance();
    hand.send(hand.seal(request(proto::Type::Start, 1, "before")));
    ASSERT_TRUE(hand.answer(2s));
    const Bytes ping = hand.seal(request(proto::Type::Ping, 2, ""));
    hand.send(ping);
    const auto pong = hand.socket().receive(2s);
    ASSERT_TRUE(pong);
    EXPECT_LE(pong->size(), ping.size());
    ASSERT_GE(vaduv_Ping("::1", port), 0); // the library's sender holds a session with it too

    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    const Bytes elsewhere = hand.seal(request(proto::Type::Start, 3, "elsewhere"));
    hand.send(elsewhere);
    EXPECT_FALSE(hand.answer(300ms)) << "a request in a session of the earlier instance was answered";
    ASSERT_TRUE(hand.connect());
    EXPECT_NE(hand.instance(), before);
    hand.send(elsewhere);
    EXPECT_FALSE(hand.answer(300ms));
    EXPECT_EQ(vaduv_StartRec("::1", port, "after", 1, "", "", "", "", "", 0), 0)
        << vaduv_StrError(vaduv_LastError());
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("before"), 1);
    EXPECT_EQ(countRecorder("after"), 1);
    EXPECT_EQ(countRecorder("elsewhere"), 0);
}

// A retransmission (sealed afresh, the same stamp) is acknowledged and not run again, also over
// a second session of the same sender (as after a rekey); a replay of the same datagram is not
// answered; a request further behind its sender's newest than the window can tell is dropped;
// a copy caught on its way and delivered after the freshness bound never runs; nothing of an
// earlier instance is taken by a new one.
TEST_F(Keyed, RetransmissionsAreAcknowledgedAndReplaysAreNot)
{
    const std::uint64_t id = 0x5E4D;
    HandSession hand(sender(ring.current), port, id), rekeyed(sender(ring.current), port, id);
    ASSERT_TRUE(hand.connect());
    const std::int64_t stamp = hand.listenerClock();
    const Bytes plain = plainRequest(proto::Type::Start, id, 1, "once");
    const Bytes first = hand.sealStamped(plain, stamp);
    hand.send(first);
    auto a = hand.answer(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, proto::Type::Ack);
    EXPECT_EQ(a->sequence, 1u);
    hand.send(hand.sealStamped(plain, stamp));
    a = hand.answer(2s);
    ASSERT_TRUE(a) << "a retransmission was not acknowledged";
    EXPECT_EQ(a->type, proto::Type::Ack);
    hand.send(first);
    EXPECT_FALSE(hand.answer(300ms)) << "the same datagram again was answered";

    ASSERT_TRUE(rekeyed.connect());
    rekeyed.send(rekeyed.sealStamped(plain, stamp));
    a = rekeyed.answer(2s);
    ASSERT_TRUE(a) << "a retransmission over a second session was not acknowledged";
    EXPECT_EQ(a->type, proto::Type::Ack);

    // The sender's newest sequence moves a whole window ahead: the first is too far behind.
    hand.send(hand.seal(request(proto::Type::Start, 1 + ReplayGuard::kSequenceWindow, "far ahead")));
    ASSERT_TRUE(hand.answer(2s));
    rekeyed.send(rekeyed.sealStamped(plain, rekeyed.listenerClock()));
    EXPECT_FALSE(rekeyed.answer(300ms)) << "a request behind the window was answered";

    const Bytes held = hand.seal(request(proto::Type::Start, 2, "held"));
    std::this_thread::sleep_for(std::chrono::microseconds(ReplayGuard::kFreshUs) + 100ms);
    hand.send(held);
    EXPECT_FALSE(hand.answer(300ms)) << "a copy delivered after the freshness bound was answered";

    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    hand.send(hand.seal(request(proto::Type::Start, 3, "after rebind")));
    EXPECT_FALSE(hand.answer(300ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("once"), 1);
    EXPECT_EQ(countRecorder("far ahead"), 1);
    EXPECT_EQ(countRecorder("held"), 0);
    EXPECT_EQ(countRecorder("after rebind"), 0);
}

#endif // VADUV_TEST_SODIUM

// The first request after the listener was bound anew (Disable and Enable, or another port)
// succeeds: its copies in the session of the earlier instance go unanswered, a probe finds the
// new one, and the request goes again there. A ping too.
TEST_F(Keyed, TheFirstRequestAfterARebindOrAPortChangeSucceeds)
{
    ASSERT_EQ(vaduv_StartRec("::1", port, "before", 1, "", "", "", "", "", 0), 0);
    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    // The sender holds a session with the earlier instance; the new one must have been bound
    // before the request's first copy, for the sender to know no copy met the old.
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

#if VADUV_TEST_SODIUM

// A listener that answers a keyed sender with forged answers: it holds the key (which only
// makes the forgeries better informed) and answers the handshake honestly, then forges the
// acknowledgement as one without the session's keys, or another listener, would.
TEST_F(Keyed, ForgedAnswersNeverMakeARequestSucceed)
{
    for (const bool thenGenuine : {false, true}) {
        SCOPED_TRACE(thenGenuine ? "forgeries, then the genuine answer" : "forgeries only");
        HandListener peer(listener(ring.current));
        auto result = std::async(std::launch::async, [&] {
            return resultAndReason(vaduv_StartRec("::1", peer.port(), "x", 1, "", "", "", "", "", 0));
        });
        std::optional<HandListener::Got> copy;
        Bytes response;
        for (const auto until = Clock::now() + 2s; !copy && Clock::now() < until;) {
            auto g = peer.receive(100ms);
            if (g && g->type == handshake::Type::initiation && g->session)
                response = g->response;
            else if (g && g->header)
                copy = std::move(g);
        }
        ASSERT_TRUE(copy) << "the request's first copy never came";
        ASSERT_FALSE(response.empty());
        const sealed::Session &session = *copy->session;
        const proto::Header h = *copy->header;
        ASSERT_EQ(h.type, proto::Type::Start);
        auto answer = [&](proto::Type type, std::uint64_t sender, std::uint32_t sequence) {
            return peer.answer(session, {h.type, sender, sequence}, type);
        };
        const Bytes ack = encoded(proto::Message{{proto::Type::Ack, h.sender, h.sequence}, {}, {}});
        const Bytes forgeries[] = {
            ack, // in clear
            [&] { // under keys no handshake gave, with the index of the sender's session
                Bytes b(sealed::kMaxTransport);
                b.resize(sessionOfNoHandshake(sealed::Session::Side::Responder, session.remoteIndex())
                             ->seal(peer.clockUs(), ack, b));
                return b;
            }(),
            answer(proto::Type::Ack, h.sender, h.sequence + 1), // another request's
            answer(proto::Type::Pong, h.sender, h.sequence),    // the wrong kind
            answer(proto::Type::Ack, h.sender + 1, h.sequence), // another sender's
            flipped(answer(proto::Type::Ack, h.sender, h.sequence), 30),
            flipped(answer(proto::Type::Ack, h.sender, h.sequence), 6), // the index altered
            copy->bytes, // the request itself, reflected
            response,    // the handshake's response again
        };
        for (const Bytes &f : forgeries)
            peer.send(f, copy->from);
        RawSocket elsewhere; // the right answer from another address
        elsewhere.sendTo(answer(proto::Type::Ack, h.sender, h.sequence), copy->from);
        if (thenGenuine)
            peer.send(answer(proto::Type::Ack, h.sender, h.sequence), copy->from);
        const auto [code, reason] = result.get();
        if (thenGenuine) {
            EXPECT_EQ(code, 0) << vaduv_StrError(reason);
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(reason, VADUV_ERR_NO_ANSWER_KEYED) << vaduv_StrError(reason);
        }
    }
}

TEST_F(Keyed, ARequestForgedWithThePredictedSequenceDoesNotTakeItsPlace)
{
    // Learn the sender id and its latest sequence, as one holding the key and watching could
    // (one without it sees neither: both travel sealed).
    HandListener watcher(listener(ring.current));
    auto ping = std::async(std::launch::async, [&] { return vaduv_Ping("::1", watcher.port()); });
    std::optional<proto::Header> seen;
    for (const auto until = Clock::now() + 2s; !seen && Clock::now() < until;)
        if (const auto g = watcher.receive(100ms); g && g->header)
            seen = g->header;
    ASSERT_TRUE(seen);
    EXPECT_EQ(ping.get(), -1);
    const std::uint32_t next = seen->sequence + 1;

    // Without the key: in clear, and in a session nobody answers.
    RawSocket attacker;
    attacker.sendTo(plainRequest(proto::Type::Start, seen->sender, next, "forged"), port);
    HandSession stranger(sender(wrong.current), port, seen->sender);
    EXPECT_FALSE(stranger.connect(500ms));
    EXPECT_FALSE(attacker.receive(100ms));
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return !c.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("genuine"), 1);
    EXPECT_EQ(countRecorder("forged"), 0);
}

// vaduv_SetKey with another key ends every session of the process at once: the listener's (a
// request in a session made under the old key is not run, and the old key makes no new one)
// and the sender's (its next request sets up a session under the new key at once, with no copy
// lost in a session nobody holds any more).
TEST_F(Keyed, AnotherKeyEndsEverySessionAtOnce)
{
    HandSession hand(sender(ring.current), port, 0x01D);
    ASSERT_TRUE(hand.connect());
    hand.send(hand.seal(request(proto::Type::Start, 1, "old key")));
    ASSERT_TRUE(hand.answer(2s));
    HandListener peer(listener(ring.current));
    {
        auto ping = std::async(std::launch::async, [&] { return int(vaduv_Ping("::1", peer.port())); });
        serve(peer, ping);
        ASSERT_GE(ping.get(), 0); // the library's sender holds a session with peer
    }

    const seal::Key next = seal::makeKey(seal::randomKey());
    ASSERT_EQ(vaduv_SetKey(next.bytes.data(), nullptr), 0);
    hand.send(hand.seal(request(proto::Type::Start, 2, "old session")));
    EXPECT_FALSE(hand.answer(300ms)) << "a request in a session of the old key was answered";
    EXPECT_FALSE(hand.connect(300ms)) << "a handshake under the old key was answered";

    peer.setKeys(listener(next));
    auto result = std::async(std::launch::async, [&] {
        return int(vaduv_StartRec("::1", peer.port(), "new key", 1, "", "", "", "", "", 0));
    });
    const auto got = serve(peer, result);
    EXPECT_EQ(result.get(), 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, handshake::Type::initiation) << "the first datagram after the change";
    std::set<const sealed::Session *> made; // by initiations under the new key
    for (const auto &g : got) {
        if (g.type == handshake::Type::initiation && g.session)
            made.insert(g.session.get());
        if (g.type == handshake::Type::transport) {
            EXPECT_TRUE(g.header && made.count(g.session.get())) << "a copy outside a session of the new key";
        }
    }
    EXPECT_FALSE(made.empty()) << "no initiation under the new key";

    EXPECT_EQ(vaduv_StartRec("::1", port, "new key here", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return c.size() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("old key"), 1);
    EXPECT_EQ(countRecorder("new key here"), 1);
    EXPECT_EQ(countRecorder("old session"), 0);
}

#ifndef _WIN32 // fork() is POSIX
// A forked child sets up a session of its own: parent and child both send after the fork and
// both succeed, and no counter is used twice in one session (a child sending in its parent's
// session would use the parent's next counters, and with them ChaCha20's nonces, again).
TEST_F(Keyed, AForkedChildNeverSendsInItsParentsSession)
{
    HandListener peer(listener(ring.current));
    std::vector<HandListener::Got> got;
    {
        auto ping = std::async(std::launch::async, [&] { return int(vaduv_Ping("::1", peer.port())); });
        got = serve(peer, ping);
        ASSERT_GE(ping.get(), 0);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int r = vaduv_StartRec("::1", peer.port(), "child", 1, "", "", "", "", "", 0);
        std::exit(r == 0 ? 0 : 10 + vaduv_LastError());
    }
    auto parent = std::async(std::launch::async, [&] {
        return int(vaduv_StartRec("::1", peer.port(), "parent", 1, "", "", "", "", "", 0));
    });
    int status = 0;
    bool childEnded = false;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        if (!childEnded)
            childEnded = ::waitpid(child, &status, WNOHANG) == child;
        if (childEnded && parent.wait_for(0s) == std::future_status::ready)
            break;
        auto g = peer.receive(20ms);
        if (!g)
            continue;
        if (g->header && g->session)
            peer.send(peer.answer(*g->session, *g->header, proto::replyType(g->header->type)), g->from);
        got.push_back(std::move(*g));
    }
    if (!childEnded) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(childEnded) << "the child never ended";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's request failed";
    EXPECT_EQ(parent.get(), 0);

    std::set<std::pair<std::uint32_t, std::uint64_t>> counters; // (our index, counter)
    std::map<const sealed::Session *, std::set<std::uint64_t>> sendersIn;
    for (const auto &g : got) {
        if (g.type != handshake::Type::transport)
            continue;
        const auto index = sealed::Session::receiverIndex(g.bytes);
        ASSERT_TRUE(index);
        EXPECT_TRUE(counters.insert({*index, *counterOf(g.bytes)}).second)
            << "counter " << *counterOf(g.bytes) << " used twice in session " << *index;
        EXPECT_TRUE(g.header) << "a copy that did not open in its session";
        if (g.header)
            sendersIn[g.session.get()].insert(g.header->sender);
    }
    EXPECT_EQ(sendersIn.size(), 2u) << "parent and child: a session each";
    for (const auto &[session, senders] : sendersIn)
        EXPECT_EQ(senders.size(), 1u) << "two sender ids in one session";
}
#endif

#endif // VADUV_TEST_SODIUM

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
        // Keyed, a handshake's first message; plain, the ping itself.
        EXPECT_EQ(handshake::typeOf(*sent) == handshake::Type::initiation, keyed);
        EXPECT_EQ(proto::decode(*sent).has_value(), !keyed);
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
    // The listener holds old and new: a sender still on the old key and one already on the
    // new are both answered.
    EXPECT_GE(vaduv_Ping("::1", port), 0);
#if VADUV_TEST_SODIUM
    for (const bool old : {true, false}) {
        const seal::Key key = seal::makeKey(old ? oldKey : newKey);
        HandSession peer({vaduv::noise::Pattern::NNpsk0, nullptr, {}, &key}, port, old ? 0x01D : 0x2E3);
        EXPECT_TRUE(peer.connect()) << (old ? "the old key" : "the new key");
    }
#endif
    // Each step of the rotation in this process (the sender moves to the new key, then the
    // old one goes) is answered.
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

#if VADUV_TEST_SODIUM
// A handshake and a request captured on their way to a listener that then restarted, both
// replayed to the new process: the request never runs there (the initiation may set up a
// session, which nobody can use).
TEST_F(KeyFiles, AReplayToARestartedListenerIsRefused)
{
    const std::uint16_t port = freeUdpPort();
    auto first = listen(port, good);
    ASSERT_TRUE(first);
    HandSession hand({vaduv::noise::Pattern::NNpsk0, nullptr, {}, &ring.current}, port, 0xC0FFEE);
    ASSERT_TRUE(hand.connect());
    const Bytes captured = hand.seal(request(proto::Type::Start, 1, "captured"));
    hand.send(captured);
    ASSERT_TRUE(hand.answer(2s));
    EXPECT_NE(first->readLine().find("recorder=\"captured\""), std::string::npos);
    first->signal(SIGTERM);
    ASSERT_EQ(first->finish(), 0);

    auto second = listen(port, good);
    ASSERT_TRUE(second);
    RawSocket from;
    from.sendTo(hand.initiationSent(), port);
    from.sendTo(captured, port);
    while (const auto got = from.receive(500ms))
        EXPECT_NE(handshake::typeOf(*got), handshake::Type::transport)
            << "the restarted listener answered a replay";
    // The genuine library, holding the same key, still gets through: the pair works.
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(second->readLine().find("recorder=\"genuine\""), std::string::npos)
        << "only the genuine request is printed, not the replay";
}
#endif

// The debug line of a datagram too large to take names its real size, also past the buffer
// (where the system tells it), and why it was dropped.
TEST_F(KeyFiles, ADroppedOversizedDatagramIsReportedWithItsRealLength)
{
    const std::uint16_t port = freeUdpPort();
    auto child = std::make_unique<CliProcess>(
        std::vector<std::string>{"listen", std::to_string(port)}, CliProcess::Stdout::Read,
        std::vector<std::string>{"VADUV_KEY_FILE=" + good, "VADUV_DEBUG=1"});
    ASSERT_EQ(child->readLine(), "listening on port " + std::to_string(port));
    RawSocket from;
    for (const std::size_t size : {std::size_t(1233), std::size_t(2000)}) {
        Bytes datagram = {'V', 'D', 4, 4}; // shaped as a transport message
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
        EXPECT_NE(line.find("larger than any datagram"), std::string::npos) << line;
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
    ASSERT_EQ(startRec("warm-up"), 0); // with a key: the session is set up before the burst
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

// --- Through the path: this process a controller with an identity, stations as `vaduv listen`
// children with identities of their own. ---------------------------------------------------

// An attacker on the path in front of one listener (the target): it sees every datagram, and
// can forward, hold, divert or drop. With identities the handshake binds the listener's
// identity, not its address, so the library may address the tap: it passes bytes unchanged
// (with a key alone the handshake binds the address the sender used, and nothing gets through
// a tap at all), keeping what the sender sent for replays. Answers go back to the sender.
class Tap {
public:
    enum class Mode {
        Forward,     // to the target, answers back
        Hold,        // keep every datagram, send nothing
        Divert,      // to another listener instead
        DropAnswers, // to the target, but its answers in sessions (acks, pongs) are lost; its
                     // handshake responses pass
    };

    explicit Tap(std::uint16_t target)
        : m_target(target), m_front(std::thread([this] { front(); })), m_back(std::thread([this] { back(); }))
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
    // What the sender sent since the last call, held datagrams included: every datagram, or
    // those of one type.
    std::vector<Bytes> taken(std::optional<handshake::Type> type = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        std::vector<Bytes> out;
        for (Bytes &b : m_taken)
            if (!type || handshake::typeOf(b) == type)
                out.push_back(std::move(b));
        m_taken.clear();
        return out;
    }

private:
    void front()
    {
        while (!m_stop) {
            sockaddr_in6 from{};
            const auto got = m_frontSocket.receive(20ms, &from);
            if (!got)
                continue;
            std::lock_guard lock(m_mutex);
            m_sender = from;
            m_taken.push_back(*got);
            if (m_mode != Mode::Hold)
                m_backSocket.sendTo(*got, m_mode == Mode::Divert ? m_divertTo : m_target);
        }
    }
    void back()
    {
        while (!m_stop) {
            const auto got = m_backSocket.receive(20ms);
            if (!got)
                continue;
            std::lock_guard lock(m_mutex);
            if (m_mode == Mode::DropAnswers && handshake::typeOf(*got) == handshake::Type::transport)
                continue;
            m_frontSocket.sendTo(*got, m_sender);
        }
    }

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

// Identities for this process (the controller: the library's sender) and stations a and b.
class Stations : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!identity::available())
            GTEST_SKIP() << "built without libsodium";
        ASSERT_FALSE(dir.path().empty());
        for (const char *name : {"ctl", "a", "b"}) {
            const auto pair = identity::generate();
            ASSERT_TRUE(pair);
            files[name] = dir.write(std::string(name) + ".id", identity::identityText(*pair),
                                    ScratchDir::Access::Private);
            ASSERT_FALSE(files[name].empty());
            publicKeys[name] = identity::publicKeyText(pair->publicKey);
        }
        stationPeers = dir.write("station.peers", "ctl " + publicKeys["ctl"] + " controller ::1\n",
                                 ScratchDir::Access::Private);
        ASSERT_FALSE(stationPeers.empty());
    }
    void TearDown() override { vaduv_SetIdentity(nullptr, nullptr); }

    // The controller reaches each named station at [::1]:port.
    void route(const std::vector<std::pair<std::string, std::uint16_t>> &stations)
    {
        std::string text;
        for (const auto &[name, port] : stations)
            text += name + " " + publicKeys[name] + " station [::1]:" + std::to_string(port) + "\n";
        const std::string peers =
            dir.write("ctl" + std::to_string(++m_routes) + ".peers", text, ScratchDir::Access::Private);
        ASSERT_EQ(vaduv_SetIdentity(files["ctl"].c_str(), peers.c_str()), 0) << vaduv_LastErrorDetail();
    }

    // `vaduv listen PORT` as station name; null when it did not start.
    std::unique_ptr<CliProcess> station(const std::string &name, std::uint16_t port)
    {
        return CliProcess::listen(port, {"--identity", files[name], "--peers", stationPeers});
    }

    static std::string recorded(const std::unique_ptr<CliProcess> &station, std::chrono::milliseconds wait = 2s)
    {
        return station->nextLine(VADUV_CMD_RECORD, wait);
    }
    static bool says(const std::string &line, const std::string &recorder)
    {
        return line.find("recorder=\"" + recorder + "\"") != std::string::npos;
    }

    // Sends each datagram to port from a socket of its own; true when any was answered.
    static bool anyAnswered(const std::vector<Bytes> &datagrams, std::uint16_t port)
    {
        RawSocket from;
        for (const Bytes &d : datagrams)
            from.sendTo(d, port);
        return bool(from.receive(300ms));
    }

    ScratchDir dir;
    std::map<std::string, std::string> files, publicKeys;
    std::string stationPeers;

private:
    int m_routes = 0;
};

// Station a (behind the tap) and station b, each a child on a port of its own.
class TwoListeners : public Stations {
protected:
    void SetUp() override
    {
        Stations::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        portA = freeUdpPort();
        a = station("a", portA);
        ASSERT_TRUE(a);
        portB = freeUdpPort();
        b = station("b", portB);
        ASSERT_TRUE(b);
        tap = std::make_unique<Tap>(portA);
        route({{"a", tap->port()}, {"b", portB}});
    }
    void TearDown() override
    {
        tap.reset();
        Stations::TearDown();
    }
    int start(const char *recorder)
    {
        return vaduv_StartRec("::1", tap->port(), recorder, 1, "", "", "", "", "", 0);
    }

    std::uint16_t portA = 0, portB = 0;
    std::unique_ptr<CliProcess> a, b;
    std::unique_ptr<Tap> tap;
};

// What was sent for A runs at A once, and nowhere else: taken to B on the way (its copies, and
// its handshake) or later, or replayed to A.
TEST_F(TwoListeners, ARequestForOneListenerRunsAtNoOther)
{
    ASSERT_EQ(start("for A"), 0) << vaduv_StrError(vaduv_LastError()) << " " << vaduv_LastErrorDetail();
    EXPECT_TRUE(says(recorded(a), "for A"));
    const std::vector<Bytes> copies = tap->taken(); // its handshake and its copies
    ASSERT_GE(copies.size(), 2u);
    EXPECT_FALSE(anyAnswered(copies, portB)) << "B answered what was sent for A";
    // Diverted on the way: A never sees it, B opens nothing, and the sender says -1.
    tap->mode(Tap::Mode::Divert, portB);
    EXPECT_EQ(start("diverted"), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    const std::vector<Bytes> diverted = tap->taken();
    EXPECT_GE(diverted.size(), 4u) << "the first send and three more";
    std::this_thread::sleep_for(1s); // later captures are no better
    EXPECT_FALSE(anyAnswered(copies, portB)) << "B answered a request for A later";
    EXPECT_FALSE(anyAnswered(diverted, portB)) << "B answered a request diverted to it later";
    EXPECT_FALSE(anyAnswered(copies, portA)) << "A answered its own request replayed later";
    EXPECT_EQ(recorded(b, 200ms), "") << "B ran a request meant for A";
    EXPECT_EQ(recorded(a, 200ms), "") << "A ran a request twice, or the diverted one";
}

// Every copy of a start is held on the path; the sender gives up (-1), the operator stops
// the call, and the held copies arrive afterwards: the start must not run after the stop
// (their counters are new to the listener: only their stamp stops them).
TEST_F(TwoListeners, ARequestHeldPastTheSendersGiveUpNeverRuns)
{
    ASSERT_GE(vaduv_Ping("::1", tap->port()), 0) << vaduv_StrError(vaduv_LastError()); // a session with A
    tap->taken();
    tap->mode(Tap::Mode::Hold);
    const auto issued = Clock::now();
    EXPECT_EQ(start("held"), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    const std::vector<Bytes> held = tap->taken(handshake::Type::transport);
    ASSERT_GE(held.size(), 3u) << "the first copy and two retransmissions";
    tap->mode(Tap::Mode::Forward);
    EXPECT_EQ(vaduv_StopRec("::1", tap->port(), "stop", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(a->nextLine(VADUV_CMD_STOP_REC).find("recorder=\"stop\""), std::string::npos);
    std::this_thread::sleep_until(issued + std::chrono::microseconds(ReplayGuard::kFreshUs) + 500ms);
    EXPECT_FALSE(anyAnswered({held.front()}, portA));
    EXPECT_FALSE(anyAnswered(held, portA));
    EXPECT_EQ(recorded(a, 300ms), "") << "the held start ran";
}

// A ping held on the path is answered when delivered within the freshness bound, and not once
// past it (each held copy is new to the listener: a replayed copy it took would be refused for
// its counter, which would prove nothing here).
TEST_F(TwoListeners, ACapturedPingIsAnsweredOnlyWhileFresh)
{
    ASSERT_GE(vaduv_Ping("::1", tap->port()), 0) << vaduv_StrError(vaduv_LastError());
    tap->taken();
    tap->mode(Tap::Mode::Hold);
    const auto issued = Clock::now();
    auto ping = std::async(std::launch::async, [&] { return int(vaduv_Ping("::1", tap->port())); });
    std::vector<Bytes> held;
    while (held.size() < 2 && Clock::now() < issued + 1s) {
        for (Bytes &b : tap->taken(handshake::Type::transport))
            held.push_back(std::move(b));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(held.size(), 2u) << "the first copy and a retransmission";
    EXPECT_TRUE(anyAnswered({held[0]}, portA)) << "within the freshness bound a ping is a ping";
    EXPECT_EQ(ping.get(), -1); // its answer went elsewhere
    std::this_thread::sleep_until(issued + std::chrono::microseconds(ReplayGuard::kFreshUs) + 300ms);
    EXPECT_FALSE(anyAnswered({held[1]}, portA)) << "a captured ping was answered past the freshness bound";
}

// Two processes: the listener takes a request, its acknowledgements are lost, and it restarts
// while the sender still retransmits. The new process must not run it again, and the sender
// must not claim it did not run: it says the listener restarted. The next request works, and
// so does the first after another restart that came before it (then no copy can have reached
// the process that is gone).
TEST_F(Stations, ARestartInsideTheRetryWindowNeverRunsARequestTwice)
{
    const std::uint16_t port = freeUdpPort();
    auto first = station("a", port);
    ASSERT_TRUE(first);
    Tap tap(port);
    route({{"a", tap.port()}});
    tap.mode(Tap::Mode::DropAnswers);
    auto result = std::async(std::launch::async, [&] {
        return resultAndReason(vaduv_StartRec("::1", tap.port(), "once", 1, "", "", "", "", "", 0));
    });
    EXPECT_TRUE(says(recorded(first), "once"));
    first.reset(); // killed at once, before the sender gave up
    auto second = station("a", port);
    ASSERT_TRUE(second);
    const auto [code, reason] = result.get();
    EXPECT_EQ(code, -1);
    EXPECT_EQ(reason, VADUV_ERR_RESTARTED) << vaduv_StrError(reason);
    EXPECT_EQ(recorded(second, 300ms), "") << "the new process ran it again";

    tap.mode(Tap::Mode::Forward);
    EXPECT_EQ(vaduv_StartRec("::1", tap.port(), "after", 1, "", "", "", "", "", 0), 0);
    EXPECT_TRUE(says(recorded(second), "after"));
    second.reset();
    auto third = station("a", port);
    ASSERT_TRUE(third);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vaduv_StartRec("::1", tap.port(), "after another", 1, "", "", "", "", "", 0), 0)
        << vaduv_StrError(vaduv_LastError());
    EXPECT_TRUE(says(recorded(third), "after another"));
}

} // namespace
