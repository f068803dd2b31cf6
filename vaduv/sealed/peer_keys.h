// SPDX-License-Identifier: MIT
// A peers table with the keys of every pair computed: what sealing and opening look up.
//
// For each peer, one set of pair keys per combination of this peer's identities (the one in
// use, and the next during a rotation) and the peer's listed public keys (one, or two while
// it rotates). The first set (own current identity, the peer's first key) seals; every set
// opens. Keys are computed once: building a table from a changed peers file takes the sets of
// unchanged pairs from the previous table, and the sets of removed or rotated pairs are wiped
// with the previous table once no one uses it any more.
#ifndef VADUV_SEALED_PEER_KEYS_H
#define VADUV_SEALED_PEER_KEYS_H

#include "identity.h"
#include "pair_keys.h"
#include "peers.h"
#include "routing.h"
#include "seal.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vaduv::peerkeys {

struct KeySet {
    identity::PublicKey own{};  // which of this peer's identities
    identity::PublicKey peer{}; // which of the peer's listed keys
    pairkeys::PairKeys keys;
};

struct Entry {
    std::vector<KeySet> sets; // sets[0] seals
    // The share of the replay records the peer's requests count against (replay.h): its own
    // for a station, so that one listed station cannot fill a controller's records; none for
    // a controller, whose programs may start a process, and so a sender, per request.
    std::uint64_t replayShare = 0;
};

// Where a set sits: entries[peer].sets[set].
struct SetIndex {
    std::uint32_t peer = 0;
    std::uint32_t set = 0;
};

struct KeyedTable {
    peers::Table table;
    std::vector<Entry> entries; // one per table.peers, in the same order
    // The sets whose receiving key has each id: a datagram's key id byte names the few to try.
    std::array<std::vector<SetIndex>, 256> byReceiveId;
    routing::Index routes; // of table
};

struct Built {
    std::shared_ptr<const KeyedTable> keyed; // null: refused, see problem
    peers::Problem problem;
};

// Computes the keys of table's pairs with own (and deploymentKey mixed in when not null),
// reusing previous's where the pair is unchanged (previous must have been built with the same
// deploymentKey). A peer whose key yields none (its key is
// this peer's own, or not a usable X25519 key) refuses the whole table, naming its line.
Built build(peers::Table table, const identity::Identity &own,
            const seal::KeyBytes *deploymentKey, const KeyedTable *previous);

} // namespace vaduv::peerkeys

#endif // VADUV_SEALED_PEER_KEYS_H
