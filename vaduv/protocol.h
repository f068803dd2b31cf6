// SPDX-License-Identifier: MIT
// Datagram format: pure encoding and decoding, no sockets.
//
// Every datagram starts with a 16-byte header (big-endian):
//   magic "VD" (2) | version (1) | type (1) | sender id (8) | sequence (4)
// followed by a body that depends on the type. docs/protocol.md has the full layout.
#ifndef VADUV_PROTOCOL_H
#define VADUV_PROTOCOL_H

#include "defines.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vaduv::proto {

inline constexpr std::size_t kHeaderSize = 16;
// Fits the IPv6 minimum MTU (1280) less the IPv6 and UDP headers: never fragmented.
inline constexpr std::size_t kMaxDatagram = 1232;
// Besides its texts, a call body holds channel and call type (4 + 4) and six 2-byte lengths;
// a status body holds channel and status (4 + 2) and two lengths. The rest is text room,
// which the public header states.
inline constexpr std::size_t kCallFixed = 4 + 4 + 6 * 2;
inline constexpr std::size_t kStatusFixed = 4 + 2 + 2 * 2;
static_assert(VADUV_CALL_TEXT_ROOM == kMaxDatagram - kHeaderSize - kCallFixed);
static_assert(VADUV_STATUS_TEXT_ROOM == kMaxDatagram - kHeaderSize - kStatusFixed);
inline constexpr std::uint8_t kMagic0 = 'V';
inline constexpr std::uint8_t kMagic1 = 'D';
inline constexpr std::uint8_t kVersion = 1;

enum class Type : std::uint8_t {
    Ping = 1,
    Pong = 2,
    Start = 3,
    Stop = 4,
    SetFields = 5,
    Status = 6,
    Ack = 7,
};

struct Header {
    Type type = Type::Ping;
    std::uint64_t sender = 0;
    std::uint32_t sequence = 0;
};

// Start, stop and set-fields requests.
struct Call {
    std::int32_t channel = 0;
    std::int32_t callType = 0;
    std::string_view recorderId;
    std::string_view extension;
    std::string_view user;
    std::string_view comment;
    std::string_view dialedNumber;
    std::string_view callerId;
};

struct Status {
    std::int32_t channel = 0;
    std::int16_t status = 0;
    std::string_view recorderId;
    std::string_view extension;
};

// A decoded datagram. The texts view the decoded bytes (or the caller's texts when encoding).
struct Message {
    Header header;
    Call call;      // meaningful for Start, Stop and SetFields
    Status status;  // meaningful for Status
};

constexpr bool isRequest(Type t)
{
    return t == Type::Start || t == Type::Stop || t == Type::SetFields || t == Type::Status;
}

// The answer a receiver sends for a request of type t: Pong for Ping, Ack for the rest.
constexpr Type replyType(Type t) { return t == Type::Ping ? Type::Pong : Type::Ack; }

// Writes m into out; returns the datagram's size, or 0 when it does not fit out or
// kMaxDatagram, or a text is longer than a length field can say. Never truncates.
std::size_t encode(const Message &m, std::span<std::uint8_t> out);

// Checks every byte before it is used: magic, version, type (as known in that form), each
// length against the end of the datagram, no NUL inside a text, no trailing bytes. Anything
// malformed gives nullopt.
std::optional<Message> decode(std::span<const std::uint8_t> datagram);

} // namespace vaduv::proto

#endif // VADUV_PROTOCOL_H
