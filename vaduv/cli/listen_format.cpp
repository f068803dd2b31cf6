// SPDX-License-Identifier: MIT
#include "listen_format.h"

#include "text.h"

#include <charconv>
#include <ctime>

namespace vaduv::cli {
namespace {

// Builds the lines for requests and status reports, as text or as JSON, in a string the caller
// passes in. Each formatLine calls begin, which empties the string, then appends the fields in
// output order, and closes with end. Fields after the command bring their own leading space or
// comma, so begin must come first and nothing trailing has to be removed. appendTimestamp, used
// for JSON lines, caches the formatted second per thread.
void appendNumber(std::string &out, long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room and its
    // error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// ` name=` then the quoted text, or `,"name":` then the JSON string.
void appendText(std::string &out, Format format, const char *name, const char *cp1252)
{
    if (format == Format::Json) {
        out += ",\"";
        out += name;
        out += "\":";
        appendJsonCp1252(out, cp1252);
    } else {
        out += ' ';
        out += name;
        out += '=';
        appendQuotedCp1252(out, cp1252);
    }
}

// Numbers go out bare in both formats: channel 5 becomes " channel=5" or ",\"channel\":5".
void appendInteger(std::string &out, Format format, const char *name, long long value)
{
    if (format == Format::Json) {
        out += ",\"";
        out += name;
        out += "\":";
    } else {
        out += ' ';
        out += name;
        out += '=';
    }
    appendNumber(out, value);
}

// The command word opens a text line; a JSON line opens with the time, then the command.
void begin(std::string &out, Format format, const char *command,
           std::chrono::system_clock::time_point arrival)
{
    out.clear();
    if (format == Format::Json) {
        out += "{\"time\":\"";
        appendTimestamp(out, arrival);
        out += "\",\"command\":";
        appendJsonCp1252(out, command);
    } else {
        appendCp1252AsUtf8(out, command); // one of the library's command words
    }
}

void end(std::string &out, Format format)
{
    if (format == Format::Json)
        out += '}';
    out += '\n';
}

} // namespace

void appendTimestamp(std::string &out, std::chrono::system_clock::time_point t)
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // 1714564800123456 microseconds split into second 1714564800, which is 2024-05-01T12:00:00,
    // and a rest of 123456.
    const std::time_t seconds = std::time_t(micros / 1000000);
    // The date and time of day change once a second; every line in between reuses them.
    thread_local std::time_t lastSeconds = -1;
    // The formatted text is 19 characters and strftime adds a null, so 24 is enough.
    thread_local char lastText[24] = {};
    thread_local std::size_t lastSize = 0;
    if (seconds != lastSeconds) {
        std::tm utc{};
#ifdef _WIN32
        gmtime_s(&utc, &seconds);
#else
        gmtime_r(&seconds, &utc);
#endif
        // strftime returns the length without the null, which is what the append below needs.
        lastSize = std::strftime(lastText, sizeof lastText, "%Y-%m-%dT%H:%M:%S", &utc);
        lastSeconds = seconds;
    }
    out.append(lastText, lastSize);
    // Not a C string: there is no null at the end, so it is appended by its size.
    char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    long long rest = micros % 1000000;
    // Filled from the right over zeros, so short values keep their leading zeros: 42 gives
    // ".000042Z".
    for (int i = 6; i >= 1; --i, rest /= 10)
        fraction[i] = char('0' + rest % 10);
    out.append(fraction, sizeof fraction);
}

void formatLine(std::string &out, Format format, const CommandFields &f,
                std::chrono::system_clock::time_point arrival)
{
    begin(out, format, f.command, arrival);
    appendText(out, format, "recorder", f.recorderId);
    appendInteger(out, format, "channel", f.channel);
    appendText(out, format, "extension", f.extension);
    appendText(out, format, "user", f.user);
    appendText(out, format, "comment", f.comment);
    appendText(out, format, "dialed", f.dialedNumber);
    appendText(out, format, "caller", f.callerId);
    appendInteger(out, format, "type", f.callType);
    end(out, format);
}

void formatLine(std::string &out, Format format, const StatusFields &f,
                std::chrono::system_clock::time_point arrival)
{
    begin(out, format, f.command, arrival);
    appendText(out, format, "recorder", f.recorderId);
    appendInteger(out, format, "channel", f.channel);
    appendText(out, format, "extension", f.extension);
    appendInteger(out, format, "status", f.status);
    end(out, format);
}

} // namespace vaduv::cli
