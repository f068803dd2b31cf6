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

#include "identity.h"

#include "../platform.h"

#include <array>
#include <cstdint>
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

// One ADDRESSES entry; nullopt with a reason.
std::optional<AddressRule> parseAddress(std::string_view text, std::string &reason);

const char *roleName(Role role);

} // namespace vaduv::peers

#endif // VADUV_SEALED_PEERS_H
