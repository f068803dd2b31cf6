// SPDX-License-Identifier: MIT
#include "authorization.h"

namespace vaduv::authorization {

// Sorts message types into the kinds of request that roles distinguish, then tests one such kind
// against a peer. The three command types fold into one kind, so a role cannot allow Start yet
// refuse Stop. The tests run in a fixed order and the first failure decides: a wrong role from a
// wrong address yields Role.
std::optional<peers::Request> requestOf(proto::Type type)
{
    switch (type) {
    case proto::Type::Ping: return peers::Request::Ping;
    case proto::Type::Start:
    case proto::Type::Stop:
    case proto::Type::SetFields: return peers::Request::Command;
    case proto::Type::Status: return peers::Request::Status;
    default: return std::nullopt;
    }
}

Verdict admit(const peers::Peer &peer, peers::Request request, const platform::Address &source,
              std::string_view recorderId)
{
    if (!peers::sends(peer.role, request))
        return Verdict::Role;
    if (!peer.mayUse(source))
        return Verdict::Source;
    if (request == peers::Request::Status && !peer.mayReportFor(recorderId))
        return Verdict::Recorder;
    return Verdict::Allowed;
}

const char *why(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Allowed: return "allowed";
    case Verdict::Role: return "the peer's role may not send this request";
    case Verdict::Source: return "the peer may not send from this address";
    case Verdict::Recorder: return "the peer may not report status for this recorder id";
    }
    // Reached only for a value outside the enumerators.
    return "refused";
}

} // namespace vaduv::authorization
