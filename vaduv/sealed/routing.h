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

#include <cstddef>
#include <optional>
#include <string>

namespace vaduv::routing {

struct Route {
    std::optional<std::size_t> peer; // index into the table's peers; nullopt: see reason
    std::string reason;
    bool ambiguous = false; // more than one peer covers the destination (else: none does)
};

Route route(const peers::Table &table, peers::Request request,
            const platform::Address &destination);

} // namespace vaduv::routing

#endif // VADUV_SEALED_ROUTING_H
