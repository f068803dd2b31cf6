// SPDX-License-Identifier: MIT
#include "secret_memory.h"

#include "secret.h"
#include "../debug.h"
#include "../immortal.h"
#include "../platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vaduv::secret {
namespace {

// Atomic because release() reads it without a lock while another thread may set it; nullptr means
// no watcher.
std::atomic<ReleaseWatcher> g_watcher{nullptr};

// Size classes: 16, 32, 64, ... 64 KiB. A block is as large as its class.
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kClasses = 13;
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
// Chunks double from 64 KiB up to 8 MiB. The first is already as large as the largest class, so
// any class fits in a fresh chunk.
constexpr std::size_t kFirstChunk = 64 << 10;
constexpr std::size_t kLargestChunk = 8 << 20;
// Each class size is a multiple of kSmallest, so blocks cut one after another from an aligned
// chunk stay aligned, and the smallest can hold a FreeBlock link.
static_assert(kSmallest % kAlignment == 0 && kSmallest >= sizeof(void *));

// Rounds up to a class: 100 bytes gives class 3, a block of 128. The size must not exceed
// kLargest, or the result would index past m_free.
std::size_t classOf(std::size_t size)
{
    std::size_t c = 0;
    while ((kSmallest << c) < size)
        ++c;
    return c;
}

// A free block's first bytes link it to the next free block of its class.
struct FreeBlock {
    FreeBlock *next;
};

// Small sizes are served from a free list per class, then from the current chunk; larger ones get
// a mapping of their own. Chunks are never unmapped, and a released block stays in its class. One
// mutex guards all of this state.
class Arena {
public:
    void *allocate(std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        if (size > kLargest)
            return large(size);
        const std::size_t c = classOf(size);
        if (FreeBlock *b = m_free[c]) {
            m_free[c] = b->next;
            // Release wiped the block before linking it, so clearing the link leaves a reused
            // block all zeros.
            b->next = nullptr;
            return b;
        }
        const std::size_t need = kSmallest << c;
        if (m_left < need)
            grow(need);
        void *p = m_next;
        m_next += need;
        m_left -= need;
        return p;
    }

    // The size must be the one given to allocate: it alone decides between a class list and a
    // mapping of its own.
    void release(void *block, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        if (size > kLargest) {
            const auto it = std::find_if(m_large.begin(), m_large.end(),
                                         [&](const platform::SecretPages &p) { return p.data == block; });
            if (it == m_large.end())
                return;
            wipe(it->data, it->size);
            platform::unmapSecretPages(*it);
            m_large.erase(it);
            return;
        }
        const std::size_t c = classOf(size);
        // Wipes the whole block, not just the size asked for: all 32 bytes for a request of 20. It
        // comes before the link is written, which it would erase.
        wipe(block, kSmallest << c);
        auto *b = static_cast<FreeBlock *>(block);
        b->next = m_free[c];
        m_free[c] = b;
    }

    // Builds a new mutex over the old one without destroying it, as destroying a locked mutex is
    // undefined.
    void afterFork() { ::new (&m_mutex) std::mutex; }

    ArenaState state()
    {
        std::lock_guard lock(m_mutex);
        ArenaState s;
        s.mappings = m_chunks.size() + m_large.size();
        s.locked = m_locked;
        for (const auto *v : {&m_chunks, &m_large})
            for (const platform::SecretPages &p : *v)
                s.bytes += p.size;
        return s;
    }

private:
    // What is left of the current chunk goes to the free lists, so nothing is lost.
    void grow(std::size_t need)
    {
        // Goes from the largest class down, so the rest is cut into few blocks: 48 bytes left
        // become one of 32 and one of 16.
        for (std::size_t c = kClasses; c-- > 0;)
            while (m_left >= (kSmallest << c)) {
                auto *b = reinterpret_cast<FreeBlock *>(m_next);
                b->next = m_free[c];
                m_free[c] = b;
                m_next += kSmallest << c;
                m_left -= kSmallest << c;
            }
        const std::size_t size = std::max(need, m_chunkSize);
        m_chunkSize = std::min(m_chunkSize * 2, kLargestChunk);
        const auto pages = map(size);
        m_chunks.push_back(pages);
        m_next = static_cast<std::uint8_t *>(pages.data);
        m_left = pages.size;
    }

    void *large(std::size_t size)
    {
        const auto pages = map(size);
        m_large.push_back(pages);
        return pages.data;
    }

    platform::SecretPages map(std::size_t size)
    {
        const auto pages = platform::mapSecretPages(size);
        if (!pages)
            throw std::bad_alloc();
        // Unlocked pages are still used. m_locked never turns true again, so the message appears
        // at most once.
        if (!pages->locked && m_locked) {
            m_locked = false;
            if (debugEnabled())
                debugLine("key memory could not be locked (the system's limit on locked memory): "
                          "it is left out of core dumps but may be swapped out");
        }
        return *pages;
    }

    std::mutex m_mutex;
    std::array<FreeBlock *, kClasses> m_free{};
    std::vector<platform::SecretPages> m_chunks, m_large;
    std::uint8_t *m_next = nullptr;
    std::size_t m_left = 0;
    std::size_t m_chunkSize = kFirstChunk;
    bool m_locked = true;
};

// Never destroyed: keys may be released by threads still running while the process exits.
// A forked child keeps the arena (its keys live there) but not a lock another thread held.
Arena &arena()
{
    return immortal<Arena>();
}

} // namespace

void *allocate(std::size_t size)
{
    // Size 0 counts as 1 here and in release(), so both choose the smallest class.
    return arena().allocate(size == 0 ? 1 : size);
}

void release(void *block, std::size_t size)
{
    if (!block)
        return;
    // Loaded once, so a concurrent change cannot turn it null between test and call. The watcher
    // runs before the wipe and outside the arena's lock, and so sees the block's contents intact.
    if (const ReleaseWatcher w = g_watcher.load())
        w(block, size);
    arena().release(block, size == 0 ? 1 : size);
}

ArenaState arenaState()
{
    return arena().state();
}

void setReleaseWatcher(ReleaseWatcher watcher)
{
    g_watcher.store(watcher);
}

} // namespace vaduv::secret
