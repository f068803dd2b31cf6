// SPDX-License-Identifier: MIT
// A sender's request over sessions (vaduv/sealed/session_request.h) against a listener made of
// the responder's handshake and its sessions, with the network and the clock in the test's
// hands: the first request sets up a session, the next ones use it, a listener under load asks
// for a cookie, and a listener that restarted is told apart from one that may have run a copy.
#include "vaduv/protocol.h"
#include "vaduv/sealed/replay.h"
#include "vaduv/sealed/session_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::sealed;
using vaduv::noise::Pattern;
namespace noise = vaduv::noise;
namespace proto = vaduv::proto;
namespace platform = vaduv::platform;
namespace seal = vaduv::seal;
namespace cookie = vaduv::cookie;
namespace secret = vaduv::secret;
namespace identity = vaduv::identity;
using Bytes = std::vector<std::uint8_t>;
using Outcome = SessionRequest::Outcome;

constexpr std::int64_t kMs = 1000, kSec = 1'000'000;

const platform::Address kListener = platform::fromV4({192, 0, 2, 1}, 9000);
const platform::Address kSender = platform::fromV4({192, 0, 2, 2}, 40000);

class AllListed final : public noise::PeerLookup {
public:
    bool admit(const noise::PublicKey &, noise::PeerAnswer &) override { return true; }
};

// One bind of a listener: answers initiations, acks requests in its sessions.
class Listener {
public:
    Listener(Pattern pattern, const identity::KeyPair &id, const seal::Key &psk, std::int64_t boundUs)
        : m_pattern(pattern), m_identity(id), m_psk(psk), m_bound(boundUs),
          m_checker(handshake::mac1Material(pattern, &id.publicKey, pattern == Pattern::IK ? nullptr : &psk)->b),
          m_seen(64, 10 * kSec)
    {
        m_fingerprintKey = secret::Bytes<32>(std::array<std::uint8_t, 32>{1, 2, 3});
        m_accepted = {handshake::Accepted{pattern == Pattern::IK ? nullptr : &m_psk, &m_checker}};
        m_local = bindingOf(kListener);
    }

    bool underLoad = false;
    std::uint64_t instance = 0x1111;
    int requestsRun = 0;

    // What the listener sends back for a datagram that arrives at nowUs (empty: nothing).
    Bytes receive(std::span<const std::uint8_t> datagram, std::int64_t nowUs)
    {
        Bytes out(1232);
        const auto type = handshake::typeOf(datagram);
        if (type == handshake::Type::initiation) {
            handshake::ResponderContext c{.pattern = m_pattern,
                                          .identity = &m_identity,
                                          .accepted = m_accepted,
                                          .local = &m_local,
                                          .peers = &m_peers,
                                          .underLoad = underLoad,
                                          .seen = &m_seen,
                                          .fingerprintKey = &m_fingerprintKey,
                                          .instance = instance,
                                          .clockUs = nowUs - m_bound,
                                          .nowUs = nowUs,
                                          .newIndex = [this] { return ++m_nextIndex; }};
            const auto r = handshake::respond(datagram, kSender, c, out);
            if (r.session)
                m_sessions[r.session->localIndex()] = r.session;
            out.resize(r.size);
            return out;
        }
        if (type != handshake::Type::transport)
            return {};
        const auto index = Session::receiverIndex(datagram);
        const auto it = index ? m_sessions.find(*index) : m_sessions.end();
        if (it == m_sessions.end())
            return {};
        Bytes opened(1232);
        const auto o = it->second->open(datagram, opened, nowUs);
        if (!o)
            return {};
        const auto m = proto::decode(o->plain);
        if (!m || vaduv::ReplayGuard::freshness(o->stamp, nowUs - m_bound) != vaduv::ReplayGuard::Verdict::New)
            return {};
        if (m->header.type != proto::Type::Ping)
            ++requestsRun; // every copy that opens counts
        proto::Message reply;
        reply.header = {proto::replyType(m->header.type), m->header.sender, m->header.sequence};
        Bytes plain(proto::kHeaderSize);
        plain.resize(proto::encode(reply, plain));
        out.resize(it->second->seal(nowUs - m_bound, plain, out));
        return out;
    }

private:
    Pattern m_pattern;
    identity::KeyPair m_identity;
    seal::Key m_psk;
    std::int64_t m_bound;
    cookie::Checker m_checker;
    std::vector<handshake::Accepted> m_accepted;
    Binding m_local{};
    AllListed m_peers;
    vaduv::SeenSet m_seen;
    secret::Bytes<32> m_fingerprintKey;
    std::uint32_t m_nextIndex = 0;
    std::map<std::uint32_t, std::shared_ptr<Session>> m_sessions;
};

// A sender process (its session cache and cookie jar) and the listener it sends to.
class SessionRequestTest : public ::testing::TestWithParam<Pattern> {
protected:
    SessionRequestTest()
        : sender(*identity::generate()), listenerId(*identity::generate()),
          psk(seal::makeKey(seal::randomKey()))
    {
        keys.pattern = GetParam();
        if (GetParam() != Pattern::NNpsk0) {
            keys.identity = &sender;
            keys.responder = listenerId.publicKey;
        }
        if (GetParam() != Pattern::IK)
            keys.psk = &psk;
        listener.emplace(GetParam(), listenerId, psk, now - 5 * kSec);
    }

    std::uint32_t nextSequence = 1;
    proto::Message ping()
    {
        proto::Message m;
        m.header = {proto::Type::Ping, 0xABCD, nextSequence++};
        return m;
    }

    proto::Message start()
    {
        proto::Message m;
        m.header = {proto::Type::Start, 0xABCD, nextSequence++};
        m.call.recorderId = "001";
        return m;
    }

    struct Run {
        Outcome outcome = Outcome::Ignored;
        int copies = 0;
        int handshakes = 0;
        std::int64_t tookUs = 0;
    };
    // One request: copies on the retransmission schedule until an answer, a restart or 2 s;
    // deliver(datagram) decides what reaches the listener.
    template <class Deliver>
    Run request(proto::Message m, Deliver deliver)
    {
        SessionRequest r(cache, jar, keys, kListener, 0xABCD);
        Bytes plain(proto::kMaxDatagram);
        plain.resize(proto::encode(m, plain));
        const std::int64_t called = now, giveUp = now + 2 * kSec;
        std::int64_t nextCopy = now;
        Run run;
        bool atOnce = false;
        int scheduled = 0; // as the sender does: at 0, 200, 600 and 1400 ms, and at once when told
        while (now < giveUp) {
            if (atOnce || now >= nextCopy) {
                Bytes out(1232);
                out.resize(r.copy(plain, out, now, giveUp));
                EXPECT_FALSE(out.empty()) << r.why();
                ++run.copies;
                if (!atOnce) {
                    ++scheduled;
                    nextCopy = scheduled <= 3 ? called + 200 * kMs * ((1 << scheduled) - 1) : giveUp;
                }
                atOnce = false;
                const Bytes answer = deliver(out) ? listener->receive(out, now) : Bytes{};
                now += 100; // a round trip
                if (!answer.empty()) {
                    platform::Received got;
                    got.from = kListener;
                    got.size = answer.size();
                    Bytes buffer(1232);
                    const auto result = r.take(got, answer, m.header, buffer, now);
                    if (result.outcome == Outcome::Answered || result.outcome == Outcome::Restarted) {
                        run.outcome = result.outcome;
                        run.handshakes = r.handshakes();
                        run.tookUs = now - called;
                        return run;
                    }
                    atOnce = result.outcome == Outcome::SendAgain;
                }
            }
            if (!atOnce)
                now = std::min(nextCopy, giveUp);
        }
        run.handshakes = r.handshakes();
        return run;
    }
    static bool everything(const Bytes &) { return true; }

    std::int64_t now = 1000 * kSec;
    identity::KeyPair sender, listenerId;
    seal::Key psk;
    SessionRequest::Keys keys;
    SessionCache cache;
    CookieJar jar;
    std::optional<Listener> listener;
};

TEST_P(SessionRequestTest, TheFirstRequestSetsUpTheSessionAndTheNextOnesUseIt)
{
    const Run first = request(ping(), everything);
    EXPECT_EQ(first.outcome, Outcome::Answered);
    EXPECT_EQ(first.handshakes, 1);
    EXPECT_EQ(first.copies, 2) << "an initiation, then the request at once";
    for (int i = 0; i < 3; ++i) {
        now += kSec;
        const Run next = request(ping(), everything);
        EXPECT_EQ(next.outcome, Outcome::Answered);
        EXPECT_EQ(next.handshakes, 0);
        EXPECT_EQ(next.copies, 1);
    }
    // A request that runs something, the instance quiet for a while: a ping in the session
    // confirms it, then the request; right after an answer, the request alone.
    now += kSec;
    const Run confirmed = request(start(), everything);
    EXPECT_EQ(confirmed.outcome, Outcome::Answered);
    EXPECT_EQ(confirmed.copies, 2);
    EXPECT_EQ(confirmed.handshakes, 0);
    const Run straight = request(start(), everything);
    EXPECT_EQ(straight.copies, 1);
    EXPECT_EQ(listener->requestsRun, 2);
    // Silent for longer than the confirmation age: the instance is confirmed first.
    now += SessionCache::kConfirmAgeUs + kSec;
    EXPECT_EQ(request(ping(), everything).handshakes, 1);
}

TEST_P(SessionRequestTest, AListenerUnderLoadIsAnsweredWithItsCookie)
{
    listener->underLoad = true;
    const Run run = request(ping(), everything);
    EXPECT_EQ(run.outcome, Outcome::Answered);
    EXPECT_EQ(run.handshakes, 2) << "the first initiation fetched the cookie, the second carried it";
    EXPECT_EQ(run.copies, 3);
    EXPECT_LT(run.tookUs, 10 * kMs) << "each answer sends the next at once, off the schedule";
}

TEST_P(SessionRequestTest, LostInitiationsAreNewAttemptsUntilOneIsAnswered)
{
    int initiations = 0;
    const Run run = request(ping(), [&](const Bytes &d) {
        return handshake::typeOf(d) != handshake::Type::initiation || ++initiations > 2;
    });
    EXPECT_EQ(run.outcome, Outcome::Answered);
    EXPECT_EQ(run.handshakes, 3);
}

// The listener is bound anew while the session is in use. Whether a copy of the request can
// have reached the old instance decides between sending it again and saying it may have run.
TEST_P(SessionRequestTest, ARestartedListenerIsToldApartFromOneThatMayHaveRunACopy)
{
    ASSERT_EQ(request(start(), everything).outcome, Outcome::Answered);
    now += 5 * kSec;
    // Bound anew before the request: its confirming ping finds no session, the probe finds the
    // new instance, and the request goes in a new session, stamped with the new instance's
    // clock (which a stamp of the old one's would not pass).
    listener.emplace(GetParam(), listenerId, psk, now - 3 * kSec);
    listener->instance = 0x2222;
    const Run resent = request(start(), everything);
    EXPECT_EQ(resent.outcome, Outcome::Answered);
    EXPECT_EQ(resent.handshakes, 1) << "the probe";
    EXPECT_EQ(listener->requestsRun, 1);

    // Bound anew after the first copy reached the old instance, which ran it and whose answer
    // was lost: the new instance cannot vouch for it.
    now += kSec;
    int transports = 0;
    const Run restarted = request(start(), [&](const Bytes &d) {
        // The first transport datagram is the confirming ping, the second the request.
        if (handshake::typeOf(d) == handshake::Type::transport && ++transports == 2) {
            listener->receive(d, now); // runs; its answer is lost
            listener.emplace(GetParam(), listenerId, psk, now + 10 * kMs);
            listener->instance = 0x3333;
            return false;
        }
        return true;
    });
    EXPECT_EQ(restarted.outcome, Outcome::Restarted);
    EXPECT_EQ(listener->requestsRun, 0) << "nothing sent to the new instance";
}

// Requests issued while the listener is down (its instance gone, the new one bound 300 ms
// later): one issued longer than the confirmation time after the last answer has sent no copy
// that the old instance could have taken, and succeeds once the listener is back; one issued
// at once may have reached the old instance before it went, and is reported so. A ping, which
// runs nothing, is answered by the new instance either way.
TEST_P(SessionRequestTest, RequestsIssuedWhileTheListenerIsDownSucceedWhenNoCopyCanHaveRunBefore)
{
    struct Case {
        const char *name;
        std::int64_t issuedAfterUs; // after the last answer, which was the old instance's last
        bool ping;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a start after the confirmation time", 2 * SessionRequest::kAnsweredWithinUs, false, Outcome::Answered},
        {"a start well after it", 250 * kMs, false, Outcome::Answered},
        {"a start at once", SessionRequest::kAnsweredWithinUs / 2, false, Outcome::Restarted},
        {"a ping at once", SessionRequest::kAnsweredWithinUs / 2, true, Outcome::Answered},
    };
    std::uint64_t instance = 0x5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(request(start(), everything).outcome, Outcome::Answered);
        const std::int64_t wentDownUs = now + 1;
        const std::int64_t backUs = wentDownUs + 300 * kMs;
        now += c.issuedAfterUs;
        bool replaced = false;
        const Run r = request(c.ping ? ping() : start(), [&](const Bytes &) {
            if (now < backUs)
                return false; // nothing listens
            if (!replaced) {
                replaced = true;
                listener.emplace(GetParam(), listenerId, psk, backUs);
                listener->instance = ++instance;
            }
            return true;
        });
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(listener->requestsRun, c.outcome == Outcome::Answered && !c.ping ? 1 : 0);
        now += 20 * kSec; // the next case starts afresh
    }
}

// Several requests are in flight when the listener is bound anew. The first whose probe falls
// due sends it; another whose probe falls due while that handshake is under way takes what it
// found, as its own probe's response, rather than send one more copy into a session nobody
// holds (and give up at the end of a schedule that has no send left).
TEST_P(SessionRequestTest, AProbeUnderWayAnswersForEveryRequestThatWaitsForIt)
{
    struct Case {
        const char *name;
        std::int64_t waiterFirstCopyUs; // after the prober's; the listener is bound anew at 5 ms
        bool goesAgain;
    };
    const Case cases[] = {
        {"the waiter's first copy left after the new bind: it goes again in the new session", 10 * kMs, true},
        {"its first copy left before: the old instance may have run it", 2 * kMs, false},
    };
    std::uint64_t instance = 0x2222;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(request(start(), everything).outcome, Outcome::Answered) << "a confirmed session";
        now += 10 * kMs; // within the confirmation time: the copies go straight
        const std::int64_t t0 = now, giveUp = now + 2 * kSec;
        const auto encoded = [](const proto::Message &m) {
            Bytes b(proto::kMaxDatagram);
            b.resize(proto::encode(m, b));
            return b;
        };
        const proto::Message proberPing = start(), waiterPing = start();
        const Bytes proberPlain = encoded(proberPing), waiterPlain = encoded(waiterPing);
        SessionRequest prober(cache, jar, keys, kListener, 0xABCD), waiter(cache, jar, keys, kListener, 0xABCD);

        // Copies until each one's probe falls due, lost or sent into a session the new instance
        // does not hold.
        Bytes out(1232);
        ASSERT_NE(prober.copy(proberPlain, out, t0, giveUp), 0u);
        listener.emplace(GetParam(), listenerId, psk, t0 + 5 * kMs);
        listener->instance = ++instance;
        for (int i = 0; i <= SessionRequest::kProbeFrom; ++i)
            ASSERT_EQ(handshake::typeOf(std::span(out).first(waiter.copy(waiterPlain, out, t0 + c.waiterFirstCopyUs + i, giveUp))),
                      handshake::Type::transport);
        for (int i = 1; i <= SessionRequest::kProbeFrom; ++i)
            ASSERT_NE(prober.copy(proberPlain, out, t0 + i, giveUp), 0u);

        // The prober's probe is under way when the waiter's falls due (on another thread: it
        // may wait for the handshake, and takes its session either way, made just after).
        Bytes initiation(1232);
        initiation.resize(prober.copy(proberPlain, initiation, t0 + 1400 * kMs, giveUp));
        ASSERT_EQ(handshake::typeOf(initiation), handshake::Type::initiation);
        Bytes waited(1232);
        std::thread waiting([&] { waited.resize(waiter.copy(waiterPlain, waited, t0 + 1400 * kMs + 50, giveUp)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Bytes response = listener->receive(initiation, t0 + 1400 * kMs);
        platform::Received got;
        got.from = kListener;
        got.size = response.size();
        Bytes buffer(1232);
        EXPECT_EQ(prober.take(got, response, proberPing.header, buffer, t0 + 1400 * kMs + 100).outcome,
                  Outcome::Restarted) << "the prober's own first copy left before the bind";
        waiting.join();

        if (c.goesAgain) {
            ASSERT_EQ(handshake::typeOf(waited), handshake::Type::transport) << waiter.why();
            const Bytes ack = listener->receive(waited, t0 + 1401 * kMs);
            got.size = ack.size();
            EXPECT_EQ(waiter.take(got, ack, waiterPing.header, buffer, t0 + 1401 * kMs).outcome, Outcome::Answered);
            EXPECT_EQ(listener->requestsRun, 1);
        } else {
            EXPECT_TRUE(waited.empty());
            EXPECT_TRUE(waiter.restarted());
            EXPECT_EQ(listener->requestsRun, 0) << "nothing sent to the new instance";
        }
        now = t0 + 3 * kSec;
    }
}

// The listener runs the first copy; its answer is late. A probe's response from the same
// instance moves the copies to a new session, and the late answer, in the session the copy went
// in, still counts: the request ran, and the sender is told so.
TEST_P(SessionRequestTest, ALateAnswerInTheSessionBeforeAProbeMovedTheCopiesCounts)
{
    ASSERT_EQ(request(start(), everything).outcome, Outcome::Answered);
    now += 5 * kMs; // within the confirmation time: the first datagram is the request
    const proto::Message m = start();
    Bytes plain(proto::kMaxDatagram);
    plain.resize(proto::encode(m, plain));
    SessionRequest r(cache, jar, keys, kListener, 0xABCD);
    const std::int64_t giveUp = now + 2 * kSec;
    auto next = [&](std::int64_t at) {
        Bytes out(1232);
        out.resize(r.copy(plain, out, at, giveUp));
        return out;
    };
    const Bytes first = next(now);
    ASSERT_EQ(handshake::typeOf(first), handshake::Type::transport);
    const Bytes lateAck = listener->receive(first, now); // runs; the answer is held on the way
    ASSERT_FALSE(lateAck.empty());
    for (int i = 1; i <= SessionRequest::kProbeFrom; ++i)
        ASSERT_EQ(handshake::typeOf(next(now + 200 * kMs * i)), handshake::Type::transport);
    const Bytes probe = next(now + 600 * kMs);
    ASSERT_EQ(handshake::typeOf(probe), handshake::Type::initiation);
    const Bytes response = listener->receive(probe, now + 600 * kMs);
    platform::Received got;
    got.from = kListener;
    Bytes buffer(1232);
    got.size = response.size();
    ASSERT_EQ(r.take(got, response, m.header, buffer, now + 600 * kMs).outcome, Outcome::SendAgain)
        << "the same instance: the copies move to its new session";
    got.size = lateAck.size();
    EXPECT_EQ(r.take(got, lateAck, m.header, buffer, now + 601 * kMs).outcome, Outcome::Answered);
    EXPECT_EQ(listener->requestsRun, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionRequestTest,
                         ::testing::Values(Pattern::IK, Pattern::IKpsk2, Pattern::NNpsk0),
                         [](const auto &info) {
                             return std::string(info.param == Pattern::IK       ? "IK"
                                                    : info.param == Pattern::IKpsk2 ? "IKpsk2"
                                                                                    : "NNpsk0");
                         });

} // namespace
