// SPDX-License-Identifier: MIT
// Whether a listener runs a request that opened with a listed peer's keys: the peer's role
// must send that kind, its source address must be one the peer may use (the port is not
// compared; IPv4 as IPv4-mapped), and a status report must be for a recorder id the peer
// may report for.
#ifndef VADUV_SEALED_AUTHORIZATION_H
#define VADUV_SEALED_AUTHORIZATION_H

#include "peers.h"

#include "../platform.h"
#include "../protocol.h"

#include <optional>
#include <string_view>

namespace vaduv::authorization {

// The kind of request as the peers file's roles tell them apart; nullopt for an answer.
std::optional<peers::Request> requestOf(proto::Type type);

enum class Verdict { Allowed, Role, Source, Recorder };

// recorderId is looked at for status reports only.
Verdict admit(const peers::Peer &peer, peers::Request request, const platform::Address &source,
              std::string_view recorderId);

// Why a request was refused, for the debug line (static text).
const char *why(Verdict verdict);

} // namespace vaduv::authorization

#endif // VADUV_SEALED_AUTHORIZATION_H
