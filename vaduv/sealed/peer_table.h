// SPDX-License-Identifier: MIT
// The peers table in force, found by a peer's public key (a listener: who sent this
// initiation) and by destination (a sender: routing.h), each peer built from its line of the
// file when first used: a process of 100,000 peers builds the few it deals with. A peer listed
// with this peer's own key (in use, or next) refuses the whole table.
#ifndef VADUV_SEALED_PEER_TABLE_H
#define VADUV_SEALED_PEER_TABLE_H

#include "identity.h"
#include "peers.h"
#include "routing.h"
#include "secret_memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vaduv::peertable {

// This peer's identity, which no line of its peers file may list.
struct Own {
    identity::Identity identity;
};
// Made in key memory.
std::shared_ptr<const Own> makeOwn(const identity::Identity &identity);

class PeerTable {
public:
    // Every peer built, indexed for routing and by key.
    explicit PeerTable(peers::Table table);
    // Each peer built from its line when first used (what a running process takes).
    explicit PeerTable(std::shared_ptr<const peers::Lines> lines);
    PeerTable(const PeerTable &) = delete;
    PeerTable &operator=(const PeerTable &) = delete;

    std::size_t size() const { return m_size; }
    const peers::Peer &peer(std::uint32_t peer) const;
    // The peer a request goes to (routing.h).
    routing::Route route(peers::Request request, const platform::Address &destination) const;
    // The peer that lists key.
    std::optional<std::uint32_t> find(const identity::PublicKey &key) const;

    // The share of the replay records the peer's requests count against (replay.h): its own
    // for a station, so that one listed station cannot fill a controller's records; none for
    // a controller, whose programs may start a process, and so a sender, per request.
    std::uint64_t replayShare(std::uint32_t peer) const;

private:
    // A peer built from its line on first use.
    struct Entry {
        std::atomic<const peers::Peer *> built{nullptr};
        std::unique_ptr<const peers::Peer> builtOwner; // set once, before built
    };
    static constexpr std::size_t kChunk = 1024;
    using Chunk = std::array<Entry, kChunk>;
    Entry &entry(std::uint32_t peer) const;

    const peers::Table m_table;                           // every peer built
    const std::shared_ptr<const peers::Lines> m_lines;    // or their lines
    const routing::Index m_routes;                        // of m_table
    const std::size_t m_size;
    const std::unique_ptr<std::atomic<Chunk *>[]> m_chunks;
    mutable std::vector<std::unique_ptr<Chunk>> m_chunkOwners;
    mutable std::mutex m_computing;       // one peer built at a time; readers never wait
    mutable std::unique_ptr<std::unordered_map<identity::PublicKey, std::uint32_t, identity::KeyHash>> m_byKey;
};

struct Built {
    std::shared_ptr<const PeerTable> keyed; // null: refused, see problem
    peers::Problem problem;
};

// A table for own. A peer listed with this peer's own key refuses the whole table, naming its
// line.
Built build(peers::Table table, std::shared_ptr<const Own> own);
Built build(std::shared_ptr<const peers::Lines> lines, std::shared_ptr<const Own> own);

} // namespace vaduv::peertable

#endif // VADUV_SEALED_PEER_TABLE_H
