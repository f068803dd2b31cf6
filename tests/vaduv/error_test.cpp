// SPDX-License-Identifier: MIT
// Every failure tells why, on the thread that failed, and a success clears the reason.
#include "defines.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace vaduv::test;

namespace {

const std::string kLong(1300, 'x');

struct ReasonCase {
    const char *name;
    int expected;
    int16_t (*call)(std::uint16_t silentPort);
};

// Every row fails at once (before any datagram leaves) or against a bound port that never
// answers.
const ReasonCase kCases[] = {
    {"MalformedAddress", VADUV_ERR_BAD_ADDRESS,
     [](std::uint16_t) { return vaduv_Ping("127.1", 9); }},
    {"UnspecifiedAddress", VADUV_ERR_BAD_ADDRESS,
     [](std::uint16_t p) { return vaduv_Ping("0.0.0.0", p); }},
    {"MulticastAddress", VADUV_ERR_BAD_ADDRESS,
     [](std::uint16_t p) { return vaduv_SendStatus("ff02::1", p, "", 1, "", 1); }},
    {"BroadcastAddress", VADUV_ERR_BAD_ADDRESS,
     [](std::uint16_t p) { return vaduv_StopRec("255.255.255.255", p, "", 1, "", "", "", "", "", 0); }},
    {"EmptyAddress", VADUV_ERR_BAD_ADDRESS,
     [](std::uint16_t) { return vaduv_StartRec("", 9, "", 1, "", "", "", "", "", 0); }},
    {"CommentTooLong", VADUV_ERR_TOO_LONG_COMMENT,
     [](std::uint16_t p) {
         return vaduv_StartRec("127.0.0.1", p, "1", 1, "2", "u", kLong.c_str(), "", "", 0);
     }},
    {"RoomRunsOutAtTheCallerId", VADUV_ERR_TOO_LONG_CALLER_ID,
     [](std::uint16_t p) {
         const std::string half(600, 'y');
         return vaduv_SetFields("127.0.0.1", p, "", 1, "", "", "", half.c_str(), half.c_str(), 1);
     }},
    {"StatusExtensionTooLong", VADUV_ERR_TOO_LONG_EXTENSION,
     [](std::uint16_t p) { return vaduv_SendStatus("127.0.0.1", p, "r", 1, kLong.c_str(), 1); }},
    {"NoAnswer", VADUV_ERR_NO_ANSWER, [](std::uint16_t p) { return vaduv_Ping("127.0.0.1", p); }},
    // Refused whether or not this build can seal, and nothing changes: still unkeyed.
    {"NextKeyWithoutAKey", VADUV_ERR_KEY_NEXT_ONLY,
     [](std::uint16_t) {
         const std::uint8_t next[VADUV_KEY_BYTES] = {1};
         return vaduv_SetKey(nullptr, next);
     }},
};

class Reason : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(Reason, FailureSaysWhyAndASuccessClearsIt)
{
    RawSocket silent;
    ASSERT_EQ(GetParam().call(silent.port()), -1);
    EXPECT_EQ(vaduv_LastError(), GetParam().expected) << vaduv_StrError(vaduv_LastError());
    EXPECT_NE(std::strcmp(vaduv_StrError(vaduv_LastError()), vaduv_StrError(VADUV_OK)), 0);

    ASSERT_EQ(vaduv_Disable(), 0);
    EXPECT_EQ(vaduv_LastError(), VADUV_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, Reason, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReasonOfEnable, PortInUse)
{
    RawSocket holder;
    EXPECT_EQ(vaduv_Enable(holder.port()), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_PORT_IN_USE);
    vaduv_Disable();
}

TEST(ReasonPerThread, AnotherThreadsFailureLeavesOursAlone)
{
    ASSERT_EQ(vaduv_Disable(), 0);
    std::thread([] {
        EXPECT_EQ(vaduv_Ping("not an address!", 9), -1);
        EXPECT_EQ(vaduv_LastError(), VADUV_ERR_BAD_ADDRESS);
    }).join();
    EXPECT_EQ(vaduv_LastError(), VADUV_OK);
}

TEST(ReasonText, NeverNull)
{
    for (const int code : {int(VADUV_OK), int(VADUV_ERR_NO_ANSWER), -1, 9999})
        EXPECT_NE(vaduv_StrError(code), nullptr);
    EXPECT_STREQ(vaduv_StrError(9999), "unknown error");
}

// A key file's permission problem is told in the terms of the system it runs on: mode bits
// mean nothing to a Windows administrator, an access list nothing to chmod.
TEST(ReasonText, KeyFilePermissionsInTheSystemsTerms)
{
    const std::string text = vaduv_StrError(VADUV_ERR_KEY_PERMISSIONS);
#ifdef _WIN32
    EXPECT_EQ(text.find("chmod"), std::string::npos) << text;
    EXPECT_NE(text.find("Administrators"), std::string::npos) << text;
#else
    EXPECT_NE(text.find("chmod 600"), std::string::npos) << text;
#endif
}

} // namespace
