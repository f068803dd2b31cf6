// SPDX-License-Identifier: MIT
// Memory for key material that lives long (secret.h wipes short-lived copies in place): one
// arena for the process, in a few mappings that sit between inaccessible pages, are left out
// of core dumps (Linux) and locked out of swap where the system allows. Blocks are wiped when
// they are released and kept for reuse; the arena grows on demand (mappings of 64 KiB doubling
// up to 8 MiB; blocks above 64 KiB get a mapping of their own), so 100,000 keys take a handful
// of mappings, not one each (vm.max_map_count, the locked-memory limit).
//
// Where the system refuses to lock (RLIMIT_MEMLOCK for an unprivileged user is often 8 MiB or
// less), the pages are used unlocked: still out of core dumps, but they may be swapped out.
// arenaState().locked says which, and VADUV_DEBUG=1 reports it once.
#ifndef VADUV_SEALED_SECRET_MEMORY_H
#define VADUV_SEALED_SECRET_MEMORY_H

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vaduv::secret {

// Blocks are aligned for any object of at most this alignment.
inline constexpr std::size_t kAlignment = alignof(std::max_align_t);

// A block of size bytes; throws std::bad_alloc when none can be had.
void *allocate(std::size_t size);
// Wipes the block and hands it back.
void release(void *block, std::size_t size);

struct ArenaState {
    std::size_t mappings = 0; // mappings held now
    std::size_t bytes = 0;    // bytes mapped
    bool locked = true;       // every mapping is locked (false once the system refused one)
};
ArenaState arenaState();

// For containers and std::allocate_shared: every block through allocate() and release().
template <class T>
struct Allocator {
    static_assert(alignof(T) <= kAlignment);
    using value_type = T;
    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept
    {
    }
    T *allocate(std::size_t n) { return static_cast<T *>(secret::allocate(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { secret::release(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Allocator<U> &) const noexcept
    {
        return true;
    }
};

// One object in the arena, owned like a unique_ptr.
template <class T>
struct Deleter {
    void operator()(T *p) const noexcept
    {
        p->~T();
        release(p, sizeof(T));
    }
};
template <class T>
using Unique = std::unique_ptr<T, Deleter<T>>;

template <class T, class... Args>
Unique<T> makeUnique(Args &&...args)
{
    static_assert(alignof(T) <= kAlignment);
    void *block = allocate(sizeof(T));
    try {
        return Unique<T>(::new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        release(block, sizeof(T));
        throw;
    }
}

// Test seam: sees each block just before release() wipes it, once the objects in it are
// destroyed (null: nothing watches).
using ReleaseWatcher = void (*)(const void *block, std::size_t size);
void setReleaseWatcher(ReleaseWatcher watcher);

} // namespace vaduv::secret

#endif // VADUV_SEALED_SECRET_MEMORY_H
