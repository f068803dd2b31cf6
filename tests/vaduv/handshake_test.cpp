// SPDX-License-Identifier: MIT
// Sessions set up by handshakes (vaduv/sealed/handshake.h) and their transport (session.h):
// a sender and a listener in the three modes, with the clock in the test's hands, under
// flipped, truncated, replayed, misdirected and foreign messages; the public-key work each
// refusal costs; threads sharing a session; and the worked example of docs/protocol.md.
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/secret_memory.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::sealed;
using namespace vaduv::sealed::handshake;
using vaduv::CounterWindow;
using vaduv::SeenSet;
using vaduv::identity::KeyPair;
using vaduv::noise::Pattern;
namespace noise = vaduv::noise;
namespace proto = vaduv::proto;
namespace platform = vaduv::platform;
namespace seal = vaduv::seal;
namespace cookie = vaduv::cookie;
namespace secret = vaduv::secret;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kStart = 1000 * kSec;
constexpr Pattern kPatterns[] = {Pattern::IK, Pattern::IKpsk2, Pattern::NNpsk0};

std::string nameOf(Pattern p) { return std::string(noise::protocolName(p)); }
bool hasStatics(Pattern p) { return p != Pattern::NNpsk0; }

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// The bytes seed, seed + 1, ... (a key nobody would choose, fixed for the worked example).
std::array<std::uint8_t, 32> counting(std::uint8_t seed)
{
    std::array<std::uint8_t, 32> b;
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = std::uint8_t(seed + i);
    return b;
}

noise::Key keyOf(std::uint8_t seed) { return noise::Key(counting(seed)); }
KeyPair pairOf(std::uint8_t seed) { return *vaduv::identity::fromPrivate(counting(seed)); }
seal::Key pskOf(std::uint8_t seed) { return seal::makeKey(counting(seed)); }

platform::Address address(std::uint8_t host, std::uint16_t port)
{
    return platform::fromV4({192, 0, 2, host}, port);
}

noise::Key dh(const noise::Key &privateKey, const noise::PublicKey &publicKey)
{
    noise::Key shared;
    EXPECT_EQ(::crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()), 0);
    return shared;
}

Bytes flipped(Bytes bytes, std::size_t bit)
{
    bytes[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    return bytes;
}

// Every shorter prefix of bytes, and bytes with one more at the end.
std::vector<Bytes> cutOrLonger(const Bytes &bytes)
{
    std::vector<Bytes> out;
    for (std::size_t size = 0; size < bytes.size(); ++size)
        out.emplace_back(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
    out.push_back(bytes);
    out.back().push_back(0);
    return out;
}

// The listener's peers table: the keys it lists, with DH(s, rs) cached when asked to.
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
    std::map<noise::PublicKey, std::optional<noise::Key>> listed;
};

// A sender and a listener of one mode that share what the mode needs: the listener's
// identity (IK), the deployment key (IKpsk2) or the pre-shared key (NNpsk0). The sender
// reaches the listener at `destination`; the listener sees it come from `source`.
class World {
public:
    explicit World(Pattern p, bool ssCached = false) : pattern(p), m_ssCached(ssCached)
    {
        fingerprintKey = secret::Bytes<32>(counting(0x99));
        peers.listed[sender.publicKey] = ssCached ? std::optional(dh(listener.privateKey, sender.publicKey))
                                                  : std::nullopt;
        const seal::Key *key = p == Pattern::IK ? nullptr : &psk;
        material = *mac1Material(p, &listener.publicKey, key);
        maker.emplace(material.b);
        checker.emplace(material.b);
        accepted = {Accepted{key, &*checker}};
    }
    World(const World &) = delete;

    InitiatorConfig initiatorConfig()
    {
        if (m_ssCached)
            m_ss = dh(sender.privateKey, listener.publicKey);
        return {.pattern = pattern,
                .identity = &sender,
                .responder = &listener.publicKey,
                .ss = m_ssCached ? &m_ss : nullptr,
                .psk = &psk,
                .destination = &destination,
                .maker = &*maker,
                .sender = senderId,
                .localIndex = nextInitiatorIndex++};
    }
    secret::Unique<Initiator> initiator() { return secret::makeUnique<Initiator>(initiatorConfig()); }

    // The initiation an attempt writes, which must succeed.
    Bytes initiation(Initiator &attempt)
    {
        Bytes out(kMaxInitiationSize + 10);
        out.resize(attempt.writeInitiation(out, now));
        EXPECT_EQ(out.size(), initiationSize(pattern));
        return out;
    }

    ResponderContext context()
    {
        return {.pattern = pattern,
                .identity = &listener,
                .accepted = accepted,
                .local = &local,
                .peers = &peers,
                .underLoad = underLoad,
                .seen = &seen,
                .fingerprintKey = &fingerprintKey,
                .instance = instance,
                .clockUs = now - kStart,
                .nowUs = now,
                .newIndex = [this] { return nextResponderIndex++; }};
    }

    // The listener's answer to an initiation from `from` (the sender's source by default);
    // answer holds what it sends back.
    Responded respond(std::span<const std::uint8_t> initiation, Bytes &answer,
                      std::optional<platform::Address> from = std::nullopt)
    {
        ResponderContext c = context();
        answer.assign(kResponseSize, 0);
        Responded r = vaduv::sealed::handshake::respond(initiation, from.value_or(source), c, answer);
        answer.resize(r.size);
        EXPECT_EQ(r.session != nullptr, r.reason.empty()) << r.reason;
        return r;
    }

    struct Sessions {
        std::shared_ptr<Session> initiator, responder;
        Responded responded;
        Established established;
        std::size_t initiationSize = 0, responseSize = 0;
    };
    // A whole handshake, which must succeed.
    Sessions handshake()
    {
        auto attempt = initiator();
        const Bytes first = initiation(*attempt);
        Bytes answer;
        Sessions s;
        s.responded = respond(first, answer);
        s.established = attempt->readResponse(answer, now);
        EXPECT_TRUE(s.established.reason.empty()) << s.established.reason;
        s.initiator = s.established.session;
        s.responder = s.responded.session;
        s.initiationSize = first.size();
        s.responseSize = answer.size();
        return s;
    }

    Pattern pattern;
    KeyPair sender = pairOf(0x10), listener = pairOf(0x40);
    seal::Key psk = pskOf(0xd0);
    Binding destination = bindingOf(address(1, 9000)); // where the sender sends
    Binding local = destination;                        // where the listener receives
    platform::Address source = address(7, 40000);
    std::uint64_t senderId = 0x53454e4445523031;
    std::uint64_t instance = 0x1122334455667788;
    std::uint32_t nextInitiatorIndex = 0x100, nextResponderIndex = 0x9000;
    std::int64_t now = kStart + 5 * kSec;
    bool underLoad = false;
    Material material; // M
    std::optional<cookie::Maker> maker;
    std::optional<cookie::Checker> checker;
    std::vector<Accepted> accepted;
    Peers peers;
    SeenSet seen{64, 10 * kSec};
    secret::Bytes<32> fingerprintKey;

private:
    bool m_ssCached;
    noise::Key m_ss;
};

Bytes encoded(const proto::Message &m)
{
    Bytes out(proto::kMaxDatagram);
    out.resize(proto::encode(m, out));
    return out;
}

proto::Message startRequest(std::uint64_t sender, std::uint32_t sequence)
{
    proto::Message m;
    m.header = {proto::Type::Start, sender, sequence};
    m.call = {7, 1, "r1", "200", "alice", "", "5551234", "5559876"};
    return m;
}

Bytes sealed(const Session &s, std::int64_t stamp, std::span<const std::uint8_t> plain)
{
    Bytes out(plain.size() + kTransportOverhead);
    out.resize(s.seal(stamp, plain, out));
    EXPECT_EQ(out.size(), plain.size() + kTransportOverhead);
    return out;
}

// The datagram a transport message carries, and its stamp; nullopt when it does not open.
struct Carried {
    std::int64_t stamp;
    Bytes plain;
};
std::optional<Carried> opened(const Session &s, std::span<const std::uint8_t> datagram, std::int64_t now = kStart)
{
    Bytes buffer(kMaxTransport);
    const auto o = s.open(datagram, buffer, now);
    if (!o)
        return std::nullopt;
    return Carried{o->stamp, Bytes(o->plain.begin(), o->plain.end())};
}

// ---- Handshakes

TEST(Handshake, EveryModeSetsUpASessionThatCarriesRequestsAndAnswers)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    for (const Pattern p : kPatterns) {
        for (const bool ssCached : {false, true}) {
            if (ssCached && !hasStatics(p))
                continue;
            SCOPED_TRACE(nameOf(p) + (ssCached ? ", ss cached" : ""));
            World w(p, ssCached);
            auto attempt = w.initiator();
            const Bytes first = w.initiation(*attempt);
            Bytes answer;
            const Responded r = w.respond(first, answer);
            ASSERT_TRUE(r.session) << r.reason;
            EXPECT_EQ(answer.size(), kResponseSize);
            EXPECT_LE(answer.size(), first.size()) << "an answer no larger than what it answers";
            EXPECT_EQ(r.sender, w.senderId);
            EXPECT_EQ(r.initiatorStatic, hasStatics(p) ? std::optional(w.sender.publicKey) : std::nullopt);
            // X25519 work: a fresh ephemeral key; es, ss, ee, se (ss from the cache or not).
            const unsigned dhs = hasStatics(p) ? (ssCached ? 3 : 4) : 1;
            EXPECT_EQ(r.x25519.base, 1u);
            EXPECT_EQ(r.x25519.dh, dhs);

            const Established e = attempt->readResponse(answer, w.now + 300);
            ASSERT_TRUE(e.session) << e.reason;
            EXPECT_EQ(attempt->x25519().dh, dhs);
            EXPECT_EQ(e.instance, w.instance);
            EXPECT_EQ(e.clockUs, 5 * kSec);
            EXPECT_EQ(e.session->lastOpenedUs(), w.now + 300) << "the response shows the instance alive";
            EXPECT_FALSE(r.session->confirmed()) << "until its first transport message";
            EXPECT_EQ(e.session->side(), Session::Side::Initiator);
            EXPECT_EQ(r.session->side(), Session::Side::Responder);
            EXPECT_EQ(e.session->localIndex(), r.session->remoteIndex());
            EXPECT_EQ(e.session->remoteIndex(), r.session->localIndex());
            EXPECT_EQ(e.session->localIndex(), attempt->localIndex());

            // A request one way, its answer the other.
            const Bytes request = encoded(startRequest(w.senderId, 41));
            const Bytes wireRequest = sealed(*e.session, 123456, request);
            EXPECT_EQ(Session::receiverIndex(wireRequest), r.session->localIndex());
            EXPECT_EQ(typeOf(wireRequest), Type::transport);
            const auto got = opened(*r.session, wireRequest, w.now + 1000);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->stamp, 123456);
            EXPECT_EQ(got->plain, request);
            EXPECT_TRUE(r.session->confirmed());
            proto::Message ack;
            ack.header = {proto::Type::Ack, w.senderId, 41};
            const Bytes wireAnswer = sealed(*r.session, -5, encoded(ack));
            EXPECT_LE(wireAnswer.size(), wireRequest.size());
            const auto back = opened(*e.session, wireAnswer);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->stamp, -5);
            EXPECT_EQ(back->plain, encoded(ack));
        }
    }
}

// An attempt writes once and is completed once; a response to another attempt, or a second
// one, leaves it as it is. A config missing what its pattern needs writes nothing.
TEST(Handshake, AnAttemptIsWrittenOnceAndCompletedOnce)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    World w(Pattern::IKpsk2);
    auto attempt = w.initiator();
    Bytes answer;
    EXPECT_FALSE(attempt->readResponse(Bytes(kResponseSize), w.now).session) << "nothing sent yet";
    const Bytes first = w.initiation(*attempt);
    Bytes again(kMaxInitiationSize);
    EXPECT_EQ(attempt->writeInitiation(again, w.now), 0u) << "a retransmission is a new attempt";
    ASSERT_TRUE(w.respond(first, answer).session);

    auto other = w.initiator();
    w.initiation(*other);
    EXPECT_EQ(answeredIndex(answer), attempt->localIndex());
    EXPECT_FALSE(other->readResponse(answer, w.now).session) << "answers another attempt";
    EXPECT_TRUE(attempt->readResponse(answer, w.now).session);
    EXPECT_FALSE(attempt->readResponse(answer, w.now).session) << "completed already";

    struct Missing {
        const char *what;
        void (*strip)(InitiatorConfig &);
        Pattern pattern;
    };
    const Missing cases[] = {
        {"identity", [](InitiatorConfig &c) { c.identity = nullptr; }, Pattern::IK},
        {"responder", [](InitiatorConfig &c) { c.responder = nullptr; }, Pattern::IKpsk2},
        {"psk", [](InitiatorConfig &c) { c.psk = nullptr; }, Pattern::IKpsk2},
        {"psk", [](InitiatorConfig &c) { c.psk = nullptr; }, Pattern::NNpsk0},
        {"destination", [](InitiatorConfig &c) { c.destination = nullptr; }, Pattern::NNpsk0},
        {"maker", [](InitiatorConfig &c) { c.maker = nullptr; }, Pattern::IK},
    };
    for (const Missing &m : cases) {
        World v(m.pattern);
        InitiatorConfig c = v.initiatorConfig();
        m.strip(c);
        Initiator incomplete(c);
        Bytes out(kMaxInitiationSize);
        EXPECT_EQ(incomplete.writeInitiation(out, v.now), 0u) << nameOf(m.pattern) << " without " << m.what;
    }
    Bytes tooSmall(initiationSize(Pattern::IKpsk2) - 1);
    EXPECT_EQ(w.initiator()->writeInitiation(tooSmall, w.now), 0u);
}

// Every bit of every message flipped (and the answers cut short or made longer): each is
// dropped, and the genuine message after them is still taken (no forged copy used up what it
// needed). An initiation's flips are also sent
// with mac1 made anew, as anyone who knows M (in IK, the listener's public key) can: the
// Noise read refuses them, and their ephemeral key, the genuine one's, is not taken as seen.
// Without load mac2 is not looked at, so its bits are flipped under load, where a changed
// mac2 earns a cookie reply, no session.
TEST(Handshake, EveryFlippedBitOfEveryMessageIsDropped)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    for (const Pattern p : kPatterns) {
        SCOPED_TRACE(nameOf(p));
        World w(p);
        auto attempt = w.initiator();
        const Bytes first = w.initiation(*attempt);
        cookie::Maker forger(w.material.b);
        Bytes answer;
        for (std::size_t bit = 0; bit < 8 * (first.size() - cookie::kMacSize); ++bit) {
            Bytes forged = flipped(first, bit);
            const Responded r = w.respond(forged, answer);
            EXPECT_FALSE(r.session) << "initiation bit " << bit;
            EXPECT_EQ(r.size, 0u) << "initiation bit " << bit;
            if (bit >= 8 * (first.size() - cookie::kMacsSize))
                continue; // in mac1 itself
            ASSERT_TRUE(forger.stamp(forged, w.now));
            const Responded remade = w.respond(forged, answer);
            EXPECT_FALSE(remade.session) << "initiation bit " << bit << ", mac1 made anew";
            EXPECT_EQ(remade.size, 0u) << "initiation bit " << bit << ", mac1 made anew";
        }
        const Responded genuine = w.respond(first, answer);
        ASSERT_TRUE(genuine.session) << genuine.reason;
        const Bytes response = answer;
        for (std::size_t bit = 0; bit < 8 * response.size(); ++bit)
            EXPECT_FALSE(attempt->readResponse(flipped(response, bit), w.now).session) << "response bit " << bit;
        for (const Bytes &other : cutOrLonger(response))
            EXPECT_FALSE(attempt->readResponse(other, w.now).session) << "response of " << other.size() << " bytes";
        const Established e = attempt->readResponse(response, w.now);
        ASSERT_TRUE(e.session) << e.reason;

        const Bytes wire = sealed(*e.session, 1, encoded(startRequest(w.senderId, 1)));
        for (std::size_t bit = 0; bit < 8 * wire.size(); ++bit)
            EXPECT_FALSE(opened(*genuine.session, flipped(wire, bit))) << "transport bit " << bit;
        EXPECT_TRUE(opened(*genuine.session, wire));

        // Under load: the cookie reply, then an initiation with mac2.
        w.underLoad = true;
        auto loaded = w.initiator();
        const Bytes withoutCookie = w.initiation(*loaded);
        ASSERT_EQ(w.respond(withoutCookie, answer).size, kCookieReplySize);
        const Bytes reply = answer;
        for (std::size_t bit = 0; bit < 8 * reply.size(); ++bit)
            EXPECT_FALSE(loaded->takeCookieReply(flipped(reply, bit), w.now).empty()) << "cookie reply bit " << bit;
        for (const Bytes &other : cutOrLonger(reply))
            EXPECT_FALSE(loaded->takeCookieReply(other, w.now).empty()) << "cookie reply of " << other.size() << " bytes";
        ASSERT_EQ(loaded->takeCookieReply(reply, w.now), "");
        auto withCookie = w.initiator();
        const Bytes second = w.initiation(*withCookie);
        for (std::size_t bit = 0; bit < 8 * second.size(); ++bit) {
            const Responded r = w.respond(flipped(second, bit), answer);
            EXPECT_FALSE(r.session) << "initiation under load, bit " << bit;
            if (bit >= 8 * (second.size() - cookie::kMacSize)) {
                EXPECT_EQ(r.size, kCookieReplySize) << "mac2 bit " << bit;
            }
        }
        EXPECT_TRUE(w.respond(second, answer).session);
    }
}

// NNpsk0 binds the destination the sender addressed, so an initiation that reaches another
// holder of the key does not complete; identities bind the listener itself, so one that
// reaches it through a port forward (another address than the sender used) does.
TEST(Handshake, OnlyWithoutIdentitiesDoesTheDestinationBind)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    struct Case {
        Pattern pattern;
        platform::Address listenerSees;
        bool completes;
    };
    const Case cases[] = {
        {Pattern::NNpsk0, address(1, 9000), true},
        {Pattern::NNpsk0, address(2, 9000), false},
        {Pattern::NNpsk0, address(1, 9001), false},
        {Pattern::IK, address(2, 9001), true},
        {Pattern::IKpsk2, address(2, 9001), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nameOf(c.pattern) + " reaching " + platform::toText(c.listenerSees));
        World w(c.pattern);
        w.local = bindingOf(c.listenerSees);
        auto attempt = w.initiator();
        Bytes answer;
        const Responded r = w.respond(w.initiation(*attempt), answer);
        EXPECT_EQ(r.session != nullptr, c.completes) << r.reason;
        if (c.completes) {
            EXPECT_TRUE(attempt->readResponse(answer, w.now).session);
        } else {
            EXPECT_EQ(answer.size(), 0u);
            EXPECT_EQ(r.x25519.total(), 0u) << "NNpsk0's first message needs no DH to be refused";
        }
    }
}

// What each refusal costs the listener in X25519 operations: nothing at all for anything a
// stranger to M can send (wrong mac1, malformed, foreign key id) and for a replay; one DH for
// a stranger that knows M (the listener's public key) but is not in the peers table.
TEST(Handshake, PublicKeyWorkOnlyForWhoKnowsTheListener)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    enum class Fault { stranger, otherM, otherKeyId, truncated, longer, otherPattern, reservedSet, replayed };
    struct Case {
        Pattern pattern;
        Fault fault;
        unsigned dh;
    };
    const Case cases[] = {
        {Pattern::IK, Fault::stranger, 1},        {Pattern::IKpsk2, Fault::stranger, 1},
        {Pattern::IK, Fault::otherM, 0},          {Pattern::IKpsk2, Fault::otherM, 0},
        {Pattern::NNpsk0, Fault::otherM, 0},      {Pattern::IKpsk2, Fault::otherKeyId, 0},
        {Pattern::NNpsk0, Fault::otherKeyId, 0},  {Pattern::IK, Fault::truncated, 0},
        {Pattern::NNpsk0, Fault::longer, 0},      {Pattern::IKpsk2, Fault::otherPattern, 0},
        {Pattern::IKpsk2, Fault::reservedSet, 0}, {Pattern::IK, Fault::replayed, 0},
        {Pattern::IKpsk2, Fault::replayed, 0},    {Pattern::NNpsk0, Fault::replayed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nameOf(c.pattern) + ", fault " + std::to_string(int(c.fault)));
        World w(c.pattern);
        InitiatorConfig config = w.initiatorConfig();
        const KeyPair stranger = pairOf(0x77), otherListener = pairOf(0x55);
        const seal::Key otherPsk = pskOf(0x33);
        std::optional<cookie::Maker> otherMaker;
        switch (c.fault) {
        case Fault::stranger: config.identity = &stranger; break;
        case Fault::otherM: {
            // A sender that knows another listener's key, or another deployment key.
            const bool ik = c.pattern == Pattern::IK;
            otherMaker.emplace(mac1Material(c.pattern, ik ? &otherListener.publicKey : &w.listener.publicKey,
                                            ik ? nullptr : &otherPsk)->b);
            config.maker = &*otherMaker;
            break;
        }
        case Fault::otherKeyId:
            ASSERT_NE(otherPsk.id, w.psk.id);
            config.psk = &otherPsk;
            break;
        default: break;
        }
        Initiator attempt(config);
        Bytes first(kMaxInitiationSize);
        first.resize(attempt.writeInitiation(first, w.now));
        ASSERT_FALSE(first.empty());
        Bytes answer;
        switch (c.fault) {
        case Fault::truncated: first.pop_back(); break;
        case Fault::longer: first.push_back(0); break;
        case Fault::otherPattern: first[4] = 1; break; // IK's, at IKpsk2's size
        case Fault::reservedSet: first[7] = 1; break;
        case Fault::replayed: ASSERT_TRUE(w.respond(first, answer).session); break;
        default: break;
        }
        const Responded r = w.respond(first, answer);
        EXPECT_FALSE(r.session);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(r.x25519.dh, c.dh) << r.reason;
        EXPECT_EQ(r.x25519.base, 0u) << r.reason;
        if (c.fault == Fault::stranger) {
            EXPECT_EQ(r.reason, "static key not in the peers table");
        }
    }
}

// Under load an initiation without a valid mac2 gets a cookie reply (no larger than it, no
// public-key work), which only the attempt it answers takes; the next attempt carries mac2
// and is answered. A cookie is good for its source address alone.
TEST(Handshake, UnderLoadACookieReplyComesBeforeAnyPublicKeyWork)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    for (const Pattern p : kPatterns) {
        SCOPED_TRACE(nameOf(p));
        World w(p);
        w.underLoad = true;
        auto first = w.initiator(), bystander = w.initiator();
        const Bytes initiation = w.initiation(*first);
        Bytes answer;
        const Responded r = w.respond(initiation, answer);
        EXPECT_FALSE(r.session);
        ASSERT_EQ(answer.size(), kCookieReplySize) << r.reason;
        EXPECT_LE(answer.size(), initiation.size());
        EXPECT_EQ(r.x25519.total(), 0u);
        EXPECT_EQ(typeOf(answer), Type::cookieReply);
        EXPECT_EQ(answeredIndex(answer), first->localIndex());
        EXPECT_FALSE(first->readResponse(answer, w.now).session);
        EXPECT_FALSE(bystander->takeCookieReply(answer, w.now).empty()) << "another attempt's";
        EXPECT_FALSE(w.maker->holdsCookie(w.now));
        EXPECT_EQ(first->takeCookieReply(answer, w.now), "");
        EXPECT_TRUE(w.maker->holdsCookie(w.now));

        auto next = w.initiator();
        const Bytes withMac2 = w.initiation(*next);
        EXPECT_EQ(w.respond(withMac2, answer, address(8, 40000)).size, kCookieReplySize)
            << "the cookie was given to another address";
        const Responded done = w.respond(withMac2, answer);
        ASSERT_TRUE(done.session) << done.reason;
        EXPECT_TRUE(next->readResponse(answer, w.now).session);
    }
}

// An initiation is answered at most once while the seen set holds it, and a full set answers
// nothing new until entries expire; neither costs public-key work beyond the first answer.
TEST(Handshake, AnInitiationIsAnsweredOnceAndAFullSeenSetAnswersNothingNew)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    World w(Pattern::IKpsk2);
    w.seen = SeenSet(2, 10 * kSec);
    std::vector<Bytes> initiations;
    for (int i = 0; i < 3; ++i) {
        auto attempt = w.initiator();
        initiations.push_back(w.initiation(*attempt));
    }
    Bytes answer;
    ASSERT_TRUE(w.respond(initiations[0], answer).session);
    const Responded again = w.respond(initiations[0], answer);
    EXPECT_FALSE(again.session);
    EXPECT_EQ(again.size, 0u);
    EXPECT_EQ(again.x25519.total(), 0u);
    ASSERT_TRUE(w.respond(initiations[1], answer).session);
    EXPECT_EQ(w.respond(initiations[2], answer).reason, "too many initiations lately: nothing new answered");
    EXPECT_EQ(answer.size(), 0u);
    w.now += 10 * kSec;
    EXPECT_TRUE(w.respond(initiations[2], answer).session) << "once the first entries expired";
}

// ---- Transport

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!noise::available())
            GTEST_SKIP() << "built without libsodium";
        sessions = world.handshake();
        ASSERT_TRUE(sessions.initiator && sessions.responder);
    }
    // The n-th request sealed (its counter is n when sealed in order).
    Bytes request(std::uint32_t n) { return sealed(*sessions.initiator, n, encoded(startRequest(1, n))); }

    World world{Pattern::IKpsk2};
    World::Sessions sessions;
};

TEST_F(Transport, CountersOpenOnceInAnyOrderWithinTheWindow)
{
    std::vector<Bytes> wire;
    for (std::uint32_t n = 0; n < 3000; ++n)
        wire.push_back(request(n));
    const Session &to = *sessions.responder;
    EXPECT_TRUE(opened(to, wire[100]));
    EXPECT_TRUE(opened(to, wire[7])) << "earlier, within the window";
    EXPECT_FALSE(opened(to, wire[7])) << "a repeated counter";
    EXPECT_FALSE(opened(to, wire[100]));
    EXPECT_TRUE(opened(to, wire[2500]));
    EXPECT_FALSE(opened(to, wire[2500 - CounterWindow::kWindow])) << "behind the window";
    EXPECT_TRUE(opened(to, wire[2501 - CounterWindow::kWindow]));

    // A forged datagram with a fresh counter does not use the counter up.
    Bytes forged = wire[2600];
    forged.back() ^= 1;
    EXPECT_FALSE(opened(to, forged));
    EXPECT_TRUE(opened(to, wire[2600]));
    EXPECT_EQ(to.lastOpenedUs(), kStart);
}

TEST_F(Transport, WhatIsNotThisSessionsOrDoesNotFitIsRefused)
{
    const Session &from = *sessions.initiator, &to = *sessions.responder;
    const Bytes wire = request(0);
    Bytes buffer(wire.size() - kTransportHeader - noise::kTagSize - 1);
    EXPECT_FALSE(to.open(wire, buffer, kStart)) << "a buffer a byte too small";
    for (std::size_t size = 0; size < wire.size(); ++size) {
        EXPECT_FALSE(opened(to, std::span(wire).first(size))) << size << " bytes";
    }
    EXPECT_TRUE(opened(to, wire)) << "refusals did not take the counter";
    EXPECT_FALSE(Session::receiverIndex(std::span(wire).first(kTransportHeader - 1)));

    // The largest datagram that fits 1232 bytes, and one byte more.
    const Bytes largest(kMaxTransport - kTransportOverhead, 0x5a), tooLarge(largest.size() + 1, 0x5a);
    Bytes out(kMaxTransport + 100);
    EXPECT_EQ(from.seal(0, tooLarge, out), 0u);
    EXPECT_EQ(from.seal(0, largest, std::span(out).first(kMaxTransport - 1)), 0u) << "out too small";
    const std::size_t size = from.seal(0, largest, out);
    ASSERT_EQ(size, kMaxTransport);
    const auto got = opened(to, std::span(out).first(size));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->plain, largest);
    EXPECT_EQ(Session::receiverIndex(std::span(out).first(size)), to.localIndex());
    Bytes oversized(out.begin(), out.begin() + std::ptrdiff_t(size));
    oversized.push_back(0);
    EXPECT_FALSE(opened(to, oversized));

    // Sealed in place: the datagram where its ciphertext goes, the header over its start.
    const Bytes plain = encoded(startRequest(1, 9));
    Bytes in(plain.size() + kTransportOverhead);
    std::copy(plain.begin(), plain.end(), in.begin() + 8);
    ASSERT_EQ(from.seal(3, std::span(in).subspan(8, plain.size()), in), in.size());
    const auto inPlace = opened(to, in);
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace->plain, plain);
}

// Threads of one process seal on one session at once: no counter is handed out twice, and
// every datagram opens exactly once, however many threads open the same copies at once.
TEST_F(Transport, ThreadsSharingASessionNeverRepeatACounter)
{
    constexpr int kThreads = 4, kEach = 400;
    std::vector<std::vector<Bytes>> wire(kThreads);
    {
        std::latch start(kThreads); // all at once, so that they do contend
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kEach; ++i)
                    wire[t].push_back(sealed(*sessions.initiator, t, encoded(startRequest(t, i))));
            });
        for (auto &t : threads)
            t.join();
    }
    std::set<std::uint64_t> counters;
    std::vector<Bytes> all;
    for (const auto &each : wire)
        for (const Bytes &w : each) {
            std::uint64_t c = 0;
            for (std::size_t i = 8; i < 16; ++i)
                c = (c << 8) | w[i];
            counters.insert(c);
            all.push_back(w);
        }
    EXPECT_EQ(counters.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(*counters.rbegin(), std::uint64_t(kThreads * kEach - 1));

    std::atomic<int> opens{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (const Bytes &w : all)
                if (opened(*sessions.responder, w))
                    opens.fetch_add(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(opens.load(), kThreads * kEach);
}

// ---- The worked example of docs/protocol.md

// Everything fixed: identities, deployment key, ephemeral keys, indices, sender id, instance,
// clock and stamps. The bytes were computed apart (Python: hashlib.blake2b, cryptography's
// X25519 and ChaCha20-Poly1305, Noise written out by hand) and match docs/protocol.md.
TEST(WorkedExample, IKpsk2HandshakeRequestAndAnswerByteForByte)
{
    if (!noise::available())
        GTEST_SKIP() << "built without libsodium";
    World w(Pattern::IKpsk2);
    w.nextInitiatorIndex = 0x01020304;
    w.nextResponderIndex = 0x0a0b0c0d;
    // Private keys: the sender's static 10 11 .. 2f, the listener's 40 41 .. 5f; the
    // deployment key d0 d1 .. ef; ephemeral keys 70 71 .. 8f (sender), a0 a1 .. bf (listener).
    EXPECT_EQ(toHex(w.sender.publicKey), "d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66");
    EXPECT_EQ(toHex(w.listener.publicKey), "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
    EXPECT_EQ(int(w.psk.id), 0xd6);
    EXPECT_EQ(toHex(mac1Material(Pattern::IKpsk2, &w.listener.publicKey, &w.psk)->b),
              "99e973d0a8fa8dde3956ffcf446d0b1d8997f5c17d04be0d5af3a5a7417e762e");

    auto attempt = w.initiator();
    attempt->fixEphemeral(keyOf(0x70));
    const Bytes initiation = w.initiation(*attempt);
    EXPECT_EQ(toHex(initiation),
              "56440401"                                                         // "VD" 4 1
              "02d60000"                                                         // IKpsk2, key id, 0
              "01020304"                                                         // initiator's index
              "23b7bb8c91ae008711fb12846780bcdf1e065f821bdfec49f57e7c7dcd4c4823" // e
              "a536b54afbd9b40684297410650d4e3e24233716a7420f2a16f39afaed1c2a76" // s, encrypted
              "1a78c40985cfe6e20b6c03e35f915eb4"                                 // its tag
              "39979108641e2e82aaf9785e03807188913d863d33e42922f113f9a275517b38" // payload, encrypted
              "c0f42f38e180520fcc44b33fad40e38f"                                 // its tag
              "663b713d4b95dbffab8051413c959c89"                                 // mac1
              "00000000000000000000000000000000");                               // mac2

    const noise::Key responderEphemeral = keyOf(0xa0);
    ResponderContext c = w.context();
    c.fixedEphemeral = &responderEphemeral;
    Bytes response(kResponseSize);
    const Responded r = respond(initiation, w.source, c, response);
    ASSERT_TRUE(r.session) << r.reason;
    EXPECT_EQ(r.sender, 0x53454e4445523031u);
    EXPECT_EQ(toHex(response),
              "56440402"                                                         // "VD" 4 2
              "0a0b0c0d"                                                         // responder's index
              "01020304"                                                         // initiator's index
              "605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23c" // e
              "702cda5beab0fdeaa4130778e4c9a911"                                 // payload, encrypted
              "0550b086e5868f60cbc717def00a5c8b");                               // its tag
    const Established e = attempt->readResponse(response, w.now);
    ASSERT_TRUE(e.session) << e.reason;
    EXPECT_EQ(e.instance, 0x1122334455667788u);
    EXPECT_EQ(e.clockUs, 5'000'000);

    const Bytes request = encoded(startRequest(w.senderId, 1));
    EXPECT_EQ(toHex(request), "5644010353454e44455230310000000100000007000000010002723100033230300005"
                              "616c6963650000000735353531323334000735353539383736");
    const Bytes wireRequest = sealed(*e.session, 5'000'250, request);
    EXPECT_EQ(toHex(wireRequest),
              "56440404"                         // "VD" 4 4
              "0a0b0c0d"                         // receiver's index: the listener's
              "0000000000000000"                 // counter
              "d2e24c2176c951ecabc900013f770307f6954c1e8a6948ef5fb8ffa43470d8c7" // stamp, request
              "60cae7a11259e2320976c1b883707608c3f31d7593c470e5691bc7f149aaf020" //   (68 bytes,
              "6d98ad6d"                                                         //   encrypted)
              "79603d895460f0c24f92b0e82a871dcb");                               // tag
    const auto got = opened(*r.session, wireRequest);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stamp, 5'000'250);
    EXPECT_EQ(got->plain, request);

    proto::Message ack;
    ack.header = {proto::Type::Ack, w.senderId, 1};
    const Bytes wireAnswer = sealed(*r.session, 5'000'400, encoded(ack));
    EXPECT_EQ(toHex(wireAnswer),
              "56440404"                                                         // "VD" 4 4
              "01020304"                                                         // receiver's index
              "0000000000000000"                                                 // counter
              "508e88980dc16e9219f385fc7d343f06622bb6ec12367967"                 // stamp, ack
              "c85b7f2af5ed7af24ceb9e56155f38c0");                               // tag
    const auto back = opened(*e.session, wireAnswer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stamp, 5'000'400);
}

} // namespace
