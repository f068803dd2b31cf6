// SPDX-License-Identifier: MIT
#include "routing.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vaduv::routing {
namespace {

// A fleet has hundreds of stations: name a few, count the rest.
constexpr std::size_t kShown = 5;

// total is the full number of peers and shown the names already cut to size, so the difference
// becomes the tail: five names out of 12 end in "and 7 more".
std::string nameList(const std::vector<std::string> &shown, std::size_t total)
{
    std::string s;
    for (std::size_t i = 0; i < shown.size(); ++i)
        s += (i ? ", " : "") + shown[i];
    if (total > shown.size())
        s += " and " + std::to_string(total - shown.size()) + " more";
    return s;
}

// Copies at most kShown names but passes the full count on, so peers left out are still counted.
std::string nameList(const peers::Table &table, const std::vector<std::size_t> &which)
{
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < which.size() && i < kShown; ++i)
        shown.push_back(table.peers[which[i]].name);
    return nameList(shown, which.size());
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

// No peer to send to: none receives the request (names empty), none covers the destination,
// or several do (ambiguous).
Route refusal(peers::Request request, const platform::Address &destination, bool ambiguous,
              const std::string &names)
{
    // Empty names can only stand for "no receiver", so a caller that found receivers must pass at
    // least one name.
    const std::string kind = receiversOf(request);
    if (names.empty())
        return {std::nullopt, "the peers file lists no " + kind + " to send this to"};
    const std::string where = platform::toText(destination);
    if (!ambiguous)
        return {std::nullopt, "no " + kind + " in the peers file covers " + where + " (" + kind
                                  + "s: " + names + ")"};
    // Only this refusal sets Route::ambiguous; the two above leave it false.
    return {std::nullopt, where + " is covered by more than one " + kind + ": " + names, true};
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
        // The count before the increment is zero just once, so the index kept is that of the first
        // match in table order.
        if (eligible++ == 0)
            firstEligible = i;
        if (p.covers(destination) && covering++ == 0)
            firstCovering = i;
    }
    // Tested before coverage, since a sole receiver takes destinations that its addresses do not
    // cover.
    if (eligible == 1)
        return {firstEligible, {}};
    if (eligible > 1 && covering == 1)
        return {firstCovering, {}};

    if (eligible == 0)
        return refusal(request, destination, false, {});
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < table.peers.size(); ++i) {
        const peers::Peer &p = table.peers[i];
        // With no peer covering, every receiver is a candidate; otherwise only those that cover.
        // Of three stations where two cover the destination, the two are named and the refusal is
        // ambiguous.
        if (peers::receives(p.role, request) && (covering == 0 || p.covers(destination)))
            candidates.push_back(i);
    }
    return refusal(request, destination, covering > 0, nameList(table, candidates));
}

std::size_t Index::HostHash::operator()(const Host &h) const
{
    // Listed addresses are the peers file's, not a sender's choice: no need for a keyed hash.
    char bytes[16 + 2 + 1];
    // The fields are packed by hand into 19 bytes, so padding inside Host never enters the hash
    // and equal hosts hash alike.
    std::memcpy(bytes, h.ip.data(), 16);
    std::memcpy(bytes + 16, &h.port, 2);
    bytes[18] = char(h.anyPort);
    return std::hash<std::string_view>()(std::string_view(bytes, sizeof bytes));
}

Index::Index(const peers::Table &table)
{
    m_hosts.reserve(table.peers.size());
    // Rows go in ascending order: m_firstEligible keeps the lowest one, and each list in m_hosts
    // stays sorted.
    for (std::uint32_t i = 0; i < table.peers.size(); ++i) {
        const peers::Peer &p = table.peers[i];
        // The loop index doubles as the Request value, and route() indexes with the same cast, so
        // kRequests has to match the number of request kinds.
        for (std::size_t r = 0; r < kRequests; ++r)
            if (peers::receives(p.role, peers::Request(r)) && m_eligible[r]++ == 0)
                m_firstEligible[r] = i;
        bool wide = false;
        for (const peers::AddressRule &rule : p.addresses) {
            // A prefix of 128 names one address and can be looked up. Anything shorter is a
            // network, and the flag lists its peer once however many networks it has.
            if (rule.prefix < 128) {
                wide = true;
                continue;
            }
            // A rule without a port is stored as port 0 with anyPort set, which keeps it apart
            // from a rule that names port 0.
            auto &listed = m_hosts[{rule.ip, rule.port.value_or(0), !rule.port}];
            // Looking at the last entry is enough to drop a repeated rule, because one peer's rows
            // are added before the next peer's.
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
    // Stays true once a second peer is found, even though found moves on to the latest one.
    bool more = false;
    auto consider = [&](std::uint32_t i) {
        // One peer can be reached by several rules, such as an exact port and any port, or an
        // address and a network; it must not count as two.
        if (!peers::receives(table.peers[i].role, request) || found == i)
            return;
        more = more || found.has_value();
        found = i;
    };
    // A single-address rule that matches is stored under one of two keys: with the destination's
    // port, or for any port.
    for (const Index::Host &h : {Index::Host{destination.ip, destination.port, false},
                                 Index::Host{destination.ip, 0, true}})
        if (const auto it = index.m_hosts.find(h); it != index.m_hosts.end())
            std::for_each(it->second.begin(), it->second.end(), consider);
    for (const std::uint32_t i : index.m_networks)
        if (table.peers[i].covers(destination))
            consider(i);
    if (index.m_eligible[r] > 1 && found && !more)
        return {*found, {}};
    // The slower visit runs only when the look-up gives no single peer, and it decides again from
    // the table, so the wording of refusals lives in one place.
    return route(table, request, destination); // none or several: the visit names them
}

Route route(const peers::Lines &lines, peers::Request request, const platform::Address &destination,
            const PeerOf &given)
{
    std::unordered_map<std::uint32_t, peers::Peer> built; // without given: each peer once here
    // The fallback returns references into built. They stay valid while it grows, since an
    // unordered_map does not move its elements on a rehash.
    const PeerOf peerOf = given ? given : PeerOf([&](std::uint32_t row) -> const peers::Peer & {
        auto it = built.find(row);
        if (it == built.end())
            it = built.emplace(row, lines.peer(row)).first;
        return it->second;
    });
    // Both early returns use the counts alone, so no peer is built for them.
    if (lines.receivers(request) == 1)
        return {lines.firstReceiver(request), {}};
    if (lines.receivers(request) == 0)
        return refusal(request, destination, false, {});
    // Every peer that receives the request and covers the destination, in the file's order.
    std::vector<std::uint32_t> covering;
    auto consider = [&](std::uint32_t row) {
        // The order matters for cost: role and duplicates are checked first, and only a new
        // receiver is built to test its addresses.
        if (peers::receives(lines.role(row), request)
            && std::find(covering.begin(), covering.end(), row) == covering.end()
            && peerOf(row).covers(destination))
            covering.push_back(row);
    };
    lines.eachListing(destination, false, consider);
    lines.eachListing(destination, true, consider);
    // The rule itself is tested first, so a peer whose networks do not match is not built on their
    // account.
    for (const peers::Lines::WideRule &w : lines.wideRules())
        if (w.rule.coversDestination(destination))
            consider(w.row);
    if (covering.size() == 1)
        return {covering.front(), {}};
    // Rows were collected listing by listing; sorting restores file order, so the names shown are
    // the first ones in the file.
    std::sort(covering.begin(), covering.end());
    const bool ambiguous = !covering.empty();
    // Taken before covering is refilled below, where it stops at kShown. With 200 stations and
    // none covering, total stays 200 and the message names five "and 195 more".
    const std::size_t total = ambiguous ? covering.size() : lines.receivers(request);
    if (!ambiguous) // none covers it: name the first few that receive it
        for (std::uint32_t row = 0; row < lines.size() && covering.size() < kShown; ++row)
            if (peers::receives(lines.role(row), request))
                covering.push_back(row);
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < covering.size() && i < kShown; ++i)
        shown.push_back(peerOf(covering[i]).name);
    return refusal(request, destination, ambiguous, nameList(shown, total));
}

} // namespace vaduv::routing
