// SPDX-License-Identifier: MIT
// Memory for key material that lives long (secret.h wipes short-lived copies in place). With
// libsodium: its guarded allocation, locked out of swap and left out of core dumps where the
// system allows, between inaccessible pages, wiped when freed. Without it (no key can be used
// then): ordinary memory, wiped when freed all the same.
#ifndef VADUV_SEALED_SECRET_MEMORY_H
#define VADUV_SEALED_SECRET_MEMORY_H

#include <cstddef>
#include <new>

namespace vaduv::secret {

// Blocks are aligned for any object of at most this alignment.
inline constexpr std::size_t kAlignment = alignof(std::max_align_t);

// A block of size bytes; throws std::bad_alloc when none can be had.
void *allocate(std::size_t size);
// Wipes the block and hands it back.
void release(void *block, std::size_t size);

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

// Test seam: sees each block just before release() wipes and frees it, once the objects in it
// are destroyed (null: nothing watches).
using ReleaseWatcher = void (*)(const void *block, std::size_t size);
void setReleaseWatcher(ReleaseWatcher watcher);

} // namespace vaduv::secret

#endif // VADUV_SEALED_SECRET_MEMORY_H
