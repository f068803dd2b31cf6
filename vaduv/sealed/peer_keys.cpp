// SPDX-License-Identifier: MIT
#include "peer_keys.h"

#include <functional>
#include <string>
#include <utility>

namespace vaduv::peerkeys {

std::shared_ptr<const Own> makeOwn(const identity::Identity &identity,
                                   const seal::KeyRing *deploymentRing)
{
    auto own = std::allocate_shared<Own>(secret::Allocator<Own>());
    own->identity = identity;
    if (deploymentRing) {
        // Position matters: index 0 is the current key and 1 the next, and compute() stores that
        // index in each set. With no ring the vector stays empty, which compute() takes as "use
        // the raw pair keys".
        own->deployment.emplace_back(deploymentRing->current.bytes);
        if (deploymentRing->next)
            own->deployment.emplace_back(deploymentRing->next->bytes);
    }
    return own;
}

KeyedTable::KeyedTable(peers::Table t, std::shared_ptr<const Own> own)
    : table(std::move(t)), routes(table), m_own(std::move(own)), m_entries(table.peers.size())
{
    // Setting the lowest bit keeps a station's share from ever being zero: a hash of 0 becomes 1.
    // Neighbouring hashes can merge, as 6 and 7 both give 7. Entries of other roles keep their
    // initial value.
    for (std::size_t i = 0; i < table.peers.size(); ++i)
        if (table.peers[i].role == peers::Role::Station) // named by its name, which a rewrite keeps
            m_entries[i].replayShare = std::hash<std::string>()(table.peers[i].name) | 1;
}

// Takes no lock itself; sets() calls it with m_computing held. Two identities, two listed keys and
// two deployment keys give 8 sets from 4 derivations, because derive() runs once per key pair and
// only the mixing repeats.
std::shared_ptr<const KeySets> KeyedTable::compute(std::uint32_t peer) const
{
    auto sets = std::allocate_shared<KeySets>(secret::Allocator<KeySets>());
    const identity::Identity &id = m_own->identity;
    std::vector<const identity::KeyPair *> mine{&id.current};
    if (id.next)
        mine.push_back(&*id.next);
    // At least 1, so that the inner loop still yields one set, with the raw keys, when there is no
    // deployment key.
    const std::size_t deployments = std::max<std::size_t>(1, m_own->deployment.size());
    // The order makes [0] the sealing set: own current identity, peer's first key, current
    // deployment key.
    for (const identity::KeyPair *pair : mine)
        for (const identity::PublicKey &theirs : table.peers[peer].keys) {
            std::string reason;
            const auto raw = pairkeys::derive(*pair, theirs, reason);
            if (!raw)
                continue; // checked when the table was built; only a build without libsodium
            for (std::size_t d = 0; d < deployments; ++d)
                sets->push_back({pair->publicKey, theirs, std::uint8_t(d),
                                 m_own->deployment.empty() ? *raw
                                                           : pairkeys::mixed(*raw, m_own->deployment[d].b)});
        }
    return sets;
}

// Once a peer's sets are published, callers take the first load and never touch the mutex. The
// reference stays valid as long as the table, which keeps the owner.
const KeySets &KeyedTable::sets(std::uint32_t peer) const
{
    Entry &e = m_entries[peer];
    if (const KeySets *s = e.ready.load(std::memory_order_acquire))
        return *s;
    std::lock_guard lock(m_computing);
    // Checked again under the lock, since another thread may have computed the sets while this one
    // waited.
    if (!e.owner) {
        e.owner = compute(peer);
        // Stored last with release order, so a reader that sees the pointer also sees the finished
        // vector behind it.
        e.ready.store(e.owner.get(), std::memory_order_release);
    }
    return *e.owner;
}

const ReceiveIndex &KeyedTable::receiveIndex() const
{
    if (const ReceiveIndex *i = m_index.load(std::memory_order_acquire))
        return *i;
    // Built without holding m_computing, because sets() locks that mutex and it is not recursive:
    // holding it here would deadlock. Two threads may therefore both build an index; the first to
    // take the lock below publishes its own and the other's is dropped.
    auto index = std::make_unique<ReceiveIndex>();
    for (std::uint32_t p = 0; p < m_entries.size(); ++p) {
        const KeySets &s = sets(p);
        for (std::uint32_t i = 0; i < s.size(); ++i)
            (*index)[s[i].keys.receive.id].push_back({p, i});
    }
    std::lock_guard lock(m_computing);
    if (!m_indexOwner) {
        m_indexOwner = std::move(index);
        m_index.store(m_indexOwner.get(), std::memory_order_release);
    }
    return *m_indexOwner;
}

// Maps only the first listed key of each peer; if two peers had the same one, the lower index
// would stay. The map is not changed after it is built, so callers may read it once the lock is
// released.
const std::unordered_map<identity::PublicKey, std::uint32_t, identity::KeyHash> &KeyedTable::byKey() const
{
    std::lock_guard lock(m_computing);
    if (!m_byKey) {
        m_byKey = std::make_unique<std::unordered_map<identity::PublicKey, std::uint32_t, identity::KeyHash>>();
        m_byKey->reserve(table.peers.size());
        for (std::uint32_t i = 0; i < table.peers.size(); ++i)
            m_byKey->emplace(table.peers[i].keys.front(), i);
    }
    return *m_byKey;
}

void KeyedTable::reuse(const KeyedTable &previous)
{
    const auto &known = previous.byKey();
    for (std::uint32_t i = 0; i < table.peers.size(); ++i) {
        const auto it = known.find(table.peers[i].keys.front());
        // The whole key list must match, order included, because the order decides which set is
        // [0] and seals. A peer going from keys A, B to A, C is found by A but computed afresh;
        // one going from A, B to B alone is not found at all.
        if (it == known.end() || previous.table.peers[it->second].keys != table.peers[i].keys)
            continue;
        const Entry &old = previous.m_entries[it->second];
        // The acquire load pairs with the release in sets(): once it is non-null, owner is no
        // longer written and can be copied without the other table's lock.
        if (!old.ready.load(std::memory_order_acquire))
            continue; // never computed there either
        // Shared ownership, so the sets outlive whichever table goes first.
        m_entries[i].owner = old.owner;
        m_entries[i].ready.store(old.owner.get(), std::memory_order_release);
    }
}

Built build(peers::Table table, std::shared_ptr<const Own> own, const KeyedTable *previous)
{
    // The check reads own and table, so it has to come before both are moved into the new table.
    const identity::Identity &id = own->identity;
    for (const peers::Peer &peer : table.peers)
        for (const identity::PublicKey &key : peer.keys)
            if (key == id.current.publicKey || (id.next && key == id.next->publicKey))
                return {nullptr, {peer.line, peer.name + ": the peer's public key is this peer's own"}};
    auto keyed = std::make_shared<KeyedTable>(std::move(table), std::move(own));
    // reuse() writes entries without a lock, so it must finish before the table is handed out.
    if (previous)
        keyed->reuse(*previous);
    return {std::move(keyed), {}};
}

} // namespace vaduv::peerkeys
