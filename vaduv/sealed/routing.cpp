// SPDX-License-Identifier: MIT
#include "routing.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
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

std::size_t Index::HostHash::operator()(const Host &h) const
{
    // Listed addresses are the peers file's, not a sender's choice: no need for a keyed hash.
    char bytes[16 + 2 + 1];
    std::memcpy(bytes, h.ip.data(), 16);
    std::memcpy(bytes + 16, &h.port, 2);
    bytes[18] = char(h.anyPort);
    return std::hash<std::string_view>()(std::string_view(bytes, sizeof bytes));
}

Index::Index(const peers::Table &table)
{
    m_hosts.reserve(table.peers.size());
    for (std::uint32_t i = 0; i < table.peers.size(); ++i) {
        const peers::Peer &p = table.peers[i];
        for (std::size_t r = 0; r < kRequests; ++r)
            if (peers::receives(p.role, peers::Request(r)) && m_eligible[r]++ == 0)
                m_firstEligible[r] = i;
        bool wide = false;
        for (const peers::AddressRule &rule : p.addresses) {
            if (rule.prefix < 128) {
                wide = true;
                continue;
            }
            auto &listed = m_hosts[{rule.ip, rule.port.value_or(0), !rule.port}];
            if (listed.empty() || listed.back() != i)
                listed.push_back(i);
        }
        if (wide)
            m_networks.push_back(i);
    }
}

Route route(const peers::Table &table, const Index &index, peers::Request request,
            const platform::Address &destination)
{
    const auto r = std::size_t(request);
    if (index.m_eligible[r] == 1)
        return {index.m_firstEligible[r], {}};
    // The one peer that receives this kind and covers the destination, if there is just one.
    std::optional<std::uint32_t> found;
    bool more = false;
    auto consider = [&](std::uint32_t i) {
        if (!peers::receives(table.peers[i].role, request) || found == i)
            return;
        more = more || found.has_value();
        found = i;
    };
    for (const Index::Host &h : {Index::Host{destination.ip, destination.port, false},
                                 Index::Host{destination.ip, 0, true}})
        if (const auto it = index.m_hosts.find(h); it != index.m_hosts.end())
            std::for_each(it->second.begin(), it->second.end(), consider);
    for (const std::uint32_t i : index.m_networks)
        if (table.peers[i].covers(destination))
            consider(i);
    if (index.m_eligible[r] > 1 && found && !more)
        return {*found, {}};
    return route(table, request, destination); // none or several: the visit names them
}

} // namespace vaduv::routing
