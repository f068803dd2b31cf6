// SPDX-License-Identifier: MIT
#include "peer_table.h"

#include <functional>
#include <string>
#include <utility>

namespace vaduv::peertable {

// Answers peer lookups by row, key or destination from one of two sources: a fully built table, or
// checked lines whose peers are built on demand. A null m_lines selects the table in each lookup.
// Both build() overloads go through make(), which constructs the table and runs find() on the
// identity's own keys before handing it out. The const methods fill caches shared between threads,
// with m_computing serialising the writes and atomic pointers letting later peer() calls skip the
// lock.
std::shared_ptr<const Own> makeOwn(const identity::Identity &identity)
{
    auto own = std::allocate_shared<Own>(secret::Allocator<Own>());
    own->identity = identity;
    return own;
}

namespace {

// Rounds up so a partly filled last chunk gets a slot: 1025 peers in chunks of 1024 give 2048 /
// 1024 = 2, and no peers give 0.
std::size_t chunks(std::size_t peers, std::size_t chunk) { return (peers + chunk - 1) / chunk; }

} // namespace

PeerTable::PeerTable(peers::Table t)
    : m_table(std::move(t)), m_routes(m_table), m_size(m_table.peers.size()),
      m_chunks(std::make_unique<std::atomic<Chunk *>[]>(chunks(m_size, kChunk)))
{
}

PeerTable::PeerTable(std::shared_ptr<const peers::Lines> lines)
    : m_lines(std::move(lines)), m_size(m_lines->size()),
      m_chunks(std::make_unique<std::atomic<Chunk *>[]>(chunks(m_size, kChunk)))
{
}

// Peer 2500 is entry 452 of chunk 2. The row must be below m_size, as nothing here checks it.
PeerTable::Entry &PeerTable::entry(std::uint32_t peer) const
{
    std::atomic<Chunk *> &slot = m_chunks[peer / kChunk];
    Chunk *c = slot.load(std::memory_order_acquire);
    if (!c) {
        std::lock_guard lock(m_computing);
        // Another thread may have installed the chunk while this one waited for the lock. Relaxed
        // is enough, since the mutex already orders the two.
        c = slot.load(std::memory_order_relaxed);
        if (!c) {
            c = m_chunkOwners.emplace_back(std::make_unique<Chunk>()).get();
            slot.store(c, std::memory_order_release);
        }
    }
    return (*c)[peer % kChunk];
}

const peers::Peer &PeerTable::peer(std::uint32_t peer) const
{
    if (!m_lines)
        return m_table.peers[peer];
    // entry() may take m_computing itself, and the mutex is not recursive, so this call has to
    // come before the lock below.
    Entry &e = entry(peer);
    if (const peers::Peer *p = e.built.load(std::memory_order_acquire))
        return *p;
    std::lock_guard lock(m_computing);
    if (!e.builtOwner) {
        e.builtOwner = std::make_unique<const peers::Peer>(m_lines->peer(peer));
        // Release pairs with the acquire load above: a reader that sees the pointer also sees the
        // finished peer.
        e.built.store(e.builtOwner.get(), std::memory_order_release);
    }
    return *e.builtOwner;
}

routing::Route PeerTable::route(peers::Request request, const platform::Address &destination) const
{
    if (!m_lines)
        return routing::route(m_table, m_routes, request, destination);
    return routing::route(*m_lines, request, destination,
                          [this](std::uint32_t row) -> const peers::Peer & { return peer(row); });
}

std::optional<std::uint32_t> PeerTable::find(const identity::PublicKey &key) const
{
    if (m_lines)
        return m_lines->find(key);
    std::lock_guard lock(m_computing);
    if (!m_byKey) {
        m_byKey = std::make_unique<std::unordered_map<identity::PublicKey, std::uint32_t, identity::KeyHash>>();
        m_byKey->reserve(m_size);
        for (std::uint32_t i = 0; i < m_size; ++i)
            for (const identity::PublicKey &k : m_table.peers[i].keys)
                m_byKey->emplace(k, i);
    }
    const auto it = m_byKey->find(key);
    return it == m_byKey->end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

std::uint64_t PeerTable::replayShare(std::uint32_t at) const
{
    // Named by its name, which a rewrite keeps.
    const peers::Peer &p = peer(at);
    // Setting the low bit keeps a station's share from being 0, the controllers' value, even if
    // its name hashes to 0.
    return p.role == peers::Role::Station ? std::hash<std::string>()(p.name) | 1 : 0;
}

namespace {

// A peer listed with this peer's own key: its requests would open as this peer's.
std::optional<peers::Problem> listsOwnKey(const PeerTable &table, const identity::Identity &id)
{
    for (const identity::KeyPair *pair : {&id.current, id.next ? &*id.next : nullptr})
        if (pair)
            if (const auto at = table.find(pair->publicKey)) {
                const peers::Peer &peer = table.peer(*at);
                return peers::Problem{peer.line, peer.name + ": the peer's public key is this peer's own"};
            }
    return std::nullopt;
}

template <class Source>
Built make(Source source, std::shared_ptr<const Own> own)
{
    auto keyed = std::make_shared<PeerTable>(std::move(source));
    if (auto problem = listsOwnKey(*keyed, own->identity))
        return {nullptr, std::move(*problem)};
    return {std::move(keyed), {}};
}

} // namespace

Built build(peers::Table table, std::shared_ptr<const Own> own)
{
    return make(std::move(table), std::move(own));
}

Built build(std::shared_ptr<const peers::Lines> lines, std::shared_ptr<const Own> own)
{
    return make(std::move(lines), std::move(own));
}

} // namespace vaduv::peertable
