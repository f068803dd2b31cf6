// SPDX-License-Identifier: MIT
// Windows-1252 <-> UTF-8 for the terminal, and quoting for one-line output.
#ifndef VADUV_CLI_TEXT_H
#define VADUV_CLI_TEXT_H

#include <optional>
#include <string>
#include <string_view>

namespace vaduv::cli {

// Every byte has a meaning: the five bytes Windows-1252 leaves undefined map to U+0081 etc.
std::string cp1252ToUtf8(std::string_view in);
void appendCp1252AsUtf8(std::string &out, std::string_view in);

// nullopt when in is not valid UTF-8 or holds a character Windows-1252 cannot encode.
std::optional<std::string> utf8ToCp1252(std::string_view in);

// A double-quoted UTF-8 text on one line: quotes, backslashes and control characters are
// escaped (\" \\ \n \r \t \xHH, C1 controls as \uHHHH), so a line is always one record.
std::string quoted(std::string_view utf8);

// A JSON string of valid UTF-8: quotes, backslashes and every C0 and C1 control escaped.
std::string jsonString(std::string_view utf8);

// quoted(cp1252ToUtf8(in)) and jsonString(cp1252ToUtf8(in)), appended to out without a string
// of their own: `listen` builds every line in one reused buffer.
void appendQuotedCp1252(std::string &out, std::string_view cp1252);
void appendJsonCp1252(std::string &out, std::string_view cp1252);

} // namespace vaduv::cli

#endif // VADUV_CLI_TEXT_H
