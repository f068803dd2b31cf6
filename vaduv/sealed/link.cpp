// SPDX-License-Identifier: MIT
#include "link.h"

#include <algorithm>

namespace vaduv::sealed {

// Seals and opens datagrams under one shared key ring by passing the ring's keys, a binding and
// the caller's buffers to seal::seal and seal::open. A request is sealed with its destination's
// binding and opened with the listener's own; answers go out and come back with an empty one.
// openRequest leaves a pointer into the ring in Opened, and sealAnswer seals with it. Port 4660
// (0x1234) ends a binding with the bytes 0x12, 0x34.
Binding bindingOf(const std::array<std::uint8_t, 16> &ip, std::uint16_t port)
{
    Binding b{};
    std::copy(ip.begin(), ip.end(), b.begin());
    b[16] = std::uint8_t(port >> 8);
    b[17] = std::uint8_t(port);
    return b;
}

std::size_t RingKeys::sealRequest(const platform::Address &to, const seal::Inner &inner,
                                  std::span<const std::uint8_t> plain,
                                  std::span<std::uint8_t> out) const
{
    return seal::seal(m_ring.current, bindingOf(to), inner, plain, out);
}

std::optional<Opened> RingKeys::openAnswer(const platform::Address &,
                                           std::span<const std::uint8_t> datagram,
                                           std::span<std::uint8_t> buffer) const
{
    // Answers are bound by what they echo (sender id, sequence, instance), not by address.
    const auto o = seal::open(m_ring, {}, datagram, buffer);
    // Requests went out under the current key, so an answer that needed the next key cannot belong
    // to one.
    if (!o || o->withNext)
        return std::nullopt;
    return Opened{o->inner, o->plain, &m_ring.current};
}

std::optional<Opened> RingKeys::openRequest(const Binding &local, const platform::Address &,
                                            std::span<const std::uint8_t> datagram,
                                            std::span<std::uint8_t> buffer) const
{
    const auto o = seal::open(m_ring, local, datagram, buffer);
    if (!o)
        return std::nullopt;
    return Opened{o->inner, o->plain, o->withNext ? &*m_ring.next : &m_ring.current};
}

std::size_t RingKeys::sealAnswer(const Opened &request, const seal::Inner &inner,
                                 std::span<const std::uint8_t> plain,
                                 std::span<std::uint8_t> out) const
{
    // A null key yields 0, the size that also reports a failed seal.
    return request.key ? seal::seal(*request.key, {}, inner, plain, out) : 0;
}

} // namespace vaduv::sealed
