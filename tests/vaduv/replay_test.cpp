// SPDX-License-Identifier: MIT
// The replay guard on its own, with the clocks in the test's hands.
#include "vaduv/sealed/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vaduv::ReplayGuard;
using V = ReplayGuard::Verdict;

constexpr std::int64_t kStart = 1'800'000'000'000'000; // the listener binds here (µs)
constexpr std::int64_t kSec = 1'000'000;
constexpr std::int64_t kWindow = ReplayGuard::kWindowUs;
constexpr std::uint32_t kSeqWindow = ReplayGuard::kSequenceWindow;

// One request as the guard sees it: who, which, stamped when, arriving when (after kStart).
struct Step {
    std::uint64_t sender;
    std::uint32_t sequence;
    std::int64_t stamp;
    std::int64_t now;
    V expected;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"a new request, then its retransmission (sealed afresh) and a replay of the first copy",
     {{1, 5, 10, 10, V::New}, {1, 5, 210'000, 210'000, V::Retransmission},
      {1, 5, 10, 3 * kSec, V::Refused}}},
    {"a retransmission from a sender whose clock is 20 s behind",
     {{1, 5, -20 * kSec + 50 * kSec, 50 * kSec, V::New},
      {1, 5, -20 * kSec + 51 * kSec, 51 * kSec, V::Retransmission}}},
    {"stale: stamped longer ago than the window",
     {{1, 5, 100 * kSec - kWindow - 1, 100 * kSec, V::Refused},
      {1, 6, 100 * kSec - kWindow, 100 * kSec, V::New}}},
    {"from too far in the future", {{1, 5, 10 * kSec + kWindow + 1, 10 * kSec, V::Refused}}},
    {"stamped before the listener bound", {{1, 5, -1, 10, V::Refused}, {1, 6, 0, 10, V::New}}},
    {"out of order within the sequence window",
     {{1, 100, 10, 10, V::New}, {1, 90, 11, 11, V::New}, {1, 100 - kSeqWindow + 1, 12, 12, V::New},
      {1, 90, 13, 13, V::Retransmission}}},
    {"too far behind the newest sequence to tell",
     {{1, 100 + kSeqWindow, 10, 10, V::New}, {1, 100, 11, 11, V::Refused}}},
    {"the window slides: an old bit does not stand for a new sequence",
     {{1, 1, 10, 10, V::New}, {1, 1 + kSeqWindow, 11, 11, V::New},
      {1, 1 + 2 * kSeqWindow, 12, 12, V::New}, {1, 1 + kSeqWindow + 1, 13, 13, V::New}}},
    {"sequences wrap",
     {{1, 0xFFFFFFFE, 10, 10, V::New}, {1, 0, 11, 11, V::New}, {1, 0xFFFFFFFF, 12, 12, V::New},
      {1, 0xFFFFFFFE, 13, 13, V::Retransmission}, {1, 0, 14, 5 * kSec, V::Refused}}},
    {"senders are apart",
     {{1, 5, 10, 10, V::New}, {2, 5, 11, 11, V::New}, {0, 5, 12, 12, V::New}}},
};

class Guard : public ::testing::TestWithParam<Case> {};

TEST_P(Guard, Decides)
{
    ReplayGuard guard(kStart);
    int i = 0;
    for (const Step &s : GetParam().steps) {
        EXPECT_EQ(guard.check(s.sender, s.sequence, kStart + s.stamp, kStart + s.now), s.expected)
            << "step " << i;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Guard, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(Guard, AReplayAfter70000OtherRequestsIsRefused)
{
    ReplayGuard guard(kStart);
    ASSERT_EQ(guard.check(7, 1, kStart + 10, kStart + 10), V::New);
    // From the same sender and from many others, inside the window.
    std::int64_t now = kStart + 20;
    for (std::uint32_t n = 0; n < 70000; ++n, ++now) {
        guard.check(7, 2 + n, now, now);
        guard.check(1000 + n % 3000, n, now, now);
    }
    EXPECT_EQ(guard.check(7, 1, kStart + 10, now), V::Refused);
    // Also a request of a sender that went quiet, replayed once its retransmissions are over.
    ASSERT_EQ(guard.check(8, 1, now, now), V::New);
    for (std::uint32_t n = 0; n < 70000; ++n)
        guard.check(1000 + n % 3000, 100000 + n, now + n, now + n);
    EXPECT_EQ(guard.check(8, 1, now, now + 70000 + ReplayGuard::kRetransmitGraceUs + 1), V::Refused);
}

TEST(Guard, RefusesNewSendersRatherThanForgetLiveOnes)
{
    ReplayGuard guard(kStart);
    const std::int64_t t = kStart + kSec;
    for (std::uint64_t s = 0; s < ReplayGuard::kMaxSenders; ++s)
        ASSERT_EQ(guard.check(s, 1, t, t), V::New);
    EXPECT_EQ(guard.check(999999, 1, t, t + 1), V::Refused);
    EXPECT_EQ(guard.check(0, 2, t, t + 1), V::New) << "known senders go on";
    // Once their stamps have left the window they can be forgotten: replaying them is stale.
    const std::int64_t later = t + kWindow + 1;
    EXPECT_EQ(guard.check(999999, 1, later, later), V::New);
    EXPECT_EQ(guard.senders(), 1u);
    EXPECT_EQ(guard.check(5, 1, t, later), V::Refused);
}

TEST(Guard, ABindRefusesWhatCameBefore)
{
    ReplayGuard guard(kStart);
    ASSERT_EQ(guard.check(1, 1, kStart + 10, kStart + 10), V::New);
    guard.refuseOlderThan(kStart + 100);
    EXPECT_EQ(guard.check(1, 2, kStart + 99, kStart + 120), V::Refused);
    EXPECT_FALSE(guard.fresh(kStart + 99, kStart + 120));
    EXPECT_TRUE(guard.fresh(kStart + 100, kStart + 120));
    guard.refuseOlderThan(kStart + 50); // never lowered
    EXPECT_FALSE(guard.fresh(kStart + 99, kStart + 120));
}

} // namespace
