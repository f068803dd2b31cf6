// SPDX-License-Identifier: MIT
#include "identity_keys.h"

#include "../debug.h"
#include "../protocol.h"
#include "routing.h"

namespace vaduv::sealed {
namespace {

// Shared by route() and openRequest(), so that sender and listener class a message alike: Start,
// Stop and SetFields all need the one Command permission.
std::optional<peers::Request> requestOf(proto::Type t)
{
    switch (t) {
    case proto::Type::Ping: return peers::Request::Ping;
    case proto::Type::Start:
    case proto::Type::Stop:
    case proto::Type::SetFields: return peers::Request::Command;
    case proto::Type::Status: return peers::Request::Status;
    default: return std::nullopt; // answers are never sealed as requests
    }
}

} // namespace

routing::Route IdentityKeys::route(const platform::Address &to, std::span<const std::uint8_t> plain) const
{
    const auto m = proto::decode(plain);
    const auto request = m ? requestOf(m->header.type) : std::nullopt;
    if (!request)
        return {std::nullopt, "not a request"};
    auto r = m_table.route(*request, to);
    // Cleared before the result is looked at: when no single peer is found, sealRequest() must not
    // go on with the set of an earlier call.
    m_sealedWith = nullptr;
    if (r.peer) {
        const peerkeys::KeySets &sets = m_table.sets(std::uint32_t(*r.peer));
        if (sets.empty())
            return {std::nullopt, "no keys for peer '" + m_table.peer(std::uint32_t(*r.peer)).name + "'"};
        // Points into the table, not at a copy. The first set seals, and openAnswer() then tries
        // that one alone.
        m_sealedWith = &sets.front();
    }
    return r;
}

std::size_t IdentityKeys::sealRequest(const platform::Address &to, const seal::Inner &inner,
                                      std::span<const std::uint8_t> plain,
                                      std::span<std::uint8_t> out) const
{
    // Routed once per request (every copy goes to the same peer).
    if (!m_sealedWith && !route(to, plain).peer)
        return 0;
    // The binding made from the destination goes into the seal; openRequest() passes the
    // listener's own as the counterpart.
    return seal::seal(m_sealedWith->keys.send, bindingOf(to), inner, plain, out);
}

std::optional<Opened> IdentityKeys::openAnswer(const platform::Address &,
                                               std::span<const std::uint8_t> datagram,
                                               std::span<std::uint8_t> buffer) const
{
    // Answers are bound by what they echo, as with one key; only the pair's key opens them.
    if (!m_sealedWith)
        return std::nullopt;
    // The empty binding matches the one sealAnswer() passes; the two must change together.
    const auto o = seal::open(m_sealedWith->keys.receive, {}, datagram, buffer);
    if (!o)
        return std::nullopt;
    return Opened{o->inner, o->plain, &m_sealedWith->keys.receive};
}

std::optional<Opened> IdentityKeys::openRequest(const Binding &local, const platform::Address &from,
                                                std::span<const std::uint8_t> datagram,
                                                std::span<std::uint8_t> buffer) const
{
    // Reset for each datagram, so refusal() never reports the verdict on an earlier one.
    m_refusal = nullptr;
    // Must stay ahead of the read of datagram[3] below, which checks no length itself.
    if (!seal::looksSealed(datagram))
        return std::nullopt;
    // The id is a single byte, so sets of different peers can share one: with two sets under 0x2A,
    // both are tried, and the one that opens the datagram names the sender.
    for (const peerkeys::SetIndex at : m_table.receiveIndex()[datagram[3]]) {
        const peerkeys::KeySet &set = m_table.sets(at.peer)[at.set];
        const auto o = seal::open(set.keys.receive, local, datagram, buffer);
        if (!o)
            continue;
        // Opened: it comes from this peer. Whether the peer may ask this is the peers file's.
        const peers::Peer &peer = m_table.peer(at.peer);
        const auto m = proto::decode(o->plain);
        const auto request = m ? requestOf(m->header.type) : std::nullopt;
        const std::uint64_t share = m_table.replayShare(at.peer);
        if (!request) // the admission drops what is no request
            return Opened{o->inner, o->plain, &set.keys.send, share};
        // Only a Status request carries a recorder id to check; for a command or a ping admit()
        // gets an empty one.
        const std::string_view recorder = *request == peers::Request::Status ? m->status.recorderId : "";
        const auto verdict = authorization::admit(peer, *request, from, recorder);
        if (verdict != authorization::Verdict::Allowed) {
            m_refusal = authorization::why(verdict);
            if (debugEnabled())
                debugLine("listener refused a request of peer %s from %s: %s", peer.name.c_str(),
                          platform::toText(from).c_str(), m_refusal);
            // Returns rather than trying the next set: the key that opened the datagram has
            // already settled who sent it, and refusal() now holds the reason.
            return std::nullopt;
        }
        // The sending key comes from the set that opened the request, which need not be the peer's
        // first, so the answer matches the set the sender kept in m_sealedWith.
        return Opened{o->inner, o->plain, &set.keys.send, share};
    }
    return std::nullopt;
}

// Takes the key from the request instead of looking the peer up again; a request without one gives
// 0, nothing sealed.
std::size_t IdentityKeys::sealAnswer(const Opened &request, const seal::Inner &inner,
                                     std::span<const std::uint8_t> plain,
                                     std::span<std::uint8_t> out) const
{
    // openRequest named the pair's sending key: the answer opens at that peer only.
    return request.key ? seal::seal(*request.key, {}, inner, plain, out) : 0;
}

} // namespace vaduv::sealed
