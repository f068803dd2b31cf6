// SPDX-License-Identifier: MIT
// A peers table and the keys of each pair, computed when first needed: what sealing and
// opening look up.
//
// For each peer, one set of pair keys per combination of this peer's identities (the one in
// use, and the next during a rotation), the peer's listed public keys (one, or two while it
// rotates) and the deployment keys (none, the current one, and the next during a rotation).
// The first set (own current identity, the peer's first key, the current deployment key)
// seals; every set opens. A sender computes the sets of the peers it sends to and no others;
// a listener computes every peer's (receiveIndex()) before its receiver needs them. A table
// built from a changed peers file shares the sets of unchanged pairs with the previous one;
// the sets of removed or rotated pairs are wiped once no table uses them. Every key lives in
// key memory (secret_memory.h).
#ifndef VADUV_SEALED_PEER_KEYS_H
#define VADUV_SEALED_PEER_KEYS_H

#include "identity.h"
#include "pair_keys.h"
#include "peers.h"
#include "routing.h"
#include "secret_memory.h"
#include "seal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vaduv::peerkeys {

// What every pair key is computed from on this side: its identity and the deployment keys.
struct Own {
    identity::Identity identity;
    std::vector<secret::Bytes<seal::kKeySize>, secret::Allocator<secret::Bytes<seal::kKeySize>>>
        deployment; // none, current, or current and next
};
// Made in key memory.
std::shared_ptr<const Own> makeOwn(const identity::Identity &identity,
                                   const seal::KeyRing *deploymentRing);

struct KeySet {
    identity::PublicKey own{};  // which of this peer's identities
    identity::PublicKey peer{}; // which of the peer's listed keys
    std::uint8_t deployment = 0; // which deployment key (0: the current one, or none)
    pairkeys::PairKeys keys;
};
using KeySets = std::vector<KeySet, secret::Allocator<KeySet>>;

// Where a set sits: sets(peer)[set].
struct SetIndex {
    std::uint32_t peer = 0;
    std::uint32_t set = 0;
};
// The sets whose receiving key has each id: a datagram's key id byte names the few to try.
using ReceiveIndex = std::array<std::vector<SetIndex>, 256>;

class KeyedTable {
public:
    // A listener's: every peer built, indexed for routing and by key.
    KeyedTable(peers::Table table, std::shared_ptr<const Own> own);
    // A sender's: each peer built from its line when first used.
    KeyedTable(std::shared_ptr<const peers::Lines> lines, std::shared_ptr<const Own> own);
    KeyedTable(const KeyedTable &) = delete;
    KeyedTable &operator=(const KeyedTable &) = delete;

    std::size_t size() const { return m_size; }
    const peers::Peer &peer(std::uint32_t peer) const;
    // The peer a request goes to (routing.h).
    routing::Route route(peers::Request request, const platform::Address &destination) const;
    // The peer that lists key.
    std::optional<std::uint32_t> find(const identity::PublicKey &key) const;

    // The peer's sets, computed on first use (any thread); [0] seals.
    const KeySets &sets(std::uint32_t peer) const;
    bool computed(std::uint32_t peer) const
    {
        const Entry *e = existing(peer);
        return e && e->ready.load(std::memory_order_acquire) != nullptr;
    }
    // The share of the replay records the peer's requests count against (replay.h): its own
    // for a station, so that one listed station cannot fill a controller's records; none for
    // a controller, whose programs may start a process, and so a sender, per request.
    std::uint64_t replayShare(std::uint32_t peer) const;
    // Every peer's sets and their index by receiving key id: computed by the first call.
    const ReceiveIndex &receiveIndex() const;
    bool hasReceiveIndex() const { return m_index.load(std::memory_order_acquire) != nullptr; }

    // Takes the sets previous computed for pairs that are unchanged here (same listed keys);
    // previous must have been built with the same Own. Before the table is shared.
    void reuse(const KeyedTable &previous);

private:
    // What is known of one peer, made on first use: a sender of 100,000 peers uses a few.
    struct Entry {
        std::atomic<const peers::Peer *> built{nullptr};
        std::unique_ptr<const peers::Peer> builtOwner; // a sender's, set once, before built
        std::atomic<const KeySets *> ready{nullptr};
        std::shared_ptr<const KeySets> owner; // set once, before ready
    };
    static constexpr std::size_t kChunk = 1024;
    using Chunk = std::array<Entry, kChunk>;
    const Entry *existing(std::uint32_t peer) const
    {
        const Chunk *c = m_chunks[peer / kChunk].load(std::memory_order_acquire);
        return c ? &(*c)[peer % kChunk] : nullptr;
    }
    Entry &entry(std::uint32_t peer) const;
    std::shared_ptr<const KeySets> compute(const peers::Peer &peer) const;

    const peers::Table m_table;                           // a listener's
    const std::shared_ptr<const peers::Lines> m_lines;    // a sender's
    const routing::Index m_routes;                        // of m_table
    const std::size_t m_size;
    const std::shared_ptr<const Own> m_own;
    const std::unique_ptr<std::atomic<Chunk *>[]> m_chunks;
    mutable std::vector<std::unique_ptr<Chunk>> m_chunkOwners;
    mutable std::mutex m_computing;       // one computation at a time; readers never wait
    mutable std::atomic<const ReceiveIndex *> m_index{nullptr};
    mutable std::unique_ptr<ReceiveIndex> m_indexOwner;
    mutable std::unique_ptr<std::unordered_map<identity::PublicKey, std::uint32_t, identity::KeyHash>> m_byKey;
};

struct Built {
    std::shared_ptr<const KeyedTable> keyed; // null: refused, see problem
    peers::Problem problem;
};

// A table for own, sharing previous's sets of unchanged pairs (previous may be null). A peer
// listed with this peer's own key refuses the whole table, naming its line. No pair key is
// computed here.
Built build(peers::Table table, std::shared_ptr<const Own> own, const KeyedTable *previous);
Built build(std::shared_ptr<const peers::Lines> lines, std::shared_ptr<const Own> own,
            const KeyedTable *previous);

} // namespace vaduv::peerkeys

#endif // VADUV_SEALED_PEER_KEYS_H
