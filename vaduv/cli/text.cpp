// SPDX-License-Identifier: MIT
#include "text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace vaduv::cli {
namespace {

// 0x80..0x9F; the five undefined positions keep their C1 code point.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one to three bytes and has no four-byte form: callers pass a plain byte or an entry of
// kHigh, whose largest is U+2122. U+20AC takes the last branch and becomes E2 82 AC.
void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Takes the digits from the highest down, so leading zeros are kept: 0x85 with four digits gives
// 0085. Bits of value above the requested digits are dropped.
void appendHex(std::string &out, const char *prefix, unsigned value, int digits)
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xF];
}

// One pass from Windows-1252 to the escaped UTF-8 that quoted() or jsonString() make of its
// conversion: the same escapes, decided on the character instead of its UTF-8 bytes.
void appendEscapedCp1252(std::string &out, std::string_view in, bool json)
{
    out += '"';
    for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        // Outside 0x80..0x9F a Windows-1252 byte equals its code point, so 0xE9 stays U+00E9,
        // while 0x80 becomes U+20AC through the table.
        const char32_t c = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t(b);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else if (c >= 0x80 && c <= 0x9F) {
            appendHex(out, "\\u", unsigned(c), 4);
        } else if (c < 0x20 || c == 0x7F) {
            if (json)
                appendHex(out, "\\u", unsigned(c), 4);
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                appendHex(out, "\\x", unsigned(c), 2);
        } else {
            appendUtf8(out, c);
        }
    }
    out += '"';
}

} // namespace

void appendQuotedCp1252(std::string &out, std::string_view cp1252)
{
    appendEscapedCp1252(out, cp1252, false);
}

void appendJsonCp1252(std::string &out, std::string_view cp1252)
{
    appendEscapedCp1252(out, cp1252, true);
}

std::string cp1252ToUtf8(std::string_view in)
{
    std::string out;
    // A first estimate, not a limit: a character such as U+20AC needs three bytes, and the string
    // then grows by itself.
    out.reserve(in.size() * 2);
    appendCp1252AsUtf8(out, in);
    return out;
}

void appendCp1252AsUtf8(std::string &out, std::string_view in)
{
    for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        appendUtf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t(b));
    }
}

// Decodes one character at a time and looks up its byte. The first bad or unmappable character
// gives up the whole result, so a caller never gets a partial text; empty input gives an empty
// string, not nullopt.
std::optional<std::string> utf8ToCp1252(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        char32_t c = 0;
        std::size_t len = 0;
        // The lead byte fixes the length and leaves its payload bits in c. A stray continuation
        // byte (0x80..0xBF) or 0xF8 and above matches no case and is refused.
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return std::nullopt;
        }
        // Has to come before the loop below, which reads in[i + 1] to in[i + len - 1] without a
        // check of its own.
        if (i + len > in.size())
            return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(in[i + k]);
            if ((cont & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (cont & 0x3F);
        }
        // Indexed by len: the smallest code point that needs that many bytes. C0 80 decodes to 0
        // with len 2, which is below 0x80, so it is refused.
        constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[len]) // overlong
            return std::nullopt;
        i += len;
        // U+0080..U+009F must go through the table instead: U+0081 is found there and gives byte
        // 0x81, but U+0080 is not, because byte 0x80 means U+20AC. Surrogates and values past
        // U+10FFFF are in neither range nor table, so they fail as well.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += char(c);
            continue;
        }
        bool found = false;
        // The position in the table is the byte less 0x80: U+20AC at index 0 gives 0x80, U+0178 at
        // index 31 gives 0x9F.
        for (std::size_t k = 0; k < kHigh.size(); ++k) {
            if (kHigh[k] == c) {
                out += char(0x80 + k);
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return out;
}

std::string quoted(std::string_view utf8)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char ch = utf8[i];
        // char may be signed, and a byte such as 0xC2 would then be negative and fail the range
        // tests below.
        const auto b = static_cast<unsigned char>(ch);
        // C1 controls (U+0080..U+009F) can steer a terminal too.
        if (b == 0xC2 && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char hex[7];
                std::snprintf(hex, sizeof hex, "\\u%04X", unsigned(next));
                out += hex;
                ++i;
                continue;
            }
        }
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", b);
                out += hex;
            } else {
                // Bytes of multi-byte characters pass through one by one without validation,
                // including a 0xC2 that ends the text.
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string jsonString(std::string_view utf8)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        unsigned escaped = 0x100; // none
        if (b < 0x20 || b == 0x7F)
            escaped = b;
        else if (b == 0xC2 && i + 1 < utf8.size()
                 && static_cast<unsigned char>(utf8[i + 1]) >= 0x80
                 && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            escaped = static_cast<unsigned char>(utf8[++i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (escaped != 0x100) {
            char hex[7];
            std::snprintf(hex, sizeof hex, "\\u%04X", escaped);
            out += hex;
        } else {
            out += char(b);
        }
    }
    out += '"';
    return out;
}

} // namespace vaduv::cli
