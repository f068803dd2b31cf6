// SPDX-License-Identifier: MIT
// libFuzzer target for the datagram decoders: no input may crash them or read past its end.
// Plain: whatever decodes must encode back to the very same bytes. Sealed: the input is
// opened as a sealed datagram (a listener's first step with a key), and also sealed itself,
// which must open to the very same bytes and stamp.
#include "vaduv/protocol.h"
#include "vaduv/sealed/seal.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

const vaduv::seal::KeyRing &ring()
{
    static const vaduv::seal::KeyRing r = [] {
        vaduv::seal::KeyRing k;
        vaduv::seal::KeyBytes bytes{};
        bytes.fill(0x5A);
        k.current = vaduv::seal::makeKey(bytes);
        bytes.fill(0xA5);
        k.next = vaduv::seal::makeKey(bytes);
        return k;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vaduv::proto;
    namespace seal = vaduv::seal;
    const std::span<const std::uint8_t> input(data, size);
    const auto m = decode(input);
    if (m) {
        std::array<std::uint8_t, kMaxDatagram> out;
        const std::size_t n = encode(*m, out);
        if (n != size || std::memcmp(out.data(), data, size) != 0)
            std::abort();
    }
    if (!seal::available())
        return 0;

    std::array<std::uint8_t, kMaxDatagram> opened;
    if (const auto o = seal::open(ring(), input, opened))
        (void)decode(o->plain); // forging needs the key: reaching here is itself a find

    std::array<std::uint8_t, kMaxDatagram + seal::kOverhead> sealed;
    const std::size_t n = seal::seal(ring().current, size, input, sealed);
    if (n != size + seal::kOverhead)
        std::abort();
    const auto o = seal::open(ring(), std::span(sealed.data(), n), opened);
    if (!o || o->stamp != size || o->plain.size() != size || o->withNext
        || (size && std::memcmp(o->plain.data(), data, size) != 0))
        std::abort();
    return 0;
}
