// SPDX-License-Identifier: MIT
// Splitting the small text files the library reads (the hosts file, the peers file, key and
// identity files) into lines, comments and fields. Each format keeps its own choice of blanks
// and of what a comment is; only the cutting is here.
#ifndef VADUV_TEXT_FILE_H
#define VADUV_TEXT_FILE_H

#include <string_view>
#include <vector>

namespace vaduv::textfile {

// Every piece between separators, empty ones included: "a,,b" gives three pieces and "" one,
// so that a format can refuse an empty item rather than never see it.
inline std::vector<std::string_view> split(std::string_view s, char separator)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = s.find(separator);
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        s.remove_prefix(at + 1);
    }
}

// The same into out (cleared first), for a caller that cuts many lines and keeps its storage.
inline void split(std::string_view s, char separator, std::vector<std::string_view> &out)
{
    out.clear();
    for (;;) {
        const std::size_t at = s.find(separator);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return;
        s.remove_prefix(at + 1);
    }
}

// The line up to a '#' that starts a comment.
inline std::string_view withoutComment(std::string_view line)
{
    return line.substr(0, line.find('#'));
}

// The runs of characters that are none of `blanks`, in order; none for a blank line.
inline std::vector<std::string_view> fields(std::string_view line, std::string_view blanks)
{
    std::vector<std::string_view> out;
    for (std::size_t start = line.find_first_not_of(blanks); start != std::string_view::npos;) {
        const std::size_t end = line.find_first_of(blanks, start);
        out.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(blanks, end);
    }
    return out;
}

// The same into out (cleared first).
inline void fields(std::string_view line, std::string_view blanks, std::vector<std::string_view> &out)
{
    out.clear();
    for (std::size_t start = line.find_first_not_of(blanks); start != std::string_view::npos;) {
        const std::size_t end = line.find_first_of(blanks, start);
        out.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(blanks, end);
    }
}

} // namespace vaduv::textfile

#endif // VADUV_TEXT_FILE_H
