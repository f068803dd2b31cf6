// SPDX-License-Identifier: MIT
// The datagram codec on its own: exact layout, round trips, limits, and malformed input.
#include "vaduv/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vaduv::proto;

namespace {

// The buffer starts at the largest size encode may fill and is then cut to the length it returns.
// A refused message returns 0 and so gives an empty vector.
std::vector<std::uint8_t> encoded(const Message &m)
{
    std::vector<std::uint8_t> out(kMaxDatagram);
    out.resize(encode(m, out));
    return out;
}

// Holds the awkward values the round trip must keep: a negative channel, a byte above 0x7F and an
// empty text.
Message startRequest()
{
    Message m;
    m.header = {Type::Start, 0x0102030405060708ull, 0x0A0B0C0Du};
    m.call = {-2, 1, "001", "222", "Usu\xE1rio", "", "3344551122", "3344559988"};
    return m;
}

TEST(Protocol, HeaderAndFieldsAreBigEndianAtFixedOffsets)
{
    Message m;
    m.header = {Type::Status, 0x0102030405060708ull, 0x0A0B0C0Du};
    m.status = {-2, 3, "7", ""};
    // Every byte of the sender and sequence differs, so a swapped order would show. An empty text
    // still takes its two length bytes.
    const std::vector<std::uint8_t> expected = {
        'V', 'D', 1, 6, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, // header
        0xFF, 0xFF, 0xFF, 0xFE,                                         // channel -2
        0x00, 0x03,                                                     // status
        0x00, 0x01, '7',                                                // recorder ID
        0x00, 0x00};                                                    // extension
    EXPECT_EQ(encoded(m), expected);
}

// Seven types, no more: what lies past the ack (a type a later version may add) is refused.
TEST(Protocol, TypesPastTheAckAreRefused)
{
    // Type 7 with nothing after the 16 header bytes is a complete datagram, so in the loop only
    // the type byte can cause the refusal.
    std::vector<std::uint8_t> datagram = {'V', 'D', 1, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9};
    ASSERT_TRUE(decode(datagram));
    for (const std::uint8_t type : {0, 8, 9, 255}) {
        datagram[3] = type;
        EXPECT_FALSE(decode(datagram)) << int(type);
    }
}

TEST(Protocol, EveryMessageKindRoundTrips)
{
    for (const Type t : {Type::Ping, Type::Pong, Type::Start, Type::Stop, Type::SetFields,
                         Type::Status, Type::Ack}) {
        // Both call and status are filled, so one message serves every type and encode picks the
        // part that belongs to it.
        Message m = startRequest();
        m.header.type = t;
        m.status = {70000, -5, "r", "e\x80"};
        const auto bytes = encoded(m);
        ASSERT_FALSE(bytes.empty()) << int(t);
        const auto back = decode(bytes);
        ASSERT_TRUE(back) << int(t);
        EXPECT_EQ(back->header.type, t);
        EXPECT_EQ(back->header.sender, m.header.sender);
        EXPECT_EQ(back->header.sequence, m.header.sequence);
        // Encoding the decoded message again compares the whole body without naming its fields.
        EXPECT_EQ(encoded(*back), bytes) << int(t);
        if (t == Type::Ping || t == Type::Pong || t == Type::Ack) {
            EXPECT_EQ(bytes.size(), kHeaderSize);
        }
    }
    // Equal bytes would not reveal a misreading that encode and decode share, so some fields are
    // also checked by value.
    const auto bytes = encoded(startRequest());
    const auto back = decode(bytes); // views into bytes
    ASSERT_TRUE(back);
    EXPECT_EQ(back->call.channel, -2);
    EXPECT_EQ(back->call.user, "Usu\xE1rio");
    EXPECT_EQ(back->call.comment, "");
}

TEST(Protocol, LongestRequestFitsAndOneByteMoreIsRefused)
{
    // Header, two four-byte numbers and six two-byte text lengths: 16 + 4 + 4 + 12 = 36 bytes
    // before any text.
    const std::size_t fixed = kHeaderSize + 4 + 4 + 6 * 2;
    std::string comment(kMaxDatagram - fixed, 'x');
    Message m = startRequest();
    m.call = {1, 0, "", "", "", comment, "", ""};
    // The 100 spare bytes make sure the refusal below comes from the datagram limit and not from
    // lack of room.
    std::vector<std::uint8_t> out(kMaxDatagram + 100);
    EXPECT_EQ(encode(m, out), kMaxDatagram);
    comment += 'x';
    // The message holds a view, so it must be set again after the string grows: the old view keeps
    // the old length and may dangle.
    m.call.comment = comment;
    EXPECT_EQ(encode(m, out), 0u);
    // A buffer too small is refused too, never written past.
    m.call.comment = "abc";
    // Room for 21 bytes, while this message needs 36 + 3 = 39, so space runs out inside the body.
    std::vector<std::uint8_t> small(kHeaderSize + 5);
    EXPECT_EQ(encode(m, small), 0u);
}

TEST(Protocol, TextWithNulIsNeverEncoded)
{
    Message m = startRequest();
    // The explicit length keeps the NUL; built from the bare literal, the view would end after
    // "a".
    m.call.user = std::string_view("a\0b", 3);
    std::vector<std::uint8_t> out(kMaxDatagram);
    EXPECT_EQ(encode(m, out), 0u);
}

struct Malformed {
    const char *name;
    std::vector<std::uint8_t> bytes;
};

// Most cases damage a copy of one valid start request. Its first text, "001", has its length at
// body offsets 8 and 9 and its first character at 10. Setting offset 9 to 200 claims far more than
// the 43 bytes that follow.
std::vector<Malformed> malformedCases()
{
    const auto good = encoded(startRequest());
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    std::vector<std::uint8_t> status = encoded([] {
        Message m;
        m.header = {Type::Status, 1, 1};
        m.status = {1, 1, "001", "222"};
        return m;
    }());
    return {
        {"empty", {}},
        {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 15)},
        {"bad magic", with([](auto &b) { b[0] = 'X'; })},
        {"wrong version", with([](auto &b) { b[2] = 2; })},
        {"type zero", with([](auto &b) { b[3] = 0; })},
        {"unknown type", with([](auto &b) { b[3] = 8; })},
        {"truncated body", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", with([](auto &b) { b.push_back(0); })},
        {"length past the end", with([](auto &b) { b[kHeaderSize + 9] = 200; })},
        {"huge length", with([](auto &b) { b[kHeaderSize + 8] = 0xFF; b[kHeaderSize + 9] = 0xFF; })},
        {"NUL inside a text", with([](auto &b) { b[kHeaderSize + 10] = 0; })},
        {"ping with a body", [] {
             Message m;
             auto b = encoded(m);
             b.push_back(1);
             return b;
         }()},
        {"status cut in its channel", std::vector<std::uint8_t>(status.begin(), status.begin() + 18)},
        {"larger than any datagram", [&] {
             auto b = good;
             b.resize(kMaxDatagram + 1, 'x');
             return b;
         }()},
    };
}

TEST(Protocol, MalformedDatagramsAreRejected)
{
    for (const auto &c : malformedCases())
        EXPECT_FALSE(decode(c.bytes)) << c.name;
}

} // namespace
