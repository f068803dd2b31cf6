// SPDX-License-Identifier: MIT
// A sender's side of the sealed exchange on its own, with the clocks in the test's hands: the
// token cache's estimate, and what each answer makes of a request (the restart rule above all).
#include "vaduv/sealed/link.h"
#include "vaduv/sealed/request.h"
#include "vaduv/sealed/tokens.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace vaduv;
using sealed::SealedRequest;
using sealed::TokenCache;
using Outcome = SealedRequest::Outcome;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kMs = 1'000;
constexpr std::int64_t kSec = 1'000'000;

platform::Address address(std::uint16_t port) { return *platform::parseNumeric("::1", port); }

TEST(TokenCache, EstimatesTheListenersClockFromItsNewestAnswer)
{
    TokenCache cache;
    const auto a = sealed::bindingOf(address(9000)), b = sealed::bindingOf(address(9001));
    EXPECT_FALSE(cache.estimate(a, 100 * kSec));
    cache.learn(a, 7, 5 * kSec, 100 * kSec); // the listener's clock read 5 s when we got it
    const auto t = cache.estimate(a, 101 * kSec);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->instance, 7u);
    EXPECT_EQ(t->stamp, 6 * kSec);
    EXPECT_FALSE(cache.estimate(b, 101 * kSec)) << "per destination";
    cache.learn(a, 7, 4 * kSec, 99 * kSec); // an older answer, arriving late
    EXPECT_EQ(cache.estimate(a, 101 * kSec)->stamp, 6 * kSec) << "changes nothing";
    cache.learn(a, 8, 1 * kSec, 102 * kSec); // a new instance
    EXPECT_EQ(cache.estimate(a, 103 * kSec)->instance, 8u);
    EXPECT_EQ(cache.estimate(a, 103 * kSec)->stamp, 2 * kSec);
    EXPECT_TRUE(cache.estimate(a, 102 * kSec + TokenCache::kMaxAgeUs));
    EXPECT_FALSE(cache.estimate(a, 102 * kSec + TokenCache::kMaxAgeUs + 1)) << "too old to trust";
}

TEST(TokenCache, StaysBounded)
{
    TokenCache cache;
    for (std::uint16_t p = 0; p < TokenCache::kCapacity + 10; ++p)
        cache.learn(sealed::bindingOf(address(p)), 1, 0, 100 * kSec + p);
    EXPECT_EQ(cache.size(), TokenCache::kCapacity);
    EXPECT_FALSE(cache.estimate(sealed::bindingOf(address(0)), 101 * kSec)) << "the oldest went";
    EXPECT_TRUE(cache.estimate(sealed::bindingOf(address(TokenCache::kCapacity + 9)), 101 * kSec));
}

// One request to ::1:9000, first sent at kFirst (our clock), and a listener's answers to it.
class Request : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!seal::available())
            GTEST_SKIP() << "built without libsodium";
        ring.current = seal::makeKey(seal::randomKey());
        keys = std::make_unique<sealed::RingKeys>(ring);
        got.from = address(9000);
    }

    // Starts the request (tokens as the cache holds them) and sends its first copy.
    SealedRequest &begin()
    {
        request = std::make_unique<SealedRequest>(*keys, *cache, address(9000), kFirst);
        Bytes out(200);
        EXPECT_NE(request->sealCopy(plain(proto::Type::Start), out, kFirst), 0u);
        return *request;
    }
    static Bytes plain(proto::Type type, std::uint32_t sequence = 5)
    {
        proto::Message m;
        m.header = {type, 0xABCD, sequence};
        Bytes out(proto::kMaxDatagram);
        out.resize(proto::encode(m, out));
        return out;
    }
    // The listener's answer of type, from instance with its clock at listenerUs.
    Bytes answer(proto::Type type, std::uint64_t instance, std::int64_t listenerUs,
                 std::uint32_t sequence = 5)
    {
        Bytes out(200);
        out.resize(seal::seal(ring.current, {}, {instance, listenerUs}, plain(type, sequence), out));
        return out;
    }
    SealedRequest::Result take(const Bytes &datagram, std::int64_t nowUs)
    {
        Bytes buffer(proto::kMaxDatagram);
        return request->take(got, datagram, header, buffer, nowUs);
    }

    static constexpr std::int64_t kFirst = 1000 * kSec;
    seal::KeyRing ring;
    std::unique_ptr<sealed::RingKeys> keys;
    std::unique_ptr<TokenCache> cache = std::make_unique<TokenCache>();
    std::unique_ptr<SealedRequest> request;
    platform::Received got;
    const proto::Header header{proto::Type::Start, 0xABCD, 5};
};

TEST_F(Request, WithoutATokenItAsksOnceThenCarriesTheEstimateOfItsFirstSend)
{
    SealedRequest &r = begin();
    EXPECT_EQ(r.instance(), 0u);
    EXPECT_EQ(take(answer(proto::Type::Ack, 42, 0), kFirst + kMs).outcome, Outcome::Ignored)
        << "no listener acknowledges a request without a token";
    // The listener's clock read 10 s when it answered; the answer came 2 ms after our send.
    EXPECT_EQ(take(answer(proto::Type::Instance, 42, 10 * kSec), kFirst + 2 * kMs).outcome,
              Outcome::SendAgain);
    EXPECT_EQ(r.instance(), 42u);
    EXPECT_EQ(r.stamp(), 10 * kSec - 2 * kMs) << "the estimate at the first send, never ahead";
    EXPECT_EQ(take(answer(proto::Type::Instance, 42, 10 * kSec), kFirst + 3 * kMs).outcome,
              Outcome::Ignored) << "a second copy's instance answer changes nothing";
    EXPECT_EQ(take(answer(proto::Type::Ack, 42, 10 * kSec + kMs), kFirst + 4 * kMs).outcome,
              Outcome::Answered);
    const auto t = cache->estimate(sealed::bindingOf(address(9000)), kFirst + 5 * kMs);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->stamp, 10 * kSec + 2 * kMs) << "the answer refreshed the token";
}

// The copies carried an earlier instance's token and a new instance answers: the request
// goes again only when the new one was bound before the first copy left.
TEST_F(Request, ANewInstanceIsTrustedOnlyWhenItWasBoundBeforeTheFirstCopy)
{
    struct Case {
        const char *name;
        std::int64_t listenerClock; // the new instance's clock in its answer
        std::int64_t arrives;       // when the answer arrives, after kFirst
        Outcome expected;
    };
    const Case cases[] = {
        {"bound a minute before", 60 * kSec, 5 * kMs, Outcome::SendAgain},
        {"bound 100 ms before", 105 * kMs, 5 * kMs, Outcome::SendAgain},
        {"bound after the first copy left", 3 * kMs, 5 * kMs, Outcome::Restarted},
        {"bound just as it left: cannot be told", 5 * kMs, 5 * kMs, Outcome::Restarted},
        {"bound an hour before (drift allowed for)", 3600 * kSec, 5 * kMs, Outcome::SendAgain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cache = std::make_unique<TokenCache>();
        cache->learn(sealed::bindingOf(address(9000)), 41, 50 * kSec, kFirst - 10 * kSec);
        SealedRequest &r = begin();
        ASSERT_EQ(r.instance(), 41u);
        EXPECT_EQ(take(answer(proto::Type::Instance, 77, c.listenerClock), kFirst + c.arrives).outcome,
                  c.expected);
        if (c.expected == Outcome::SendAgain) {
            EXPECT_EQ(r.instance(), 77u);
            EXPECT_EQ(r.stamp(), c.listenerClock - c.arrives);
        }
    }
}

TEST_F(Request, TakesOnlyItsOwnAnswer)
{
    cache->learn(sealed::bindingOf(address(9000)), 41, 50 * kSec, kFirst - kSec);
    begin();
    seal::KeyRing other;
    other.current = seal::makeKey(seal::randomKey());
    Bytes foreign(200);
    foreign.resize(seal::seal(other.current, {}, {41, 51 * kSec}, plain(proto::Type::Ack), foreign));
    Bytes bound(200);
    const auto binding = sealed::bindingOf(address(9000));
    bound.resize(seal::seal(ring.current, binding, {41, 51 * kSec}, plain(proto::Type::Ack), bound));
    struct Case {
        const char *name;
        Bytes datagram;
    };
    const Case cases[] = {
        {"another key", foreign},
        {"sealed like a request", bound},
        {"another instance's ack", answer(proto::Type::Ack, 40, 51 * kSec)},
        {"another request's ack", answer(proto::Type::Ack, 41, 51 * kSec, 6)},
        {"a pong", answer(proto::Type::Pong, 41, 51 * kSec)},
        {"a clock out of range", answer(proto::Type::Ack, 41, -1)},
        {"a clock centuries ahead", answer(proto::Type::Instance, 77, std::int64_t(1) << 60)},
        {"in clear", plain(proto::Type::Ack)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(c.datagram, kFirst + kMs).outcome, Outcome::Ignored) << c.name;
    got.from = address(9001);
    EXPECT_EQ(take(answer(proto::Type::Ack, 41, 51 * kSec), kFirst + kMs).outcome, Outcome::Ignored)
        << "from another port";
    got.from = address(9000);
    EXPECT_EQ(take(answer(proto::Type::Ack, 41, 51 * kSec), kFirst + kMs).outcome, Outcome::Answered);
}

} // namespace
