// SPDX-License-Identifier: MIT
#include "peer_keys.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace vaduv::peerkeys {

Built build(peers::Table table, const identity::Identity &own,
            const seal::KeyBytes *deploymentKey, const KeyedTable *previous)
{
    // The previous table's sets by pair: one X25519 computation saved for each.
    std::map<std::pair<identity::PublicKey, identity::PublicKey>, const KeySet *> known;
    if (previous)
        for (const Entry &e : previous->entries)
            for (const KeySet &s : e.sets)
                known.emplace(std::make_pair(s.own, s.peer), &s);

    std::vector<const identity::KeyPair *> ownPairs{&own.current};
    if (own.next)
        ownPairs.push_back(&*own.next);

    auto keyed = std::make_shared<KeyedTable>();
    keyed->entries.reserve(table.peers.size());
    for (const peers::Peer &peer : table.peers) {
        Entry entry;
        // The order makes sets[0] the sealing one: own current identity, peer's first key.
        for (const identity::KeyPair *mine : ownPairs) {
            for (const identity::PublicKey &theirs : peer.keys) {
                if (const auto it = known.find({mine->publicKey, theirs}); it != known.end()) {
                    entry.sets.push_back(*it->second);
                    continue;
                }
                std::string reason;
                auto keys = pairkeys::derive(*mine, theirs, deploymentKey, reason);
                if (!keys)
                    return {nullptr, {peer.line, peer.name + ": " + reason}};
                entry.sets.push_back({mine->publicKey, theirs, std::move(*keys)});
            }
        }
        if (peer.role == peers::Role::Station) // named by its name, which a rewrite keeps
            entry.replayShare = std::hash<std::string>()(peer.name) | 1;
        keyed->entries.push_back(std::move(entry));
    }
    for (std::uint32_t p = 0; p < keyed->entries.size(); ++p)
        for (std::uint32_t i = 0; i < keyed->entries[p].sets.size(); ++i)
            keyed->byReceiveId[keyed->entries[p].sets[i].keys.receive.id].push_back({p, i});
    keyed->table = std::move(table);
    keyed->routes = routing::Index(keyed->table);
    return {std::move(keyed), {}};
}

} // namespace vaduv::peerkeys
