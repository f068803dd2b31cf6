// SPDX-License-Identifier: MIT
// The peers file: who this peer talks to, with which public key, in which role, from where.
//
// One peer per line, fields separated by blanks (spaces or tabs); `#` starts a comment that
// runs to the end of the line; blank lines are ignored:
//
//   NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS]
//
//   NAME        letters, digits, '.', '_', '-' (1 to 64), unique in the file
//   PUBLIC-KEY  the token of the peer's `.pub` file (64 hex digits); while the peer rotates,
//               two tokens joined by a comma: requests are sealed for the first, both open.
//               A key may name one peer only.
//   ROLE        `controller` (sends start, stop, set-fields; receives status reports) or
//               `station` (receives start, stop, set-fields; sends status reports)
//   ADDRESSES   comma-separated, each one of: an IPv4 or IPv6 address (`192.0.2.7`,
//               `2001:db8::7`), one with a port (`192.0.2.7:9000`, `[2001:db8::7]:9000`), a
//               network (`192.0.2.0/24`, `2001:db8::/32`, no host bits set), or `any`.
//               Numbers only: host names are not looked up.
//   RECORDERS   stations only, optional: comma-separated recorder ids the station may report
//               status for (compared byte for byte); absent, it may report for any.
//
// A listener takes a peer's requests from the listed addresses only (the source port is not
// compared: senders use ephemeral ports); a sender uses an entry's port, when it has one, to
// tell apart peers on one host. IPv4 addresses compare equal to their IPv4-mapped IPv6 form.
#ifndef VADUV_SEALED_PEERS_H
#define VADUV_SEALED_PEERS_H

#include "flat_index.h"
#include "identity.h"

#include "../platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaduv::peers {

enum class Role { Controller, Station };

// The kinds of request, as far as roles tell them apart.
enum class Request { Ping, Command /* start, stop, set-fields */, Status };

// What a peer of this role may send, and what it is sent.
bool sends(Role role, Request request);
bool receives(Role role, Request request);

// One entry of ADDRESSES: a network (a single address is a /32 or /128), and a port or none.
struct AddressRule {
    std::array<std::uint8_t, 16> ip{}; // IPv4 in its IPv4-mapped form
    unsigned prefix = 128;             // bits of ip that must match (IPv4: 96 + its prefix)
    std::optional<std::uint16_t> port;

    // The host address is inside the network; the port is not looked at.
    bool coversHost(const platform::Address &a) const;
    // The same, and the port matches when the rule names one.
    bool coversDestination(const platform::Address &a) const;
};

struct Peer {
    std::string name;
    std::vector<identity::PublicKey> keys; // one, or two while rotating: the first is sealed for
    Role role = Role::Station;
    std::vector<AddressRule> addresses;
    std::optional<std::vector<std::string>> recorders; // nullopt: any recorder id
    unsigned line = 0;                                 // where the peers file names it

    bool mayUse(const platform::Address &source) const;
    bool mayReportFor(std::string_view recorderId) const;
    bool covers(const platform::Address &destination) const;
};

struct Table {
    std::vector<Peer> peers;
};

// The first problem found: the line it is on (0 for the file as a whole) and why.
struct Problem {
    unsigned line = 0;
    std::string reason;

    std::string text() const; // "line 7: ..."
};

struct Parsed {
    std::optional<Table> table; // nullopt: refused, see problem
    Problem problem;
};

// Parses a peers file's text. Refuses the whole file for any line it cannot read: a table
// missing a line that was meant to be there could let through what that line would not.
Parsed parse(std::string_view text);

class Lines;
struct Scanned {
    std::shared_ptr<const Lines> lines; // null: refused, see problem
    Problem problem;
};
// Checks a peers file's text as parse() does (the same problem for the same text) and keeps it.
Scanned scan(std::shared_ptr<const std::string> text);

// A peers file checked exactly as parse() checks it, its table not built: each peer is built
// again from its line when it is needed. What a sender keeps: it talks to a few of many peers,
// and building a table of 100,000 would cost far more than its request. Besides each peer's
// line it keeps what routing needs (routing.h): the peers by each single address they list
// (with or without a port), the rules wider than one address, and how many peers receive each
// kind of request.
class Lines {
public:
    std::size_t size() const { return m_rows.size(); }
    Peer peer(std::uint32_t row) const;
    unsigned line(std::uint32_t row) const { return m_rows[row].line; }
    Role role(std::uint32_t row) const { return m_rows[row].role; }

    std::size_t receivers(Request request) const { return m_receivers[std::size_t(request)]; }
    std::uint32_t firstReceiver(Request request) const { return m_firstReceiver[std::size_t(request)]; }
    // Calls visit(row) for each peer with a rule naming the address alone (anyPort) or the
    // address and port; a rare other row may be visited too: check it with Peer::covers.
    template <class Visit>
    void eachListing(const platform::Address &a, bool anyPort, Visit visit) const
    {
        m_hosts.find(hostHash(a.ip, anyPort ? 0 : a.port, anyPort), [&](std::uint32_t row) {
            visit(row);
            return false;
        });
    }
    struct WideRule {
        std::uint32_t row;
        AddressRule rule;
    };
    const std::vector<WideRule> &wideRules() const { return m_wide; }
    // The row that lists key, if any.
    std::optional<std::uint32_t> find(const identity::PublicKey &key) const;

    static std::uint64_t hostHash(const std::array<std::uint8_t, 16> &ip, std::uint16_t port, bool anyPort);

    // Where each peer is: kept for every line, so small.
    struct Row {
        std::uint32_t offset; // of the line in the text
        unsigned line;
        Role role;
    };

private:
    friend Scanned scan(std::shared_ptr<const std::string> text);
    std::shared_ptr<const std::string> m_text;
    std::vector<Row> m_rows;
    FlatIndex m_keys, m_hosts;
    std::vector<WideRule> m_wide;
    std::array<std::size_t, 3> m_receivers{};
    std::array<std::uint32_t, 3> m_firstReceiver{};
};

// One ADDRESSES entry; nullopt with a reason.
std::optional<AddressRule> parseAddress(std::string_view text, std::string &reason);

const char *roleName(Role role);

} // namespace vaduv::peers

#endif // VADUV_SEALED_PEERS_H
