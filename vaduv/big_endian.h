// SPDX-License-Identifier: MIT
// Unsigned fields of n bytes (1 to 8), most significant first: the byte order of every field
// of the sealed forms.
#ifndef VADUV_BIG_ENDIAN_H
#define VADUV_BIG_ENDIAN_H

#include <cstddef>
#include <cstdint>

namespace vaduv {

inline void putBig(std::uint8_t *p, std::uint64_t v, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = std::uint8_t(v >> (8 * (n - 1 - i)));
}

inline std::uint64_t getBig(const std::uint8_t *p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace vaduv

#endif // VADUV_BIG_ENDIAN_H
