// SPDX-License-Identifier: MIT
#include "batch_line.h"

#include "text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>

namespace vaduv::cli {
namespace {

// Ordered: an object given as id comes back with its members in their order.
using Json = nlohmann::ordered_json;

// nlohmann parses without recursion but writes and frees a value recursively: a deep id
// must not reach that.
constexpr int kMaxDepth = 32;

// Counts brackets outside strings without building a value, so it can run ahead of the parser. 32
// open levels pass and the 33rd is refused. Mismatched brackets are left for the parser to report.
bool tooDeep(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // string and expose brackets in it to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Input shown in a reason: printable ASCII only (the rest as '?') and short.
std::string shown(std::string_view text, std::size_t max = 60)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < max; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Works byte by byte: a character of two UTF-8 bytes shows as two question marks.
        out += b >= 0x20 && b < 0x7F ? char(b) : '?';
    }
    if (text.size() > max)
        out += "...";
    return out;
}

// C1 controls can steer a terminal: escape them in JSON text that nlohmann wrote. Their
// UTF-8 bytes can only stand inside a string there.
std::string escapeC1(const std::string &json)
{
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
            char hex[7];
            std::snprintf(hex, sizeof hex, "\\u%04X", unsigned(next));
            out += hex;
            ++i;
        } else {
            out += char(b);
        }
    }
    return out;
}

std::string range(std::int64_t min, std::int64_t max)
{
    return " is not in the range " + std::to_string(min) + " to " + std::to_string(max);
}

// A number member within [min, max]; empty reason when it is one.
std::string readNumber(const Json &value, const char *name, std::int64_t min, std::int64_t max,
                       std::int64_t &out)
{
    const std::string what = name;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // Compared as unsigned first, so the cast after it can't wrap: 18446744073709551615 would
        // otherwise turn into -1. This relies on max not being negative.
        if (n > std::uint64_t(max) || std::int64_t(n) < min)
            return what + ": " + std::to_string(n) + range(min, max);
        out = std::int64_t(n);
        return {};
    }
    // Parsed negative integers get past this check; a number written with a fraction or exponent,
    // such as 1.0 or 1e3, is a float to nlohmann and is refused.
    if (!value.is_number_integer())
        return what + ": not an integer";
    const auto n = value.get<std::int64_t>();
    if (n < min || n > max)
        return what + ": " + std::to_string(n) + range(min, max);
    out = n;
    return {};
}

// The members of a call or status report; every other member is refused, since a misspelt
// field would otherwise send its default.
template <class Record, std::size_t N>
std::string readFields(const Json &doc, const char *command, Record &record,
                       const std::array<Field<Record>, N> &fields)
{
    for (const auto &[key, value] : doc.items()) {
        // parseRequest() reads these itself, for every command.
        if (key == "id" || key == "cmd" || key == "host" || key == "port")
            continue;
        const Field<Record> *field = nullptr;
        for (const Field<Record> &f : fields)
            if (key == f.name)
                field = &f;
        // With no fields in the table, as for ping, any member beyond the four common ones ends
        // here.
        if (!field)
            return "'" + shown(key) + "' is not a field of " + command;
        // The table entry decides the type: one with a number member pointer takes an integer
        // within its range, any other takes a string.
        if (field->number) {
            std::string reason = readNumber(value, field->name, field->min, field->max,
                                            record.*field->number);
            if (!reason.empty())
                return reason;
        } else if (value.is_string()) {
            record.*field->text = value.template get<std::string>();
        } else {
            return std::string(field->name) + ": not a string";
        }
    }
    // Conversion waits until every text is in the record. Ping has no fields, so it is never
    // passed to textsToWire().
    if constexpr (N > 0) {
        if (const char *bad = textsToWire(record))
            return std::string(bad) + ": holds U+0000 or a character Windows-1252 cannot hold";
    }
    return {};
}

std::string parseError(const Json::parse_error &e)
{
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ...":
    // the input line is ours to number, so only the byte and what nlohmann says of it.
    const std::string what = e.what();
    const auto column = what.find("column ");
    // When "column " isn't found, detail stays npos and the reason ends after the byte number.
    const auto detail = column == std::string::npos ? column : what.find(": ", column);
    std::string reason = "not JSON at byte " + std::to_string(e.byte);
    if (detail != std::string::npos)
        reason += ": " + shown(std::string_view(what).substr(detail + 2), 160);
    return reason;
}

std::string head(const std::string &id, std::size_t line, bool ok)
{
    std::string out = "{";
    if (!id.empty())
        out += "\"id\":" + id + ",";
    out += "\"line\":" + std::to_string(line) + ",\"ok\":" + (ok ? "true" : "false");
    return out;
}

} // namespace

// Checks run from the whole line down to single members, and the first failure is returned. The id
// is read as soon as the line is known to be an object, so every later refusal carries it, while
// the earlier ones leave it empty.
std::variant<Job, Malformed> parseRequest(std::string_view text, std::size_t line)
{
    // Must come before the parse: once a deep value exists, freeing it already recurses.
    if (tooDeep(text))
        return Malformed{{}, "nested deeper than " + std::to_string(kMaxDepth) + " levels"};
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error &e) {
        return Malformed{{}, parseError(e)};
    }
    if (!doc.is_object())
        return Malformed{{}, "not a JSON object"};

    Job job;
    job.line = line;
    // Any JSON type is accepted and kept as text. A null id becomes the text null, which isn't
    // empty, so it is still echoed.
    if (const auto id = doc.find("id"); id != doc.end())
        job.id = escapeC1(id->dump());
    const auto bad = [&job](std::string reason) { return Malformed{job.id, std::move(reason)}; };

    const auto cmd = doc.find("cmd");
    if (cmd == doc.end())
        return bad("cmd missing");
    // A cmd that isn't a string becomes an empty command and is refused below with the unknown
    // ones.
    const std::string command = cmd->is_string() ? cmd->get<std::string>() : std::string();
    for (const CallKind &kind : kCallKinds)
        if (command == kind.name)
            job.kind = &kind;
    // status and ping leave job.kind null; only calls set it.
    if (!job.kind && command != "status" && command != "ping")
        return bad("cmd: not one of start, stop, fields, status, ping");
    const auto host = doc.find("host");
    if (host == doc.end())
        return bad("host missing");
    if (!host->is_string())
        return bad("host: not a string");
    job.target.host = host->get<std::string>();
    // JSON can carry U+0000 as an escape, and a C string would end there.
    if (job.target.host.find('\0') != std::string::npos)
        return bad("host: holds U+0000");
    const auto port = doc.find("port");
    if (port == doc.end())
        return bad("port missing");
    std::int64_t portNumber = 0;
    if (std::string reason = readNumber(*port, "port", 1, 65535, portNumber); !reason.empty())
        return bad(std::move(reason));
    // The range check above makes this narrowing lossless.
    job.target.port = std::uint16_t(portNumber);

    std::string reason;
    if (command == "ping") {
        // emplace() returns a reference to the record inside job.request, so readFields() fills
        // the job in place.
        reason = readFields(doc, "ping", job.request.emplace<Ping>(),
                            std::array<Field<Ping>, 0>{});
    } else if (command == "status") {
        reason = readFields(doc, "status", job.request.emplace<Status>(), kStatusFields);
    } else {
        Call &call = job.request.emplace<Call>();
        // The call type comes from cmd, through the matching kCallKinds entry.
        call.type = job.kind->type;
        reason = readFields(doc, job.kind->name, call, kCallFields);
    }
    if (!reason.empty())
        return bad(std::move(reason));

    // Host names and IPv6 addresses are the same in either case.
    job.destination = job.target.host;
    // Only the key is folded, ASCII letters alone and independent of locale; job.target.host keeps
    // the spelling given.
    for (char &c : job.destination)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    // The newline keeps host and port apart: without it, host a1 with port 2 and host a with port
    // 12 would share a key. Host Pump with port 80 gives pump, a newline, then 80.
    job.destination += '\n' + std::to_string(job.target.port);
    return job;
}

std::string okAnswer(const Job &job)
{
    return head(job.id, job.line, true) + "}";
}

std::string pingAnswer(const Job &job, int16_t rttMs, std::int64_t rttUs)
{
    return head(job.id, job.line, true) + ",\"rtt_us\":" + std::to_string(rttUs)
        + ",\"rtt_ms\":" + std::to_string(rttMs) + "}";
}

std::string failedAnswer(const Job &job, int libraryError)
{
    // The library's number goes out beside its text, so a reader can match on the code.
    return head(job.id, job.line, false) + ",\"error\":" + std::to_string(libraryError)
        + ",\"reason\":" + jsonString(vaduv_StrError(libraryError)) + "}";
}

std::string notSentAnswer(const Job &job, std::string_view reason)
{
    // Has no error member, unlike failedAnswer(), as there is no library code to report.
    return head(job.id, job.line, false) + ",\"reason\":" + jsonString(reason) + "}";
}

std::string malformedAnswer(std::size_t line, const Malformed &malformed)
{
    // The line number is passed in because Malformed doesn't hold one. The malformed member tells
    // a bad line from a job that was read but failed or wasn't sent.
    return head(malformed.id, line, false) + ",\"malformed\":true,\"reason\":"
        + jsonString(malformed.reason) + "}";
}

} // namespace vaduv::cli
