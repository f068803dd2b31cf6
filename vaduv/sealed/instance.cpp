// SPDX-License-Identifier: MIT
#include "instance.h"

#include "../platform.h"

#include <array>

namespace vaduv::sealed {
namespace {

std::uint64_t randomInstanceId()
{
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t id = 0;
    if (platform::randomBytes(bytes)) {
        for (const std::uint8_t b : bytes)
            id = id << 8 | b;
    } else { // no entropy source: the clock still differs at every bind
        id = std::uint64_t(platform::bootTimeUs()) * 0x9E3779B97F4A7C15ull;
    }
    return id != 0 ? id : 1;
}

} // namespace

Instance::Instance() : m_id(randomInstanceId()), m_origin(platform::bootTimeUs()) {}

std::int64_t Instance::nowUs() const
{
    return platform::bootTimeUs() - m_origin;
}

} // namespace vaduv::sealed
