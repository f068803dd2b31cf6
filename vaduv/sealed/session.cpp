// SPDX-License-Identifier: MIT
#include "session.h"

#include "../big_endian.h"
#include "../protocol.h"

#include <array>

namespace vaduv::sealed {
namespace {

static_assert(kMaxTransport == proto::kMaxDatagram);
constexpr std::size_t kStampSize = 8;
constexpr std::uint8_t kTransportType = 4;

bool isTransport(std::span<const std::uint8_t> datagram)
{
    return datagram.size() >= kTransportHeader && datagram[0] == proto::kMagic0
           && datagram[1] == proto::kMagic1 && datagram[2] == kSessionVersion
           && datagram[3] == kTransportType;
}

} // namespace

Session::Session(Side side, std::uint32_t localIndex, std::uint32_t remoteIndex,
                 const noise::SymmetricState::Split &keys, std::int64_t createdUs)
    : m_side(side), m_localIndex(localIndex), m_remoteIndex(remoteIndex), m_createdUs(createdUs),
      m_send(side == Side::Initiator ? keys.initiatorToResponder : keys.responderToInitiator),
      m_receive(side == Side::Initiator ? keys.responderToInitiator : keys.initiatorToResponder)
{
}

std::size_t Session::seal(std::int64_t stamp, std::span<const std::uint8_t> plain,
                          std::span<std::uint8_t> out) const
{
    const std::size_t size = plain.size() + kTransportOverhead;
    if (plain.size() > kMaxTransport - kTransportOverhead || out.size() < size)
        return 0; // checked before a counter is taken, so none is spent on it
    // Counters are never handed out twice: a nonce used twice under one key gives the key
    // stream away. Past the limit fetch_add keeps counting, and 2^64 calls are out of reach.
    const std::uint64_t counter = m_nextCounter.fetch_add(1, std::memory_order_relaxed);
    if (counter >= kRejectAfterMessages)
        return 0;

    // Copied before out is written, so that plain may lie in out.
    std::array<std::uint8_t, kMaxTransport> inner; // stamp, then the datagram
    putBig(inner.data(), std::uint64_t(stamp), kStampSize);
    std::copy(plain.begin(), plain.end(), inner.begin() + kStampSize);
    out[0] = proto::kMagic0;
    out[1] = proto::kMagic1;
    out[2] = kSessionVersion;
    out[3] = kTransportType;
    putBig(&out[4], m_remoteIndex, 4);
    putBig(&out[8], counter, 8);
    const noise::Outcome sealed =
        m_send.encrypt(counter, out.first(kTransportHeader),
                       std::span(inner).first(kStampSize + plain.size()), out.subspan(kTransportHeader));
    if (!sealed.ok())
        return 0;
    return kTransportHeader + sealed.size;
}

std::optional<Session::Opened> Session::open(std::span<const std::uint8_t> datagram,
                                             std::span<std::uint8_t> buffer, std::int64_t nowUs) const
{
    if (!isTransport(datagram) || datagram.size() < kTransportOverhead || datagram.size() > kMaxTransport)
        return std::nullopt;
    if (getBig(&datagram[4], 4) != m_localIndex)
        return std::nullopt;
    const std::size_t innerSize = datagram.size() - kTransportHeader - noise::kTagSize;
    if (buffer.size() < innerSize)
        return std::nullopt;
    const std::uint64_t counter = getBig(&datagram[8], 8);
    {
        // Cheap refusal of a replay before any decryption; nothing recorded yet.
        const std::lock_guard lock(m_windowMutex);
        if (!m_window.fresh(counter))
            return std::nullopt;
    }
    const noise::Outcome opened = m_receive.decrypt(counter, datagram.first(kTransportHeader),
                                                    datagram.subspan(kTransportHeader), buffer);
    if (!opened.ok() || opened.size != innerSize)
        return std::nullopt;
    {
        // Recorded only now that it authenticated; another thread may have taken the same
        // counter while this one decrypted, and then this copy is the replay.
        const std::lock_guard lock(m_windowMutex);
        if (!m_window.take(counter))
            return std::nullopt;
    }
    noteOpened(nowUs);
    return Opened{std::int64_t(getBig(buffer.data(), kStampSize)),
                  buffer.subspan(kStampSize, innerSize - kStampSize)};
}

std::optional<std::uint32_t> Session::receiverIndex(std::span<const std::uint8_t> datagram)
{
    if (!isTransport(datagram))
        return std::nullopt;
    return std::uint32_t(getBig(&datagram[4], 4));
}

} // namespace vaduv::sealed
