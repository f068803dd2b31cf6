// SPDX-License-Identifier: MIT
#include "hosts_file.h"
#include "text_file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace vaduv {
namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

std::string_view withoutDot(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

bool sameName(std::string_view a, std::string_view b)
{
    a = withoutDot(a);
    b = withoutDot(b);
    // The size test must come first: this form of std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

// What separates the fields of a line.
constexpr std::string_view kBlanks = " \t\r\v\f";

} // namespace

std::vector<platform::Address> hostsFileAddresses(std::string_view text, std::string_view name)
{
    std::vector<platform::Address> found;
    // A name of "" or "." would otherwise match a lone "." listed on a line.
    if (withoutDot(name).empty())
        return found;
    for (const std::string_view line : textfile::split(text, '\n')) {
        const auto w = textfile::fields(textfile::withoutComment(line), kBlanks);
        const auto listed = [&](std::string_view n) { return sameName(n, name); };
        // The first field is the address, so names start at the second; the size test keeps
        // begin() + 1 valid on blank lines.
        if (w.size() < 2 || std::none_of(w.begin() + 1, w.end(), listed))
            continue;
        const auto a = platform::parseNumeric(std::string(w[0]).c_str(), 0);
        if (a && std::none_of(found.begin(), found.end(), [&](const platform::Address &f) {
                return f.ip == a->ip && f.scope == a->scope;
            }))
            found.push_back(*a);
    }
    return found;
}

std::vector<platform::Address> lookUpHostsFile(const std::string &path, std::string_view name)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text;
    std::array<char, 16384> chunk;
    // The byte count decides, not the stream state: the last short read sets failbit yet delivers
    // data. A 20000-byte file comes as 16384, then 3616, then 0.
    while (in.read(chunk.data(), std::streamsize(chunk.size())), in.gcount() > 0) {
        const std::size_t got = std::size_t(in.gcount());
        // Tested before appending, so text never passes the limit; a file of exactly that size is
        // still read.
        if (text.size() + got > kMaxHostsFile)
            return {};
        text.append(chunk.data(), got);
    }
    return hostsFileAddresses(text, name);
}

} // namespace vaduv
