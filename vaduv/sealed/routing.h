// SPDX-License-Identifier: MIT
// Which listed peer a request is sealed for: the one peer that receives its kind and whose
// addresses cover the destination (an entry's port, when it has one, must be the
// destination's). When a single peer receives that kind at all, it takes every destination,
// so a pair of programs needs no addresses. No peer, or more than one, is an error that names
// the candidates: the sender never guesses.
#ifndef VADUV_SEALED_ROUTING_H
#define VADUV_SEALED_ROUTING_H

#include "peers.h"

#include "../platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaduv::routing {

struct Route {
    std::optional<std::size_t> peer; // index into the table's peers; nullopt: see reason
    std::string reason;
    bool ambiguous = false; // more than one peer covers the destination (else: none does)
};

// Visits every peer: what a table without an index takes, and how a refusal names the
// candidates.
Route route(const peers::Table &table, peers::Request request,
            const platform::Address &destination);

// The same answers from a look-up instead of a visit to every peer (a controller lists
// hundreds of stations and routes every request): the peers whose rule names one address, by
// that address, and the few with a network. Built once per table, which it must match.
class Index {
public:
    Index() = default;
    explicit Index(const peers::Table &table);

    friend Route route(const peers::Table &table, const Index &index, peers::Request request,
                       const platform::Address &destination);

private:
    struct Host {
        std::array<std::uint8_t, 16> ip{};
        std::uint16_t port = 0;
        bool anyPort = true;
        bool operator==(const Host &) const = default;
    };
    struct HostHash {
        std::size_t operator()(const Host &h) const;
    };

    static constexpr std::size_t kRequests = 3;
    std::array<std::size_t, kRequests> m_eligible{};      // peers that receive each kind
    std::array<std::size_t, kRequests> m_firstEligible{};
    std::unordered_map<Host, std::vector<std::uint32_t>, HostHash> m_hosts;
    std::vector<std::uint32_t> m_networks; // peers with a rule wider than one address
};

Route route(const peers::Table &table, const Index &index, peers::Request request,
            const platform::Address &destination);

// The same answers for a file checked but not built (a sender's): only the peers that may
// receive the request are built, from their lines. peerOf gives a peer as its owner keeps it
// built (a sender's keyed table: once, not per request); without it they are built here.
using PeerOf = std::function<const peers::Peer &(std::uint32_t row)>;
Route route(const peers::Lines &lines, peers::Request request, const platform::Address &destination,
            const PeerOf &peerOf = {});

} // namespace vaduv::routing

#endif // VADUV_SEALED_ROUTING_H
