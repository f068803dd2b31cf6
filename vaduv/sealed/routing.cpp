// SPDX-License-Identifier: MIT
#include "routing.h"

#include <vector>

namespace vaduv::routing {
namespace {

// A fleet has hundreds of stations: name a few, count the rest.
std::string nameList(const peers::Table &table, const std::vector<std::size_t> &which)
{
    constexpr std::size_t kShown = 5;
    std::string s;
    for (std::size_t i = 0; i < which.size() && i < kShown; ++i)
        s += (i ? ", " : "") + table.peers[which[i]].name;
    if (which.size() > kShown)
        s += " and " + std::to_string(which.size() - kShown) + " more";
    return s;
}

const char *receiversOf(peers::Request request)
{
    switch (request) {
    case peers::Request::Command: return "station";
    case peers::Request::Status: return "controller";
    case peers::Request::Ping: break;
    }
    return "peer";
}

} // namespace

Route route(const peers::Table &table, peers::Request request,
            const platform::Address &destination)
{
    // Every request takes this path: count without allocating, name the peers only on failure.
    std::size_t eligible = 0, covering = 0, firstEligible = 0, firstCovering = 0;
    for (std::size_t i = 0; i < table.peers.size(); ++i) {
        const peers::Peer &p = table.peers[i];
        if (!peers::receives(p.role, request))
            continue;
        if (eligible++ == 0)
            firstEligible = i;
        if (p.covers(destination) && covering++ == 0)
            firstCovering = i;
    }
    if (eligible == 1)
        return {firstEligible, {}};
    if (eligible > 1 && covering == 1)
        return {firstCovering, {}};

    const std::string kind = receiversOf(request);
    if (eligible == 0)
        return {std::nullopt, "the peers file lists no " + kind + " to send this to"};
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < table.peers.size(); ++i) {
        const peers::Peer &p = table.peers[i];
        if (peers::receives(p.role, request) && (covering == 0 || p.covers(destination)))
            candidates.push_back(i);
    }
    const std::string where = platform::toText(destination);
    if (covering == 0)
        return {std::nullopt, "no " + kind + " in the peers file covers " + where + " (" + kind
                                  + "s: " + nameList(table, candidates) + ")"};
    return {std::nullopt, where + " is covered by more than one " + kind + ": "
                              + nameList(table, candidates), true};
}

} // namespace vaduv::routing
