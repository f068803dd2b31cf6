// SPDX-License-Identifier: MIT
#include "request.h"

#include "text.h"

namespace vaduv::cli {
namespace {

// The receiver hands channel and call type to its handler as 16-bit values: anything wider
// would arrive changed, so it is refused.
constexpr std::int64_t kInt16Min = -32768;
constexpr std::int64_t kInt16Max = 32767;
// The status channel goes out through an int32_t cast in send(); within these bounds the cast
// changes nothing.
constexpr std::int64_t kInt32Min = -2147483648LL;
constexpr std::int64_t kInt32Max = 2147483647LL;

// Leaves the number member null and the range unused. convert() tells the two kinds of field apart
// by which pointer is null.
template <class Record>
constexpr Field<Record> text(const char *name, const char *help, std::string Record::*member)
{
    return {name, help, member, nullptr, 0, 0};
}

template <class Record>
constexpr Field<Record> number(const char *name, const char *help, std::int64_t Record::*member,
                               std::int64_t min, std::int64_t max)
{
    return {name, help, nullptr, member, min, max};
}

// Rewrites the record field by field in table order. On a failure the fields before the named one
// are already converted, so the record is then a mix of encodings. It must run once per record: a
// second pass would read Windows-1252 bytes as UTF-8.
template <class Array>
const char *convert(auto &record, const Array &fields)
{
    for (const auto &f : fields) {
        if (!f.text)
            continue;
        std::string &value = record.*f.text;
        auto wire = utf8ToCp1252(value);
        if (!wire || wire->find('\0') != std::string::npos)
            return f.name;
        value = std::move(*wire);
    }
    return nullptr;
}

} // namespace

// The help texts spell the ranges out by hand, so they must change together with the bounds beside
// them.
const std::array<Field<Call>, 8> kCallFields = {
    text<Call>("recorder", "recorder ID", &Call::recorder),
    number<Call>("channel", "channel, -32768 to 32767", &Call::channel, kInt16Min, kInt16Max),
    text<Call>("extension", "extension", &Call::extension),
    text<Call>("user", "user", &Call::user),
    text<Call>("comment", "comment", &Call::comment),
    text<Call>("dialed", "dialed number", &Call::dialed),
    text<Call>("caller", "caller ID", &Call::caller),
    number<Call>("type", "call type: 0 incoming, any other outgoing", &Call::type, kInt16Min,
                 kInt16Max),
};

// The field named "status" fills the member code. The channel may be wider here than in a call,
// since vaduv_SendStatus takes it as 32 bits.
const std::array<Field<Status>, 4> kStatusFields = {
    text<Status>("recorder", "recorder ID", &Status::recorder),
    number<Status>("channel", "channel, a 32-bit integer", &Status::channel, kInt32Min, kInt32Max),
    text<Status>("extension", "extension", &Status::extension),
    number<Status>("status", "status code, -32768 to 32767", &Status::code, kInt16Min, kInt16Max),
};

// The command names are joined to the help at compile time, so the VADUV_CMD_ macros must be
// string literals.
const std::array<CallKind, 3> kCallKinds = {{
    {"start", "ask the peer to start recording (command \"" VADUV_CMD_RECORD "\")",
     vaduv_StartRec, VADUV_CALL_INCOMING},
    {"stop", "ask the peer to stop recording (command \"" VADUV_CMD_STOP_REC "\")",
     vaduv_StopRec, VADUV_CALL_INCOMING},
    {"fields", "send the call data alone (command \"" VADUV_CMD_SET_FIELDS "\")",
     vaduv_SetFields, VADUV_CALL_OUTGOING},
}};

const char *textsToWire(Call &record)
{
    return convert(record, kCallFields);
}

const char *textsToWire(Status &record)
{
    return convert(record, kStatusFields);
}

// Does not check ranges: the int32_t casts rely on values already held to the table's bounds. The
// texts are passed by position and share one type, so a swapped pair would still compile.
int16_t send(const CallKind &kind, const Target &t, const Call &c)
{
    return kind.send(t.host.c_str(), t.port, c.recorder.c_str(), int32_t(c.channel),
                     c.extension.c_str(), c.user.c_str(), c.comment.c_str(), c.dialed.c_str(),
                     c.caller.c_str(), int32_t(c.type));
}

// A code outside the table's range would be changed by the cast: 40000 would go out as -25536.
int16_t send(const Target &t, const Status &s)
{
    return vaduv_SendStatus(t.host.c_str(), t.port, s.recorder.c_str(), int32_t(s.channel),
                            s.extension.c_str(), int16_t(s.code));
}

} // namespace vaduv::cli
