// SPDX-License-Identifier: MIT
#include "binding.h"

#include <algorithm>

namespace vaduv::sealed {

// Lays out an endpoint as 18 bytes, high port byte first: port 443 ends it with 1, 187.
Binding bindingOf(const std::array<std::uint8_t, 16> &ip, std::uint16_t port)
{
    Binding b{};
    std::copy(ip.begin(), ip.end(), b.begin());
    b[16] = std::uint8_t(port >> 8);
    b[17] = std::uint8_t(port);
    return b;
}

} // namespace vaduv::sealed
