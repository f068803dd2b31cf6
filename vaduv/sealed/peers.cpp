// SPDX-License-Identifier: MIT
#include "peers.h"
#include "../text_file.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace vaduv::peers {
namespace {

constexpr std::size_t kMaxName = 64;

// Fields are separated by spaces and tabs; a '\r' of a Windows line end counts as one too.
constexpr std::string_view kBlanks = " \t\r";

bool blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

bool validName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxName
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                   || c == '.' || c == '_' || c == '-';
           });
}

template <typename T>
std::optional<T> number(std::string_view s)
{
    T v{};
    if (s.empty() || s[0] == '+' || s[0] == '-')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<platform::Address> numeric(std::string_view s)
{
    return platform::parseNumeric(std::string(s).c_str(), 0);
}

bool prefixMatches(const std::array<std::uint8_t, 16> &net, unsigned prefix,
                   const std::array<std::uint8_t, 16> &ip)
{
    const unsigned whole = prefix / 8, bits = prefix % 8;
    if (!std::equal(net.begin(), net.begin() + whole, ip.begin()))
        return false;
    if (bits == 0)
        return true;
    const std::uint8_t mask = std::uint8_t(0xFF << (8 - bits));
    return (net[whole] & mask) == (ip[whole] & mask);
}

bool hostBitsClear(const std::array<std::uint8_t, 16> &net, unsigned prefix)
{
    for (unsigned bit = prefix; bit < 128; ++bit)
        if (net[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    return true;
}

std::optional<Role> parseRole(std::string_view s)
{
    if (s == "controller")
        return Role::Controller;
    if (s == "station")
        return Role::Station;
    return std::nullopt;
}

} // namespace

bool sends(Role role, Request request)
{
    switch (request) {
    case Request::Ping: return true;
    case Request::Command: return role == Role::Controller;
    case Request::Status: return role == Role::Station;
    }
    return false;
}

bool receives(Role role, Request request)
{
    switch (request) {
    case Request::Ping: return true;
    case Request::Command: return role == Role::Station;
    case Request::Status: return role == Role::Controller;
    }
    return false;
}

const char *roleName(Role role)
{
    return role == Role::Controller ? "controller" : "station";
}

bool AddressRule::coversHost(const platform::Address &a) const
{
    return prefixMatches(ip, prefix, a.ip);
}

bool AddressRule::coversDestination(const platform::Address &a) const
{
    return coversHost(a) && (!port || *port == a.port);
}

bool Peer::mayUse(const platform::Address &source) const
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const AddressRule &r) { return r.coversHost(source); });
}

bool Peer::covers(const platform::Address &destination) const
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const AddressRule &r) { return r.coversDestination(destination); });
}

bool Peer::mayReportFor(std::string_view recorderId) const
{
    return !recorders
        || std::find(recorders->begin(), recorders->end(), recorderId) != recorders->end();
}

std::string Problem::text() const
{
    return line ? "line " + std::to_string(line) + ": " + reason : reason;
}

std::optional<AddressRule> parseAddress(std::string_view text, std::string &reason)
{
    AddressRule rule;
    if (text == "any") {
        rule.prefix = 0;
        return rule;
    }
    std::string_view host = text;
    std::optional<unsigned> prefix;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        host = text.substr(0, slash);
        prefix = number<unsigned>(text.substr(slash + 1));
        if (!prefix) {
            reason = "'" + std::string(text) + "': the prefix length is not a number";
            return std::nullopt;
        }
    } else if (!text.empty() && text[0] == '[') {
        // "[v6]" or "[v6]:port"
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            reason = "'" + std::string(text) + "': no closing ']'";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            const auto port = rest[0] == ':' ? number<std::uint16_t>(rest.substr(1)) : std::nullopt;
            if (!port || *port == 0) {
                reason = "'" + std::string(text) + "': not a port after ']'";
                return std::nullopt;
            }
            rule.port = port;
        }
        if (host.find(':') == std::string_view::npos) {
            reason = "'" + std::string(text) + "': brackets are for IPv6 addresses";
            return std::nullopt;
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // One colon: IPv4 (or a name) with a port. Two or more: a bare IPv6 address.
        host = text.substr(0, colon);
        const auto port = number<std::uint16_t>(text.substr(colon + 1));
        if (!port || *port == 0) {
            reason = "'" + std::string(text) + "': not a port (1 to 65535) after ':'";
            return std::nullopt;
        }
        rule.port = port;
    }
    const auto address = numeric(host);
    if (!address) {
        reason = "'" + std::string(host) + "': not an IPv4 or IPv6 address (host names are not looked up)";
        return std::nullopt;
    }
    rule.ip = address->ip;
    const bool v4 = address->isV4() && host.find(':') == std::string_view::npos;
    if (prefix) {
        if (*prefix > (v4 ? 32u : 128u)) {
            reason = "'" + std::string(text) + "': prefix longer than the address";
            return std::nullopt;
        }
        rule.prefix = v4 ? 96 + *prefix : *prefix;
        if (!hostBitsClear(rule.ip, rule.prefix)) {
            reason = "'" + std::string(text) + "': bits set after the prefix (write the network's first address)";
            return std::nullopt;
        }
    }
    return rule;
}

Parsed parse(std::string_view text)
{
    Parsed out;
    Table table;
    auto fail = [&](unsigned line, std::string reason) {
        out.problem = {line, std::move(reason)};
        return out;
    };
    // Names and keys seen so far, by where they sit in the table: linear in the file. The
    // tables and the pieces of a line are sized once, not grown line by line.
    const auto lines = std::size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    std::unordered_map<std::string_view, std::size_t> names;
    std::unordered_map<identity::PublicKey, std::size_t, identity::KeyHash> keys;
    names.reserve(lines);
    keys.reserve(lines);
    table.peers.reserve(lines);
    std::vector<std::string_view> fields, keyTokens, addresses, recorders;
    unsigned lineNo = 0;
    for (std::string_view line : textfile::split(text, '\n')) {
        ++lineNo;
        line = textfile::withoutComment(line);
        // A NUL would end an address early when handed to the system; no field holds one.
        if (std::any_of(line.begin(), line.end(),
                        [](char c) { return (unsigned char)c < 0x20 && !blank(c); }))
            return fail(lineNo, "a control character (only spaces and tabs separate fields)");
        textfile::fields(line, kBlanks, fields);
        if (fields.empty())
            continue;
        if (fields.size() < 4)
            return fail(lineNo, "expected NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS], found "
                                    + std::to_string(fields.size()) + " field(s)");
        if (fields.size() > 5)
            return fail(lineNo, "more than five fields (NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS])");

        Peer peer;
        peer.line = lineNo;
        peer.name = std::string(fields[0]);
        if (!validName(fields[0]))
            return fail(lineNo, "name '" + peer.name
                                    + "': use 1 to 64 letters, digits, '.', '_' or '-'");
        if (const auto [it, fresh] = names.try_emplace(fields[0], table.peers.size()); !fresh)
            return fail(lineNo, "name '" + peer.name + "' is already on line "
                                    + std::to_string(table.peers[it->second].line));

        textfile::split(fields[1], ',', keyTokens);
        if (keyTokens.size() > 2)
            return fail(lineNo, peer.name + ": at most two public keys (the current and the next)");
        for (const std::string_view token : keyTokens) {
            const auto key = identity::parsePublicKey(token);
            if (!key)
                return fail(lineNo, peer.name + ": public key '" + std::string(token)
                                        + "' is not 64 hex digits");
            if (!identity::usable(*key))
                return fail(lineNo, peer.name + ": public key '" + std::string(token)
                                        + "' is not a usable X25519 key (anyone could share "
                                          "its secrets)");
            if (std::find(peer.keys.begin(), peer.keys.end(), *key) != peer.keys.end())
                return fail(lineNo, peer.name + ": the same public key twice");
            if (const auto [it, fresh] = keys.try_emplace(*key, table.peers.size()); !fresh) {
                const Peer &p = table.peers[it->second];
                return fail(lineNo, peer.name + ": public key already belongs to '" + p.name
                                        + "' (line " + std::to_string(p.line) + ")");
            }
            peer.keys.push_back(*key);
        }

        const auto role = parseRole(fields[2]);
        if (!role)
            return fail(lineNo, peer.name + ": role '" + std::string(fields[2])
                                    + "' is neither 'controller' nor 'station'");
        peer.role = *role;

        textfile::split(fields[3], ',', addresses);
        for (const std::string_view a : addresses) {
            std::string reason;
            auto rule = parseAddress(a, reason);
            if (!rule)
                return fail(lineNo, peer.name + ": address " + reason);
            peer.addresses.push_back(*rule);
        }

        if (fields.size() == 5) {
            if (peer.role != Role::Station)
                return fail(lineNo, peer.name + ": only a station has RECORDERS (a controller "
                                                "sends no status reports)");
            peer.recorders.emplace();
            textfile::split(fields[4], ',', recorders);
            for (const std::string_view r : recorders) {
                if (r.empty())
                    return fail(lineNo, peer.name + ": an empty recorder id in RECORDERS");
                peer.recorders->emplace_back(r);
            }
        }
        table.peers.push_back(std::move(peer));
    }
    out.table = std::move(table);
    return out;
}

} // namespace vaduv::peers
