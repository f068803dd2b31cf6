// SPDX-License-Identifier: MIT
// libFuzzer target for the datagram decoder: no input may crash it or read past its end,
// and whatever it accepts must encode back to the very same bytes.
#include "vaduv/protocol.h"

#include <array>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vaduv::proto;
    const auto m = decode(std::span<const std::uint8_t>(data, size));
    if (!m)
        return 0;
    std::array<std::uint8_t, kMaxDatagram> out;
    const std::size_t n = encode(*m, out);
    if (n != size || std::memcmp(out.data(), data, size) != 0)
        std::abort();
    return 0;
}
