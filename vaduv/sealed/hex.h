// SPDX-License-Identifier: MIT
// Hex digits for the text forms of keys: 64 digits for 32 bytes, either case read, lowercase
// written.
#ifndef VADUV_SEALED_HEX_H
#define VADUV_SEALED_HEX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaduv::hex {

constexpr int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// digit() for every byte: a peers file of 100,000 keys is read on every change.
inline constexpr auto kDigitOf = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[std::size_t(c)] = std::int8_t(digit(char(c)));
    return t;
}();

// Exactly 2*N hex digits, nothing else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse(std::string_view s)
{
    if (s.size() != 2 * N)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = kDigitOf[std::uint8_t(s[2 * i])], lo = kDigitOf[std::uint8_t(s[2 * i + 1])];
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

template <std::size_t N>
std::string text(const std::array<std::uint8_t, N> &bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * N + 1);
    for (const std::uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

} // namespace vaduv::hex

#endif // VADUV_SEALED_HEX_H
