// SPDX-License-Identifier: MIT
// The listener's side of sealed version 4 (vaduv/sealed/session_admission.h), driven in one
// process by the sender's side of the handshake (handshake::Initiator) and sessions sealing
// version 1 requests: each mode's request runs once and every copy is acknowledged, over one
// session or two; the peers table in force decides (strangers, removed peers, roles, sources,
// recorders); stale, forged, replayed and foreign datagrams never run; under load a cookie
// first; and stations at their session cap leave room for another peer.
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/peer_table.h"
#include "vaduv/sealed/peers.h"
#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/session_admission.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::sealed;
using vaduv::identity::KeyPair;
using vaduv::noise::Pattern;
namespace handshake = vaduv::sealed::handshake;
namespace identity = vaduv::identity;
namespace noise = vaduv::noise;
namespace peertable = vaduv::peertable;
namespace peers = vaduv::peers;
namespace platform = vaduv::platform;
namespace proto = vaduv::proto;
namespace seal = vaduv::seal;
namespace cookie = vaduv::cookie;
namespace secret = vaduv::secret;
using Bytes = std::vector<std::uint8_t>;
using Decision = SessionAdmission::Decision;
using Kind = Decision::Kind;

// Tests of what holds in every mode loop over all three patterns. Those about the peers table,
// roles or the count of DH operations leave NNpsk0 out, because it has no static key to look up.
constexpr Pattern kPatterns[] = {Pattern::IK, Pattern::IKpsk2, Pattern::NNpsk0};
constexpr std::uint16_t kPort = 9000;
constexpr std::size_t kStations = 16;
// The first flag covers Start requests: the case "no handler" passes {false, true} and expects a
// fresh Start to drop.
constexpr SessionAdmission::Takes kTakesAll{true, true};
constexpr std::int64_t kSec = 1'000'000;

std::string nameOf(Pattern p) { return std::string(noise::protocolName(p)); }
bool hasIdentities(Pattern p) { return p != Pattern::NNpsk0; }

// The peers text lists addresses without ports, so the port here serves to tell sources apart. The
// cookie test moves a sender from 40000 to 40001 to get a source other than the one its cookie was
// given to.
platform::Address host(std::uint8_t last, std::uint16_t port = 40000)
{
    return platform::fromV4({192, 0, 2, last}, port);
}

const platform::Address kListener = host(1, kPort);

std::uint64_t randomId()
{
    std::uint64_t id = 0;
    ::randombytes_buf(&id, sizeof id);
    // Setting the lowest bit keeps the id from being zero: a draw of 0 becomes 1. The other 63
    // bits stay random, so two processes of one test practically never share an id.
    return id | 1;
}

Bytes encoded(const proto::Message &m)
{
    Bytes out(proto::kMaxDatagram);
    // The argument is evaluated first, so encode() sees the full kMaxDatagram buffer, and the
    // buffer is then cut to the length it returned.
    out.resize(proto::encode(m, out));
    return out;
}

// One sending process: its identity (none in NNpsk0), sender id, source and cookie maker.
struct Process {
    const KeyPair *identity = nullptr;
    // Tests that need a new process of the same peer overwrite this with another randomId() and
    // keep the rest.
    std::uint64_t senderId = randomId();
    platform::Address source;
    // Empty until Listener::process() builds it from the key material. It outlives a single
    // attempt: a cookie taken through one Initiator is used by the next one made for the same
    // process, which is how connect() gets past a cookie reply.
    std::optional<cookie::Maker> maker;
    // The number of the last request made; request() raises it before use, so the first request
    // carries 1.
    std::uint32_t sequence = 0;
};

// A listener of one mode and its peers file: a controller at .10 and 16 stations at .20 to
// .35 (st00 may report for recorders 001 and 002 only), each with its identity.
class Listener {
public:
    // The station keys are generated before setPeers(), because peersText() reads all of them. A
    // test that makes many handshakes passes a threshold of 1'000'000 to keep cookie replies out
    // of its way, and the load test passes 3 to provoke them.
    explicit Listener(Pattern p, std::size_t loadThreshold = SessionAdmission::kLoadThreshold)
        : pattern(p)
    {
        ring.current = seal::makeKey(seal::randomKey());
        ring.next = seal::makeKey(seal::randomKey());
        for (std::size_t i = 0; i < kStations; ++i)
            stations.push_back(*identity::generate());
        setPeers(peersText());
        // The callback reads `table` at the time of each call, so setPeers() takes effect without
        // building a new SessionAdmission. The config also holds the addresses of `own` and
        // `ring`, and the callback holds `this`, so a Listener has to stay where it was built.
        SessionAdmission::Config config{.pattern = p,
                                        .identity = &own,
                                        .keys = &ring,
                                        .peers = [this] { return table; },
                                        .loadThreshold = loadThreshold};
        admission = std::make_unique<SessionAdmission>(config);
        EXPECT_TRUE(admission->ready());
    }

    // Writes one line per peer: name, public key, role, address and, for station 0, its recorder
    // ids. `without` leaves one station out, which is how tests remove a peer and, by calling
    // again with no argument, list it again with the same key.
    std::string peersText(std::optional<std::size_t> without = std::nullopt) const
    {
        std::string text = "ctl " + identity::publicKeyText(controller.publicKey) + " controller 192.0.2.10\n";
        for (std::size_t i = 0; i < kStations; ++i) {
            // An empty optional compares unequal to every index, so without an argument no station
            // is skipped.
            if (i == without)
                continue;
            // Adding 100 and dropping the first digit pads the number to two digits: i = 7 gives
            // "107", then "07", so the line reads st07 with the address 192.0.2.27.
            text += "st" + std::to_string(100 + i).substr(1) + " " + identity::publicKeyText(stations[i].publicKey)
                    + " station 192.0.2." + std::to_string(20 + i) + (i == 0 ? " 001,002" : "") + "\n";
        }
        return text;
    }

    // Parses and builds a whole new table and swaps the pointer only at the end. A failed ASSERT
    // returns from this function alone: the test goes on, marked as failed, with the table it had
    // before.
    void setPeers(const std::string &text)
    {
        auto parsed = peers::parse(text);
        ASSERT_TRUE(parsed.table) << parsed.problem.text();
        // The local `own` hides the member of that name, hence this->own for the key pair.
        const auto own = peertable::makeOwn(identity::Identity{this->own, std::nullopt});
        auto built = peertable::build(std::move(*parsed.table), own);
        ASSERT_TRUE(built.keyed) << built.problem.text();
        table = built.keyed;
    }

    // `who` is ignored in NNpsk0, so a test can ask for the controller's process in every mode and
    // loop over the patterns without a special case.
    Process process(const KeyPair *who, platform::Address source, const seal::Key *psk = nullptr)
    {
        Process p;
        p.identity = hasIdentities(pattern) ? who : nullptr;
        p.source = source;
        // The maker is keyed for this listener's public key and the given deployment key. A
        // process made with a certain psk must therefore pass the same psk to attempt() or
        // connect(), or its macs and its handshake would use different keys.
        p.maker.emplace(material(psk).b);
        return p;
    }
    Process controllerProcess() { return process(&controller, host(10)); }
    Process stationProcess(std::size_t i) { return process(&stations[i], host(std::uint8_t(20 + i))); }

    handshake::Material material(const seal::Key *psk = nullptr) const
    {
        // Without a psk of its own the caller gets the ring's current key, the same default that
        // attempt() uses, so the two agree when both are called without one.
        return *handshake::mac1Material(pattern, &own.publicKey, psk ? psk : &ring.current);
    }

    // An initiation of a new attempt by p.
    secret::Unique<handshake::Initiator> attempt(Process &p, const seal::Key *psk = nullptr)
    {
        // Each attempt takes the next local index, so sessions made in one test are never confused
        // by a shared index. The destination is read from the member, which lets a test change
        // what the sender believes it is addressing before it makes the attempt.
        return secret::makeUnique<handshake::Initiator>(handshake::InitiatorConfig{
            .pattern = pattern,
            .identity = p.identity,
            .responder = &own.publicKey,
            .psk = psk ? psk : &ring.current,
            .destination = &destination,
            .maker = &*p.maker,
            .sender = p.senderId,
            .localIndex = nextIndex++});
    }
    static Bytes initiation(handshake::Initiator &a)
    {
        Bytes out(handshake::kMaxInitiationSize);
        // The buffer starts at the largest size of any initiation and is cut to what was written;
        // an empty result means that nothing was written and fails the test.
        out.resize(a.writeInitiation(out, platform::bootTimeUs()));
        EXPECT_FALSE(out.empty());
        return out;
    }

    // Hands a datagram to decide() as if it had arrived from `from` at the listener's address.
    // Since nearly every test goes through here, two rules are checked on each decision: an answer
    // is never larger than the datagram it answers, and exactly the drops carry no answer.
    Decision deliver(std::span<const std::uint8_t> datagram, const platform::Address &from,
                     SessionAdmission::Takes takes = kTakesAll)
    {
        platform::Received got;
        got.size = got.length = datagram.size();
        got.from = from;
        got.to.ip = kListener.ip;
        // The destination is marked as known because NNpsk0 handshakes are bound to it. The test
        // of an unknown destination has to call decide() directly for this reason.
        got.to.known = true;
        const Decision d = admission->decide(datagram, got, kPort, takes);
        EXPECT_LE(d.answer.size(), datagram.size()) << "an answer larger than what it answers: " << d.why;
        EXPECT_EQ(d.kind == Kind::Drop, d.answer.empty()) << d.why;
        return d;
    }

    // A handshake by p, as a sender makes one (a cookie reply taken, then a new attempt); the
    // session, or null when the listener gave none.
    std::shared_ptr<Session> connect(Process &p, const seal::Key *psk = nullptr)
    {
        // One cookie reply is the expected detour: the first try brings the cookie, the second
        // carries mac2 and gets the response. The third is slack, and after three cookie replies
        // the result is null.
        for (int tries = 0; tries < 3; ++tries) {
            auto a = attempt(p, psk);
            const Bytes first = initiation(*a);
            const Decision d = deliver(first, p.source);
            if (d.kind != Kind::Answer)
                return nullptr;
            // A cookie reply and a handshake response both come as Kind::Answer, so only the type
            // of the answer tells whether a session follows. After a cookie the loop starts over
            // with a new Initiator instead of sending the old initiation again.
            if (handshake::typeOf(d.answer) == handshake::Type::cookieReply) {
                EXPECT_EQ(a->takeCookieReply(d.answer, platform::bootTimeUs()), "");
                continue;
            }
            const handshake::Established e = a->readResponse(d.answer, platform::bootTimeUs());
            EXPECT_TRUE(e.session) << e.reason;
            // The sender learns the listener's instance from the response; it has to be the one
            // whose clock the stamps of later requests are judged by.
            EXPECT_EQ(e.instance, admission->instance().id());
            return e.session;
        }
        return nullptr;
    }

    // p's next request (or ping), stamped with the listener's clock moved by offsetUs.
    Bytes request(Process &p, const Session &s, proto::Type type = proto::Type::Start,
                  std::string_view recorder = "001", std::int64_t offsetUs = 0)
    {
        // The message body depends on the type: Status fills m.status, a ping has a header only,
        // and the other types fill m.call. Every call raises the sequence, so a test that wants a
        // copy of an earlier request has to build the message itself.
        proto::Message m;
        m.header = {type, p.senderId, ++p.sequence};
        if (type == proto::Type::Status)
            m.status = {3, 1, recorder, "200"};
        else if (type != proto::Type::Ping)
            m.call = {7, 1, recorder, "200", "alice", "", "5551234", "5559876"};
        return seal(s, m, offsetUs);
    }
    Bytes seal(const Session &s, const proto::Message &m, std::int64_t offsetUs = 0) const
    {
        const Bytes plain = encoded(m);
        Bytes out(plain.size() + kTransportOverhead);
        // The stamp comes from the clock of the listener's own instance, not from the boot time
        // used in handshakes, so offsetUs is the exact distance from that clock: -3 * kSec makes a
        // request three seconds old, apart from the time until it is delivered.
        out.resize(s.seal(admission->instance().nowUs() + offsetUs, plain, out));
        EXPECT_FALSE(out.empty());
        return out;
    }

    // The answer's header, opened in the sender's session; nullopt when it does not open.
    static std::optional<proto::Header> answerOf(const Session &s, const Decision &d)
    {
        Bytes buffer(kMaxTransport);
        const auto o = s.open(d.answer, buffer, platform::bootTimeUs());
        // Both failures end as nullopt: an answer that does not open in this session, and one that
        // opens but does not decode as a message.
        if (!o)
            return std::nullopt;
        const auto m = proto::decode(o->plain);
        return m ? std::optional(m->header) : std::nullopt;
    }

    Pattern pattern;
    KeyPair own = *identity::generate();
    KeyPair controller = *identity::generate();
    std::vector<KeyPair> stations;
    seal::KeyRing ring;
    // What senders take the listener's address to be. It can be set apart from kListener, which
    // deliver() reports as the real destination, to imitate a datagram that was meant for another
    // port.
    Binding destination = bindingOf(kListener);
    // May be null, which stands for a peers file that is missing; the callback then returns null
    // as well.
    std::shared_ptr<const peertable::PeerTable> table;
    // Declared after the keys, the ring and the table it refers to. Members are destroyed in
    // reverse order, so it goes before anything it points to.
    std::unique_ptr<SessionAdmission> admission;
    std::uint32_t nextIndex = 0x100;
};

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself and
// before the first Listener, whose constructor already generates keys.
#define REQUIRE_SODIUM()                                                                            \
    if (!noise::available())                                                                        \
    GTEST_SKIP() << "built without libsodium"

// The answer of d opens in s as `type` for p's request `sequence`.
void expectAnswer(const Decision &d, const Session &s, const Process &p, proto::Type type, std::uint32_t sequence)
{
    // The header has to repeat the sender id and the sequence of the request, since these are what
    // a sender matches an answer by. A failed ASSERT leaves only this helper, and the calling test
    // continues.
    const auto h = Listener::answerOf(s, d);
    ASSERT_TRUE(h) << "the answer does not open in the sender's session: " << d.why;
    EXPECT_EQ(h->type, type);
    EXPECT_EQ(h->sender, p.senderId);
    EXPECT_EQ(h->sequence, sequence);
}

// ---- Requests: run once, every copy acknowledged

TEST(SessionAdmission, EveryModeRunsARequestOnceAndAcknowledgesEveryCopy)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : kPatterns) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        Process p = l.controllerProcess();
        const auto s = l.connect(p);
        ASSERT_TRUE(s);
        // The handshake alone makes the entry; no request has been sent yet.
        EXPECT_EQ(l.admission->sessions().size(), 1u);

        const Bytes first = l.request(p, *s);
        const Decision ran = l.deliver(first, p.source);
        ASSERT_EQ(ran.kind, Kind::Run) << ran.why;
        EXPECT_EQ(ran.message.header.sender, p.senderId);
        EXPECT_EQ(ran.message.call.user, "alice");
        expectAnswer(ran, *s, p, proto::Type::Ack, 1);

        // The same datagram again is a replay of its counter: nothing runs, nothing answers.
        EXPECT_EQ(l.deliver(first, p.source).kind, Kind::Drop);
        // A copy (the sender's retransmission: a new transport datagram, the same request).
        proto::Message copy;
        // Built by hand with sequence 1, since request() would number it 2 and make it a new
        // request. The fields repeat those that request() writes for a Start.
        copy.header = {proto::Type::Start, p.senderId, 1};
        copy.call = {7, 1, "001", "200", "alice", "", "5551234", "5559876"};
        const Decision again = l.deliver(l.seal(*s, copy), p.source);
        EXPECT_EQ(again.kind, Kind::Answer) << again.why;
        expectAnswer(again, *s, p, proto::Type::Ack, 1);

        // A rekey: the same process over a second session; the request is still the one taken.
        const auto rekeyed = l.connect(p);
        ASSERT_TRUE(rekeyed);
        const Decision overSecond = l.deliver(l.seal(*rekeyed, copy), p.source);
        // The copy arrives under another session's keys and counter, so the transport layer has no
        // reason to refuse it. It is recognised by its sender id and sequence, which are
        // remembered across sessions.
        EXPECT_EQ(overSecond.kind, Kind::Answer) << overSecond.why;
        expectAnswer(overSecond, *rekeyed, p, proto::Type::Ack, 1);
        const Decision next = l.deliver(l.request(p, *rekeyed), p.source);
        EXPECT_EQ(next.kind, Kind::Run) << next.why;

        // Sent over the first session after the second was made: a rekey does not end the older
        // one. It is the third request() of this process, hence the sequence 3 in the pong.
        const Decision pong = l.deliver(l.request(p, *s, proto::Type::Ping), p.source);
        EXPECT_EQ(pong.kind, Kind::Answer) << pong.why;
        expectAnswer(pong, *s, p, proto::Type::Pong, 3);
    }
}

// Steps 4 to 7 as version 3 takes them: the stamp against this instance's clock, the handler.
TEST(SessionAdmission, StaleOrAheadStampsAndRequestsWithoutAHandlerDrop)
{
    REQUIRE_SODIUM();
    struct Case {
        const char *what;
        std::int64_t offsetUs;
        SessionAdmission::Takes takes;
        Kind kind;
    };
    // The pairs enclose the limits: two seconds old still runs and three does not, half of
    // kAheadUs ahead runs and a full second does not. Each case is a new request with its own
    // sequence, so a drop is due to the stamp or the missing handler and not to repetition.
    const Case cases[] = {
        {"fresh", 0, kTakesAll, Kind::Run},
        {"a little old", -2 * kSec, kTakesAll, Kind::Run},
        {"stale", -3 * kSec, kTakesAll, Kind::Drop},
        {"a little ahead", vaduv::ReplayGuard::kAheadUs / 2, kTakesAll, Kind::Run},
        {"ahead", kSec, kTakesAll, Kind::Drop},
        {"no handler", 0, {false, true}, Kind::Drop},
    };
    for (const Pattern pattern : kPatterns) {
        Listener l(pattern);
        Process p = l.controllerProcess();
        const auto s = l.connect(p);
        ASSERT_TRUE(s);
        for (const Case &c : cases) {
            SCOPED_TRACE(nameOf(pattern) + ": " + c.what);
            const Decision d = l.deliver(l.request(p, *s, proto::Type::Start, "001", c.offsetUs), p.source, c.takes);
            EXPECT_EQ(d.kind, c.kind) << d.why;
        }
    }
}

// ---- The peers table in force

// While its own identity rotates, the listener answers as whichever identity the initiator
// addressed (mac1 says which, before any public-key work), each with its own DH results.
TEST(SessionAdmission, WhileItsIdentityRotatesTheListenerAnswersAsTheOneAddressed)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : {Pattern::IK, Pattern::IKpsk2}) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        // `next` is given to the listener as its second identity; `other` is never given to it and
        // stands for a key it does not own.
        const KeyPair next = *identity::generate(), other = *identity::generate();
        // Replaces the admission that the Listener built, because that one knows only its current
        // identity. The keys and the table callback stay the same.
        l.admission = std::make_unique<SessionAdmission>(SessionAdmission::Config{
            .pattern = pattern, .identity = &l.own, .nextIdentity = &next, .keys = &l.ring,
            .peers = [&l] { return l.table; }});
        ASSERT_TRUE(l.admission->ready());
        struct Case {
            const KeyPair *addressed;
            bool answered;
        };
        for (const Case c : {Case{&l.own, true}, Case{&next, true}, Case{&other, false}}) {
            Process p = l.controllerProcess();
            // IK uses no deployment key, so none is passed; IKpsk2 mixes in the current one.
            const seal::Key *psk = pattern == Pattern::IK ? nullptr : &l.ring.current;
            // controllerProcess() keyed the maker for l.own. It has to be keyed again for the
            // identity addressed, or mac1 would name the wrong one and the case of `next` would
            // not be tested.
            p.maker.emplace(handshake::mac1Material(pattern, &c.addressed->publicKey, psk)->b);
            // attempt() always addresses l.own, so the Initiator is put together here with the
            // responder of the case.
            auto a = secret::makeUnique<handshake::Initiator>(handshake::InitiatorConfig{
                .pattern = pattern, .identity = &l.controller, .responder = &c.addressed->publicKey,
                .psk = psk, .destination = &l.destination, .maker = &*p.maker, .sender = p.senderId,
                .localIndex = l.nextIndex++});
            const Decision d = l.deliver(Listener::initiation(*a), p.source);
            if (!c.answered) {
                EXPECT_EQ(d.kind, Kind::Drop);
                EXPECT_EQ(d.x25519.dh, 0u) << "refused on mac1";
                continue;
            }
            ASSERT_EQ(d.kind, Kind::Answer) << d.why;
            const handshake::Established e = a->readResponse(d.answer, platform::bootTimeUs());
            ASSERT_TRUE(e.session) << e.reason;
            EXPECT_EQ(l.deliver(l.request(p, *e.session), p.source).kind, Kind::Run);
        }
        // The refused identity left nothing behind: three initiations came in, and the two that
        // were answered made one entry each.
        EXPECT_EQ(l.admission->cachedSs(), 2u) << "the controller's DH with each identity";
    }
}

TEST(SessionAdmission, AStrangerCostsOneDhAndGetsNoSessionWhileAListedPeersSsIsCached)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : {Pattern::IK, Pattern::IKpsk2}) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        const KeyPair stranger = *identity::generate();
        Process p = l.process(&stranger, host(10)); // even from a listed address
        auto a = l.attempt(p);
        const Decision d = l.deliver(Listener::initiation(*a), p.source);
        EXPECT_EQ(d.kind, Kind::Drop);
        EXPECT_EQ(std::string(d.why), "static key not in the peers table");
        // The one DH is what it takes to decrypt the initiator's static key; only then can the
        // table be searched, and the search ends the handshake.
        EXPECT_EQ(d.x25519.dh, 1u) << "es only";
        // No base multiplication means that no ephemeral key was made for a response, and the
        // empty cache below means that an unlisted key takes up no room there.
        EXPECT_EQ(d.x25519.base, 0u);
        EXPECT_EQ(l.admission->sessions().size(), 0u);
        EXPECT_EQ(l.admission->cachedSs(), 0u);

        // A listed peer: es, ss, ee, se the first time; ss from the cache after.
        Process c = l.controllerProcess();
        std::array<unsigned, 2> dh{};
        for (unsigned &cost : dh) {
            auto attempt = l.attempt(c);
            const Decision r = l.deliver(Listener::initiation(*attempt), c.source);
            ASSERT_EQ(r.kind, Kind::Answer) << r.why;
            ASSERT_TRUE(attempt->readResponse(r.answer, platform::bootTimeUs()).session);
            cost = r.x25519.dh;
        }
        // The second attempt brings a new ephemeral key, so es, ee and se have to be computed
        // again. ss depends only on the two static keys, which are the same, so it is the one that
        // can be kept.
        EXPECT_EQ(dh, (std::array<unsigned, 2>{4, 3}));
        EXPECT_EQ(l.admission->cachedSs(), 1u);
    }
}

TEST(SessionAdmission, APeerRemovedFromTheTableLosesItsSessions)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : {Pattern::IK, Pattern::IKpsk2}) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        // Two stations are needed: the one that stays sends the datagram after the change, which
        // shows that the sessions of the other end without any traffic of its own.
        Process leaving = l.stationProcess(1), staying = l.stationProcess(2);
        const auto gone = l.connect(leaving);
        const auto kept = l.connect(staying);
        ASSERT_TRUE(gone && kept);
        ASSERT_EQ(l.deliver(l.request(leaving, *gone, proto::Type::Status), leaving.source).kind, Kind::Run);
        // Sealing it before the change makes it a valid request of a live session, so that the
        // drop below can only come from the removal.
        const Bytes pending = l.request(leaving, *gone, proto::Type::Status); // sealed while listed

        l.setPeers(l.peersText(1));
        // Any datagram after the change ends the sessions of peers no longer listed.
        EXPECT_EQ(l.deliver(l.request(staying, *kept, proto::Type::Status), staying.source).kind, Kind::Run);
        // Checked before the pending request is delivered, so it is the other station's datagram
        // that ended the session.
        EXPECT_EQ(l.admission->sessions().sessionsOf(l.stations[1].publicKey), 0u);
        const Decision d = l.deliver(pending, leaving.source);
        EXPECT_EQ(d.kind, Kind::Drop) << d.why;
        EXPECT_FALSE(l.connect(leaving)) << "nor does it get a new one";

        // Listed again, it starts over with a new session.
        l.setPeers(l.peersText());
        // Needed because the old session is gone for good; listing the peer again does not bring
        // it back.
        const auto back = l.connect(leaving);
        ASSERT_TRUE(back);
        EXPECT_EQ(l.deliver(l.request(leaving, *back, proto::Type::Status), leaving.source).kind, Kind::Run);
    }
}

TEST(SessionAdmission, RequestsOfARemovedPeerDropAtOnceAndNoTableRefusesEveryone)
{
    REQUIRE_SODIUM();
    Listener l(Pattern::IKpsk2);
    Process p = l.stationProcess(3);
    const auto s = l.connect(p);
    ASSERT_TRUE(s);
    // The table changes between a request's sealing and its arrival: it finds its peer gone.
    const Bytes first = l.request(p, *s, proto::Type::Status);
    l.setPeers(l.peersText(3));
    // Here the removed peer's own request is the first datagram after the change, with no other
    // traffic to end the session beforehand. It must still not run.
    const Decision d = l.deliver(first, p.source);
    EXPECT_EQ(d.kind, Kind::Drop);
    EXPECT_EQ(l.admission->sessions().sessionsOf(l.stations[3].publicKey), 0u);

    Process c = l.controllerProcess();
    // The controller is still listed in the table without station 3, so this handshake succeeds,
    // and its later refusal is due to the missing table alone.
    const auto cs = l.connect(c);
    ASSERT_TRUE(cs);
    const Bytes pending = l.request(c, *cs);
    // A missing table refuses everyone instead of letting everyone in: the live session ends, its
    // pending request drops, and a new handshake gets no answer.
    l.table = nullptr; // the peers file went missing
    EXPECT_EQ(l.deliver(pending, c.source).kind, Kind::Drop);
    EXPECT_EQ(l.admission->sessions().sessionsOf(l.controller.publicKey), 0u);
    EXPECT_FALSE(l.connect(c));
}

TEST(SessionAdmission, RolesSourcesAndRecordersAreRefusedAsInVersion3)
{
    REQUIRE_SODIUM();
    struct Case {
        const char *what;
        bool controller; // else station 0 (recorders 001, 002)
        bool listedSource;
        proto::Type type;
        const char *recorder;
        Kind kind;
        const char *why; // for a drop
    };
    // The rows cover both directions of each role rule, so that a check which refused everything,
    // or nothing, would fail. Each row runs with a process and a session of its own.
    const Case cases[] = {
        {"controller's command", true, true, proto::Type::Start, "001", Kind::Run, ""},
        {"station's report", false, true, proto::Type::Status, "002", Kind::Run, ""},
        {"station's ping", false, true, proto::Type::Ping, "", Kind::Answer, ""},
        {"station's command", false, true, proto::Type::Stop, "001", Kind::Drop, "the peer's role may not send this request"},
        {"controller's report", true, true, proto::Type::Status, "001", Kind::Drop, "the peer's role may not send this request"},
        {"another address", true, false, proto::Type::Start, "001", Kind::Drop, "the peer may not send from this address"},
        {"ping from another address", false, false, proto::Type::Ping, "", Kind::Drop, "the peer may not send from this address"},
        {"another recorder", false, true, proto::Type::Status, "003", Kind::Drop, "the peer may not report status for this recorder id"},
    };
    for (const Pattern pattern : {Pattern::IK, Pattern::IKpsk2}) {
        Listener l(pattern);
        for (const Case &c : cases) {
            SCOPED_TRACE(nameOf(pattern) + ": " + c.what);
            Process p = c.controller ? l.controllerProcess() : l.stationProcess(0);
            // This address is listed for no peer. The handshake below is still answered, so the
            // source is judged when the request arrives and not when the session is made.
            if (!c.listedSource)
                p.source = platform::fromV4({198, 51, 100, 9}, 40000);
            const auto s = l.connect(p);
            ASSERT_TRUE(s);
            const Decision d = l.deliver(l.request(p, *s, c.type, c.recorder), p.source);
            EXPECT_EQ(d.kind, c.kind) << d.why;
            if (c.kind == Kind::Drop) {
                // Comparing the reason matters as much as the drop: a request refused by an
                // earlier check would drop too, and the rule under test would go untested.
                EXPECT_EQ(std::string(d.why), c.why);
            }
        }
    }
}

// ---- What never runs

TEST(SessionAdmission, ForgedAlteredOrMisdirectedTransportNeverRuns)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : kPatterns) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        // Two processes of the same controller, hence two live sessions. The second supplies a
        // valid index and a valid sender id that belong elsewhere.
        Process p = l.controllerProcess(), other = l.controllerProcess();
        const auto s = l.connect(p);
        const auto t = l.connect(other);
        ASSERT_TRUE(s && t);
        // Sealed before all the forgeries and delivered after them, which makes it the proof that
        // none of them used up its counter or its sequence.
        const Bytes genuine = l.request(p, *s);

        std::vector<Bytes> forged;
        // Flips every single bit in turn, so each byte of the datagram, header and index included,
        // is shown to matter. A 100-byte request would give 800 forgeries here.
        for (std::size_t bit = 0; bit < genuine.size() * 8; ++bit) {
            forged.push_back(genuine);
            forged.back()[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        }
        // Every shorter length, from the empty datagram to one byte missing; the next one is a
        // byte too long.
        for (std::size_t size = 0; size < genuine.size(); ++size)
            forged.emplace_back(genuine.begin(), genuine.begin() + std::ptrdiff_t(size));
        forged.push_back(genuine);
        forged.back().push_back(0);
        Bytes otherIndex = genuine; // sent to the other session's index
        // Bytes 4 to 7 hold the receiver's index. Only these four are taken from a datagram sealed
        // in the other session, so the body, sealed under the first session's keys, is looked up
        // in the second one.
        std::copy_n(l.seal(*t, proto::Message{}).begin() + 4, 4, otherIndex.begin() + 4);
        forged.push_back(otherIndex);
        Bytes random(genuine.size());
        ::randombytes_buf(random.data(), random.size());
        // Keeping the first 8 bytes lets the noise reach the decryption; fully random bytes would
        // be turned away as an unknown datagram before that.
        std::copy_n(genuine.begin(), 8, random.begin()); // a live index, then noise
        forged.push_back(random);
        // One byte over the largest transport datagram, to reach the upper limit on size.
        forged.emplace_back(kMaxTransport + 1, 0x56);
        for (std::size_t i = 0; i < forged.size(); ++i)
            EXPECT_EQ(l.deliver(forged[i], p.source).kind, Kind::Drop) << "forgery " << i;

        // Genuine seals whose insides are wrong: another process's sender id, an answer.
        proto::Message impostor;
        impostor.header = {proto::Type::Start, other.senderId, 9};
        impostor.call.recorderId = "001";
        const Decision wrongSender = l.deliver(l.seal(*s, impostor), p.source);
        EXPECT_EQ(std::string(wrongSender.why), "a sender id other than its session's");
        proto::Message ack;
        ack.header = {proto::Type::Ack, p.senderId, 1};
        // The seal and the sender id are right here, but an Ack is something a listener sends, not
        // a request it takes.
        EXPECT_EQ(l.deliver(l.seal(*s, ack), p.source).kind, Kind::Drop);

        // None of it used up the genuine request.
        const Decision d = l.deliver(genuine, p.source);
        EXPECT_EQ(d.kind, Kind::Run) << d.why;
        EXPECT_EQ(l.deliver(genuine, p.source).kind, Kind::Drop) << "a replayed transport datagram";
    }
}

TEST(SessionAdmission, WhatIsNotVersion4DropsWithItsReason)
{
    REQUIRE_SODIUM();
    Listener l(Pattern::IKpsk2);
    proto::Message ping;
    ping.header = {proto::Type::Ping, 7, 1};
    const Bytes plain = encoded(ping);
    Bytes version3 = plain; // "VD" 3, key id, then a sealed body
    version3[2] = 3;
    version3.resize(plain.size() + 44, 0xab); // the size of a sealed ping of version 3
    struct Case {
        const char *what;
        Bytes datagram;
        const char *why;
    };
    // The handmade rows start with the two magic bytes, the version 4 and a type. Types 2 and 3
    // exist but travel the other way, and so get a reason of their own, while type 5 is unknown
    // and is treated like noise.
    const std::vector<Case> cases = {
        {"version 3", version3, "version 3: a peer that has not been upgraded"},
        {"plain", plain, "plain (version 1): not sealed"},
        {"a response", Bytes{0x56, 0x44, 4, 2, 0, 0, 0, 1}, "a response or cookie reply: a sender's to take, not a listener's"},
        {"a cookie reply", Bytes{0x56, 0x44, 4, 3, 0, 0, 0, 1}, "a response or cookie reply: a sender's to take, not a listener's"},
        {"type 5", Bytes{0x56, 0x44, 4, 5}, "not a vaduv datagram"},
        {"empty", Bytes{}, "not a vaduv datagram"},
        {"noise", Bytes(200, 0x17), "not a vaduv datagram"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sent from the controller's listed address, so the source gives no ground for refusal and
        // the reason comes from the bytes.
        const Decision d = l.deliver(c.datagram, host(10));
        EXPECT_EQ(d.kind, Kind::Drop);
        EXPECT_EQ(std::string(d.why), c.why);
    }
}

// ---- Initiations

TEST(SessionAdmission, AReplayedInitiationIsAnsweredOnceAndNNpsk0IsBoundToItsDestination)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : kPatterns) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        Process p = l.controllerProcess();
        auto a = l.attempt(p);
        const Bytes first = Listener::initiation(*a);
        EXPECT_EQ(l.deliver(first, p.source).kind, Kind::Answer);
        const Decision again = l.deliver(first, p.source);
        EXPECT_EQ(again.kind, Kind::Drop);
        EXPECT_EQ(std::string(again.why), "ephemeral key answered lately (a replay)");
        // The replay is recognised before any public-key work, so repeating a captured initiation
        // costs the listener little.
        EXPECT_EQ(again.x25519.total(), 0u);
        EXPECT_EQ(l.admission->sessions().size(), 1u);
        // Every flipped byte of a fresh initiation is refused before it makes a session.
        auto b = l.attempt(p);
        const Bytes fresh = Listener::initiation(*b);
        // Each byte is altered in a copy of its own, up to but not including the last kMacSize
        // bytes. The session count after the loop shows that none of the copies got further than a
        // drop.
        for (std::size_t i = 0; i < fresh.size() - cookie::kMacSize; ++i) {
            Bytes altered = fresh;
            altered[i] ^= 0x20;
            EXPECT_EQ(l.deliver(altered, p.source).kind, Kind::Drop) << "byte " << i;
        }
        EXPECT_EQ(l.admission->sessions().size(), 1u);
        // The altered copies shared most of this initiation, its ephemeral key included. Had a
        // refused copy recorded that key as answered, the genuine one would now drop as a replay.
        EXPECT_EQ(l.deliver(fresh, p.source).kind, Kind::Answer) << "no altered copy spent it";
    }

    // NNpsk0 binds the destination the sender addressed; an unknown destination binds nothing.
    Listener l(Pattern::NNpsk0);
    Process p = l.controllerProcess();
    // The sender binds its handshake to port 9001 while the datagram arrives at port 9000, so the
    // two sides disagree on the destination and the initiation drops.
    l.destination = bindingOf(host(1, kPort + 1));
    auto a = l.attempt(p);
    EXPECT_EQ(l.deliver(Listener::initiation(*a), p.source).kind, Kind::Drop);
    l.destination = bindingOf(kListener);
    auto b = l.attempt(p);
    platform::Received unknown;
    unknown.from = p.source;
    // This goes past deliver(), which would fill in the destination. The initiation is bound to
    // the right address this time, so what is missing is the listener's knowledge of where it
    // arrived.
    EXPECT_EQ(l.admission->decide(Listener::initiation(*b), unknown, kPort, kTakesAll).kind, Kind::Drop);
    EXPECT_EQ(l.admission->sessions().size(), 0u);
}

TEST(SessionAdmission, BothDeploymentKeysAreTaken)
{
    REQUIRE_SODIUM();
    // IK is left out because it uses no deployment key.
    for (const Pattern pattern : {Pattern::IKpsk2, Pattern::NNpsk0}) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        for (const seal::Key *psk : {&l.ring.current, &*l.ring.next}) {
            // The key goes to both process() and connect(): the macs and the handshake itself each
            // depend on it.
            Process p = l.process(&l.controller, host(10), psk);
            const auto s = l.connect(p, psk);
            ASSERT_TRUE(s);
            EXPECT_EQ(l.deliver(l.request(p, *s), p.source).kind, Kind::Run);
        }
        const seal::Key unknown = seal::makeKey(seal::randomKey());
        Process p = l.process(&l.controller, host(10), &unknown);
        // A key that is neither current nor next gets no session, so connect() returns null.
        EXPECT_FALSE(l.connect(p, &unknown));
    }
}

TEST(SessionAdmission, UnderLoadAnInitiationWithoutMac2GetsACookieReplyThenAResponse)
{
    REQUIRE_SODIUM();
    constexpr std::size_t kThreshold = 3;
    for (const Pattern pattern : kPatterns) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern, kThreshold);
        Process p = l.controllerProcess();
        // These three handshakes are the load: they are answered at once, and the fourth
        // initiation, with the threshold of 3 reached, is the first to be asked for a cookie.
        for (std::size_t i = 0; i < kThreshold; ++i)
            ASSERT_TRUE(l.connect(p)) << "below the threshold: answered at once";

        auto a = l.attempt(p);
        const Bytes first = Listener::initiation(*a);
        const Decision cookie = l.deliver(first, p.source);
        ASSERT_EQ(cookie.kind, Kind::Answer) << cookie.why;
        EXPECT_EQ(handshake::typeOf(cookie.answer), handshake::Type::cookieReply);
        // This is the purpose of the cookie: the listener spends no X25519 operation until the
        // sender has shown that it receives at its address.
        EXPECT_EQ(cookie.x25519.total(), 0u) << "no public-key work before the cookie";
        EXPECT_EQ(l.admission->sessions().size(), kThreshold);
        // The cookie came to p's address: from elsewhere its mac2 does not check.
        ASSERT_EQ(a->takeCookieReply(cookie.answer, platform::bootTimeUs()), "");
        auto b = l.attempt(p);
        const Bytes withMac2 = Listener::initiation(*b);
        // The same host on another port is already a different source, so the cookie does not
        // count and another cookie reply comes back. That reply is not taken, and the process
        // keeps its first cookie.
        const Decision moved = l.deliver(withMac2, host(10, 40001));
        EXPECT_EQ(handshake::typeOf(moved.answer), handshake::Type::cookieReply);
        // Made with the same cookie as the attempt before, now from the address it was given to:
        // being refused elsewhere did not use it up.
        auto c = l.attempt(p);
        const Decision answered = l.deliver(Listener::initiation(*c), p.source);
        ASSERT_EQ(answered.kind, Kind::Answer) << answered.why;
        EXPECT_EQ(handshake::typeOf(answered.answer), handshake::Type::response);
        const auto s = c->readResponse(answered.answer, platform::bootTimeUs()).session;
        ASSERT_TRUE(s);
        EXPECT_EQ(l.deliver(l.request(p, *s), p.source).kind, Kind::Run);
    }
}

// ---- Sessions

TEST(SessionAdmission, StationsAtTheirSessionCapLeaveRoomForTheController)
{
    REQUIRE_SODIUM();
    // Eight more than the cap, so each station goes past its limit several times and sessions of
    // its own have to give way.
    constexpr std::size_t kOverCap = SessionTable::kPerPeerCap + 8;
    Listener l(Pattern::IKpsk2, 1'000'000);
    Process desk = l.controllerProcess();
    const auto early = l.connect(desk);
    ASSERT_TRUE(early);
    ASSERT_EQ(l.deliver(l.request(desk, *early), desk.source).kind, Kind::Run);

    for (std::size_t i = 0; i < kStations; ++i) {
        Process station = l.stationProcess(i);
        for (std::size_t n = 0; n < kOverCap; ++n) {
            station.senderId = randomId(); // a new process each time
            // A peer at its cap is still given a session. As the count below stays at kPerPeerCap,
            // an older one of the same station must have made room for it.
            const auto s = l.connect(station);
            ASSERT_TRUE(s) << "station " << i << ", session " << n;
            // Confirmed, so that none of them is the table's to replace.
            ASSERT_EQ(l.deliver(l.request(station, *s, proto::Type::Ping), station.source).kind, Kind::Answer);
        }
        EXPECT_EQ(l.admission->sessions().sessionsOf(l.stations[i].publicKey), SessionTable::kPerPeerCap);
    }
    EXPECT_EQ(l.admission->sessions().sessionsOf(l.controller.publicKey), 1u);
    // The controller's session is older than every station's, so it would be the first to go if
    // room were made by age across all peers.
    EXPECT_EQ(l.deliver(l.request(desk, *early), desk.source).kind, Kind::Run) << "its session stayed";
    for (int n = 0; n < 4; ++n) { // more of the controller's processes
        Process another = l.controllerProcess();
        const auto s = l.connect(another);
        ASSERT_TRUE(s);
        EXPECT_EQ(l.deliver(l.request(another, *s), another.source).kind, Kind::Run);
    }
}

// As in version 3, a station's processes count against its own share of the replay guard's
// senders: one that makes up senders fills its share, not the controller's room.
TEST(SessionAdmission, AStationThatMakesUpSendersFillsOnlyItsShare)
{
    REQUIRE_SODIUM();
    Listener l(Pattern::IK, 1'000'000);
    Process station = l.stationProcess(5);
    // Taken before the first sender appears, so the time measured after the loop is an upper bound
    // on the age of any sender's record.
    const std::int64_t startUs = l.admission->instance().nowUs();
    Decision last;
    // The bound is inclusive: the loop makes one sender more than the share holds. The outcome of
    // that last one is judged only after the check for a slow run.
    for (std::size_t n = 0; n <= vaduv::ReplayGuard::kMaxSendersPerShare; ++n) {
        station.senderId = randomId();
        const auto s = l.connect(station);
        ASSERT_TRUE(s);
        last = l.deliver(l.request(station, *s, proto::Type::Status), station.source);
        if (n < vaduv::ReplayGuard::kMaxSendersPerShare) {
            ASSERT_EQ(last.kind, Kind::Run) << "sender " << n << ": " << last.why;
        }
    }
    // On a slow machine the first records may have expired and freed places, so the last sender
    // could rightly be taken. The run then says nothing about the share and is skipped.
    if (l.admission->instance().nowUs() - startUs >= vaduv::ReplayGuard::kFreshUs)
        GTEST_SKIP() << "the first senders' records expired before the last came (a slow build)";
    EXPECT_EQ(last.kind, Kind::Drop);
    EXPECT_EQ(std::string(last.why), "a new sender of a peer that holds its share of the table of senders");
    Process desk = l.controllerProcess();
    const auto s = l.connect(desk);
    ASSERT_TRUE(s);
    // The controller is a new sender as well, arriving after the station's share is full, and is
    // taken because it counts against a share of its own.
    EXPECT_EQ(l.deliver(l.request(desk, *s), desk.source).kind, Kind::Run);
}

TEST(SessionAdmission, EndAllEndsEverySessionAndNewOnesFollow)
{
    REQUIRE_SODIUM();
    for (const Pattern pattern : kPatterns) {
        SCOPED_TRACE(nameOf(pattern));
        Listener l(pattern);
        Process p = l.controllerProcess();
        const auto s = l.connect(p);
        ASSERT_TRUE(s);
        // Sealed in the live session before endAll(), so the drop shows that the session itself is
        // gone from the listener although the sender still holds its side.
        const Bytes pending = l.request(p, *s);
        l.admission->endAll();
        EXPECT_EQ(l.deliver(pending, p.source).kind, Kind::Drop);
        const auto again = l.connect(p);
        ASSERT_TRUE(again);
        EXPECT_EQ(l.deliver(l.request(p, *again), p.source).kind, Kind::Run);
    }
}

// The keys change on another thread while the receiver works: every request either runs in
// a session that was still there or drops, and none runs twice.
TEST(SessionAdmission, EndAllFromAnotherThreadWhileRequestsArrive)
{
    REQUIRE_SODIUM();
    Listener l(Pattern::IKpsk2, 1'000'000);
    std::atomic<bool> done{false};
    // Calls endAll() without a pause, so that it can fall between any two steps of the receiving
    // thread: before a request, between its two copies, or during a handshake.
    std::thread keyChanges([&] {
        while (!done.load())
            l.admission->endAll();
    });
    Process p = l.controllerProcess();
    std::size_t ran = 0, sessions = 0;
    // No ASSERT is used between here and the join. One that failed would leave the test with the
    // thread still joinable, and destroying such a thread ends the whole program.
    for (int n = 0; n < 200; ++n) {
        const auto s = l.connect(p);
        if (!s)
            continue;
        ++sessions;
        const Bytes request = l.request(p, *s);
        // The same datagram is delivered twice. At most one copy may run: the other is either a
        // replay within the session or finds the session ended.
        for (int copy = 0; copy < 2; ++copy)
            ran += l.deliver(request, p.source).kind == Kind::Run;
    }
    // Has to come before the join, since the other thread loops until it sees this flag.
    done = true;
    keyChanges.join();
    EXPECT_EQ(sessions, 200u) << "a handshake is answered whatever the table holds";
    // An upper bound only: how many requests find their session already ended depends on the
    // timing of the threads, and even 0 would be a correct result.
    EXPECT_LE(ran, 200u);
}

TEST(SessionAdmission, AnIncompleteConfigurationDropsEverything)
{
    REQUIRE_SODIUM();
    const KeyPair own = *identity::generate();
    seal::KeyRing ring;
    ring.current = seal::makeKey(seal::randomKey());
    // A callback that is present but returns null, as opposed to the empty function in the rows
    // with .peers = {}.
    const SessionAdmission::PeersInForce noTable = [] { return nullptr; };
    const SessionAdmission::Config configs[] = {
        {.pattern = Pattern::IK, .identity = &own, .peers = {}},           // no peers table
        {.pattern = Pattern::IKpsk2, .identity = &own, .peers = noTable}, // no key
        {.pattern = Pattern::IK, .peers = noTable},                       // no identity
        {.pattern = Pattern::NNpsk0, .identity = &own, .peers = {}},      // no key
    };
    for (const auto &config : configs) {
        // Built directly and not through Listener, whose constructor expects a SessionAdmission
        // that is ready.
        SessionAdmission a(config);
        EXPECT_FALSE(a.ready());
        const Bytes junk(172, 0);
        // decide() may be called on an instance that is not ready, and it must then drop instead
        // of using the parts it was not given.
        EXPECT_EQ(a.decide(junk, platform::Received{}, kPort, kTakesAll).kind, Kind::Drop);
    }
}

} // namespace
