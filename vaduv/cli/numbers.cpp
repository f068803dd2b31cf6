// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <algorithm>
#include <string>

namespace vaduv::cli {
namespace {

// Builds the two CLI11 validators that judge an option's text before it is turned into a number.
// Both answer as CLI11 expects, an empty string to accept and a message to refuse, and both rest
// on the same ASCII digit test. The integer one also rewrites the text it is given, while the
// amount one only reads it. An empty range counts as all digits, so each validator has its own
// test for text without a digit.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allDigits(const std::string &s, std::size_t from, std::size_t to)
{
    return std::all_of(s.begin() + std::ptrdiff_t(from), s.begin() + std::ptrdiff_t(to), isDigit);
}

} // namespace

CLI::Validator decimalInteger()
{
    // No description: the help keeps showing the type and range alone.
    return CLI::Validator(
        [](std::string &value) -> std::string {
            const bool negative = !value.empty() && value[0] == '-';
            const bool sign = negative || (!value.empty() && value[0] == '+');
            const std::size_t start = sign ? 1 : 0;
            if (start == value.size() || !allDigits(value, start, value.size()))
                return "'" + value + "' is not a decimal integer";
            // The parser reads a leading 0 as octal: leave it none to read.
            const std::size_t first =
                std::min(value.find_first_not_of('0', start), value.size() - 1);
            // "-007" has start 1 and first 3, leaving "7". For "000" the search finds nothing, so
            // min() picks the last index, 2, and one zero stays.
            const std::string digits = value.substr(first);
            // "-0" and "-000" become plain "0".
            value = negative && digits != "0" ? "-" + digits : digits;
            return {};
        },
        "", "decimal integer");
}

CLI::Validator decimalAmount()
{
    return CLI::Validator(
        [](const std::string &value) -> std::string {
            const std::size_t dot = value.find('.');
            const std::size_t whole = dot == std::string::npos ? value.size() : dot;
            // "." has two empty ranges, which pass, so the size test refuses it; "5." and ".5"
            // pass. In "1.2.3" the second dot fails as a non-digit.
            const bool ok = allDigits(value, 0, whole)
                && (dot == std::string::npos || allDigits(value, dot + 1, value.size()))
                && value.size() > (dot == std::string::npos ? 0u : 1u);
            return ok ? std::string() : "'" + value + "' is not a decimal number of 0 or more";
        },
        "", "decimal amount");
}

} // namespace vaduv::cli
