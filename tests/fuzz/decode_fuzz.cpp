// SPDX-License-Identifier: MIT
// libFuzzer target for the datagram decoders: no input may crash them or read past its end.
// Plain: whatever decodes must encode back to the very same bytes. Sealed: the input is
// opened as a sealed request bound to the fuzz listener's endpoint (a listener's first step
// with a key) and as an answer (a sender's), and also sealed itself, which must open to the
// very same bytes, instance and stamp, and only where it was bound.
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

    // The endpoint the fuzz listener is bound to (::1, port 9000), and another one.
    static constexpr std::array<std::uint8_t, seal::kBindingSize> here = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23, 0x28};
    static constexpr std::array<std::uint8_t, seal::kBindingSize> there = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23, 0x29};
    std::array<std::uint8_t, kMaxDatagram> opened;
    // Forging needs the key: reaching a decode here is itself a find.
    if (const auto o = seal::open(ring(), here, input, opened))
        (void)decode(o->plain, Form::Plain);
    if (const auto o = seal::open(ring(), {}, input, opened))
        (void)decode(o->plain, Form::Sealed);

    std::array<std::uint8_t, kMaxDatagram + seal::kOverhead> sealed;
    const seal::Inner inner{std::uint64_t(size) * 0x9E3779B97F4A7C15ull, -std::int64_t(size)};
    const std::size_t n = seal::seal(ring().current, here, inner, input, sealed);
    if (size + seal::kOverhead > seal::kMaxSealed) {
        if (n != 0)
            std::abort(); // never more than one datagram
        return 0;
    }
    if (n != size + seal::kOverhead)
        std::abort();
    const std::span<const std::uint8_t> datagram(sealed.data(), n);
    const auto o = seal::open(ring(), here, datagram, opened);
    if (!o || o->inner.instance != inner.instance || o->inner.stamp != inner.stamp
        || o->plain.size() != size || o->withNext
        || (size && std::memcmp(o->plain.data(), data, size) != 0))
        std::abort();
    if (seal::open(ring(), there, datagram, opened) || seal::open(ring(), {}, datagram, opened))
        std::abort(); // bound to one endpoint: opens nowhere else
    return 0;
}
