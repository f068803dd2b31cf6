// SPDX-License-Identifier: MIT
// Cookies: a Maker and a Checker that share M, with the clock in the test's hands, under
// altered, truncated, misdirected and played-back messages and replies; and the bytes on the
// wire computed again with libsodium alone.
#include "vaduv/sealed/cookie.h"

#if VADUV_TEST_SODIUM
#include <sodium.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vaduv::cookie;
using Bytes = std::vector<std::uint8_t>;
using MaterialBytes = std::array<std::uint8_t, kMaterialSize>;

constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kStart = 1000 * kSec;

MaterialBytes material(std::uint8_t seed)
{
    MaterialBytes m;
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = std::uint8_t(seed * 31 + i);
    return m;
}

// A sender's address as the listener gives it: ::ffff:192.0.2.host, then the port big-endian.
Bytes source(std::uint8_t host, std::uint16_t port)
{
    Bytes b(16, 0);
    b[10] = b[11] = 0xFF;
    b[12] = 192, b[13] = 0, b[14] = 2, b[15] = host;
    b.push_back(std::uint8_t(port >> 8));
    b.push_back(std::uint8_t(port));
    return b;
}

// A first message's size in WireGuard (its MACs included); the bytes before the MACs vary.
Bytes firstMessage(std::uint8_t seed)
{
    Bytes b(148, 0);
    for (std::size_t i = 0; i < b.size() - kMacsSize; ++i)
        b[i] = std::uint8_t(seed + i * 7);
    return b;
}

bool isZero(std::span<const std::uint8_t> b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

std::span<const std::uint8_t> mac2Field(const Bytes &message)
{
    return std::span(message).last(kMacSize);
}

class Cookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "built without libsodium";
    }

    // The maker stamps message, the checker answers it from `from`, the maker takes the cookie.
    void takeCookie(const Bytes &from, std::int64_t now)
    {
        ASSERT_TRUE(maker.stamp(message, now));
        const auto r = checker.reply(message, from, now);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(maker.consume(*r, now));
    }

    // The message stamped at now, as a copy.
    Bytes stamped(std::int64_t now)
    {
        EXPECT_TRUE(maker.stamp(message, now));
        return message;
    }

    const MaterialBytes m = material(1);
    Checker checker{m};
    Maker maker{m};
    Bytes message = firstMessage(1);
    const Bytes here = source(7, 4000);
};

TEST_F(Cookies, WithoutACookieAMessageCarriesMac1AndZeroMac2)
{
    const Bytes sent = stamped(kStart);
    EXPECT_TRUE(checker.checkMac1(sent));
    EXPECT_TRUE(isZero(mac2Field(sent)));
    EXPECT_FALSE(checker.checkMac2(sent, here, kStart));
    EXPECT_FALSE(maker.holdsCookie(kStart));
}

TEST_F(Cookies, WithACookieMac2PassesFromTheAddressAndPortItWasGivenTo)
{
    takeCookie(here, kStart);
    const Bytes sent = stamped(kStart + kSec);
    EXPECT_TRUE(checker.checkMac1(sent));
    EXPECT_TRUE(checker.checkMac2(sent, here, kStart + kSec));
    const struct {
        const char *name;
        Bytes from;
    } elsewhere[] = {
        {"another host", source(8, 4000)},
        {"another port", source(7, 4001)},
        {"the port's bytes swapped", source(7, 0xA00F)},
        {"the address alone", Bytes(here.begin(), here.begin() + 16)},
        {"nothing", {}},
    };
    for (const auto &e : elsewhere)
        EXPECT_FALSE(checker.checkMac2(sent, e.from, kStart + kSec)) << e.name;
}

// Each bit of a message with both MACs: a bit before mac2 fails both checks (mac2 covers mac1),
// one in mac2 fails mac2 alone; and a listener answers no message whose mac1 fails.
TEST_F(Cookies, EveryFlippedBitFailsACheck)
{
    takeCookie(here, kStart);
    const Bytes sent = stamped(kStart);
    ASSERT_TRUE(checker.checkMac1(sent) && checker.checkMac2(sent, here, kStart));
    for (std::size_t bit = 0; bit < sent.size() * 8; ++bit) {
        Bytes altered = sent;
        altered[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        const bool inMac2 = bit / 8 >= sent.size() - kMacSize;
        EXPECT_EQ(checker.checkMac1(altered), inMac2) << "bit " << bit;
        EXPECT_FALSE(checker.checkMac2(altered, here, kStart)) << "bit " << bit;
        if (!inMac2) {
            EXPECT_FALSE(checker.reply(altered, here, kStart).has_value()) << "bit " << bit;
        }
    }
}

TEST_F(Cookies, TruncatedOrLengthenedMessagesFailAndShortOnesAreNotStamped)
{
    takeCookie(here, kStart);
    const Bytes sent = stamped(kStart);
    const struct {
        const char *name;
        Bytes message;
    } cases[] = {
        {"its last byte cut", Bytes(sent.begin(), sent.end() - 1)},
        {"its first byte cut", Bytes(sent.begin() + 1, sent.end())},
        {"a byte added", [&] { Bytes b = sent; b.push_back(0); return b; }()},
        {"the MACs alone", Bytes(sent.end() - kMacsSize, sent.end())},
        {"one byte short of the MACs", Bytes(sent.end() - kMacsSize + 1, sent.end())},
        {"empty", {}},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(checker.checkMac1(c.message)) << c.name;
        EXPECT_FALSE(checker.checkMac2(c.message, here, kStart)) << c.name;
        EXPECT_FALSE(checker.reply(c.message, here, kStart).has_value()) << c.name;
    }
    for (std::size_t size = 0; size < kMacsSize; ++size) {
        Bytes tooShort(size, 0xAB);
        EXPECT_FALSE(maker.stamp(tooShort, kStart)) << size;
        EXPECT_EQ(tooShort, Bytes(size, 0xAB)) << "left as it was";
    }
    // A message of the MACs alone is stamped and checked like any other.
    Bytes bare(kMacsSize, 0);
    ASSERT_TRUE(maker.stamp(bare, kStart));
    EXPECT_TRUE(checker.checkMac1(bare) && checker.checkMac2(bare, here, kStart));
}

TEST_F(Cookies, Mac1UnderAnotherMaterialFails)
{
    Maker stranger(material(2));
    Bytes theirs = firstMessage(1);
    ASSERT_TRUE(stranger.stamp(theirs, kStart));
    EXPECT_FALSE(checker.checkMac1(theirs));
    EXPECT_FALSE(checker.reply(theirs, here, kStart).has_value());
    EXPECT_TRUE(Checker(material(2)).checkMac1(theirs));
}

// R is drawn at the listener's first use and lives 120 s: a cookie taken late in its life is
// refused once R changes, though the sender still holds it; a new reply mends that.
TEST_F(Cookies, Mac2FailsOnceTheListenersSecretChanges)
{
    const std::int64_t drawn = kStart;
    EXPECT_FALSE(checker.checkMac2(stamped(drawn), here, drawn));
    takeCookie(here, drawn + 100 * kSec);
    const std::int64_t last = drawn + kSecretLifetimeUs - 1;
    EXPECT_TRUE(checker.checkMac2(stamped(last), here, last));
    const Bytes after = stamped(drawn + kSecretLifetimeUs);
    ASSERT_TRUE(maker.holdsCookie(drawn + kSecretLifetimeUs));
    EXPECT_FALSE(isZero(mac2Field(after)));
    EXPECT_FALSE(checker.checkMac2(after, here, drawn + kSecretLifetimeUs));
    takeCookie(here, drawn + kSecretLifetimeUs);
    EXPECT_TRUE(checker.checkMac2(stamped(drawn + kSecretLifetimeUs), here, drawn + kSecretLifetimeUs));
    // A listener clock that stepped back draws R anew rather than trust it longer.
    EXPECT_FALSE(checker.checkMac2(stamped(drawn + kSecretLifetimeUs), here, drawn));
}

TEST_F(Cookies, TheSenderDropsItsCookieOnTime)
{
    takeCookie(here, kStart);
    const std::int64_t last = kStart + kCookieLifetimeUs - 1;
    EXPECT_TRUE(maker.holdsCookie(last));
    EXPECT_TRUE(checker.checkMac2(stamped(last), here, last)) << "R drawn at kStart is still current";
    EXPECT_FALSE(maker.holdsCookie(kStart + kCookieLifetimeUs));
    EXPECT_TRUE(isZero(mac2Field(stamped(kStart + kCookieLifetimeUs))));
    EXPECT_FALSE(maker.holdsCookie(kStart - 1)) << "a clock that stepped back trusts no cookie";
    EXPECT_LT(kCookieLifetimeUs, kSecretLifetimeUs);
}

#if VADUV_TEST_SODIUM
// BLAKE2b-256(label || M), computed apart from the code under test.
std::array<std::uint8_t, 32> keyByHand(const char *label, const MaterialBytes &m)
{
    Bytes input(label, label + 8);
    input.insert(input.end(), m.begin(), m.end());
    std::array<std::uint8_t, 32> key;
    crypto_generichash(key.data(), key.size(), input.data(), input.size(), nullptr, 0);
    return key;
}

std::array<std::uint8_t, kMacSize> macByHand(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in)
{
    std::array<std::uint8_t, kMacSize> out;
    crypto_generichash(out.data(), out.size(), in.data(), in.size(), key.data(), key.size());
    return out;
}

Reply replyByHand(const std::array<std::uint8_t, 32> &cookieKey, std::span<const std::uint8_t> cookie,
                  std::span<const std::uint8_t> mac1)
{
    Reply r;
    randombytes_buf(r.data(), kNonceSize);
    crypto_aead_xchacha20poly1305_ietf_encrypt(r.data() + kNonceSize, nullptr, cookie.data(), cookie.size(),
                                               mac1.data(), mac1.size(), nullptr, r.data(), cookieKey.data());
    return r;
}

TEST_F(Cookies, TheBytesOnTheWireAreAsStated)
{
    const auto mac1Key = keyByHand("mac1----", m), cookieKey = keyByHand("cookie--", m);
    const Bytes first = stamped(kStart);
    const auto mac1 = std::span(first).subspan(first.size() - kMacsSize, kMacSize);
    const auto expected = macByHand(mac1Key, std::span(first).first(first.size() - kMacsSize));
    EXPECT_TRUE(std::equal(mac1.begin(), mac1.end(), expected.begin()));

    // Two replies to one message: random nonces, one cookie, opened with the message's mac1.
    std::array<std::array<std::uint8_t, kMacSize>, 2> cookies;
    std::array<Reply, 2> replies;
    for (std::size_t i = 0; i < 2; ++i) {
        replies[i] = *checker.reply(first, here, kStart);
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                      cookies[i].data(), nullptr, nullptr, replies[i].data() + kNonceSize,
                      kReplySize - kNonceSize, mac1.data(), mac1.size(), replies[i].data(), cookieKey.data()),
                  0);
    }
    EXPECT_NE(Bytes(replies[0].begin(), replies[0].begin() + kNonceSize),
              Bytes(replies[1].begin(), replies[1].begin() + kNonceSize));
    EXPECT_EQ(cookies[0], cookies[1]);

    ASSERT_TRUE(maker.consume(replies[1], kStart));
    const Bytes second = stamped(kStart);
    const auto mac2 = macByHand(cookies[0], std::span(second).first(second.size() - kMacSize));
    EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), mac2Field(second).begin()));
}
#endif

// A sender that holds a cookie has stamped a new message and awaits its reply: nothing but
// that reply changes what it stamps, and that reply still works after all the others.
class RefusedReplies : public Cookies {
protected:
    void SetUp() override
    {
        Cookies::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(maker.stamp(message, kStart));
        oldReply = *checker.reply(message, here, kStart);
        ASSERT_TRUE(maker.consume(oldReply, kStart));
        message = firstMessage(2);
        sent = stamped(now);
        genuine = *checker.reply(sent, here, now);
    }

    void expectUnchanged(const std::string &what)
    {
        Bytes again = firstMessage(2);
        ASSERT_TRUE(maker.stamp(again, now));
        EXPECT_EQ(again, sent) << what;
    }

    const std::int64_t now = kStart + 10 * kSec;
    Reply oldReply{}, genuine{};
    Bytes sent;
};

TEST_F(RefusedReplies, LeaveTheSenderAsItWas)
{
    Bytes toAnother = firstMessage(3);
    Maker(m).stamp(toAnother, now);
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"all zeros", Bytes(kReplySize, 0)},
        {"truncated", Bytes(genuine.begin(), genuine.end() - 1)},
        {"one byte too long", [&] { Bytes b(genuine.begin(), genuine.end()); b.push_back(0); return b; }()},
        {"a reply to the message before", Bytes(oldReply.begin(), oldReply.end())},
        {"a reply to another sender's message", [&] {
             const Reply r = *checker.reply(toAnother, here, now);
             return Bytes(r.begin(), r.end());
         }()},
    };
#if VADUV_TEST_SODIUM
    {
        // The right associated data and a cookie, sealed under another M's cookie key.
        const auto mac1 = std::span(sent).subspan(sent.size() - kMacsSize, kMacSize);
        const Reply r = replyByHand(keyByHand("cookie--", material(2)), Bytes(kMacSize, 0x5A), mac1);
        cases.emplace_back("under another M", Bytes(r.begin(), r.end()));
    }
#endif
    for (std::size_t bit = 0; bit < kReplySize * 8; ++bit) {
        Bytes b(genuine.begin(), genuine.end());
        b[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        cases.emplace_back("bit " + std::to_string(bit) + " flipped", b);
    }
    for (const auto &[name, reply] : cases) {
        EXPECT_FALSE(maker.consume(reply, now)) << name;
        expectUnchanged(name);
    }
    EXPECT_TRUE(maker.consume(genuine, now));
}

TEST_F(RefusedReplies, AReplyIsTakenOnce)
{
    ASSERT_TRUE(maker.consume(genuine, now));
    EXPECT_FALSE(maker.consume(genuine, now + 10 * kSec)) << "played back";
    EXPECT_FALSE(maker.holdsCookie(now + kCookieLifetimeUs)) << "the copy made its cookie no younger";
}

TEST_F(Cookies, ASenderThatSentNothingTakesNoReply)
{
    Maker other(m);
    Bytes theirs = firstMessage(4);
    ASSERT_TRUE(other.stamp(theirs, kStart));
    const Reply r = *checker.reply(theirs, here, kStart);
    EXPECT_FALSE(maker.consume(r, kStart));
    EXPECT_FALSE(maker.holdsCookie(kStart));
}

} // namespace
