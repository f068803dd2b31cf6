// SPDX-License-Identifier: MIT
#include "secret_memory.h"

#include "secret.h"

#include <atomic>
#include <cstdint>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#else
#include <memory>
#endif

namespace vaduv::secret {
namespace {

std::atomic<ReleaseWatcher> g_watcher{nullptr};

// sodium_malloc puts a block against the guard page after it, so its start is only as aligned
// as its size is a multiple of the alignment.
std::size_t rounded(std::size_t size)
{
    return (size + kAlignment - 1) / kAlignment * kAlignment;
}

#if !VADUV_WITH_SODIUM
using Unit = std::max_align_t;
#endif

} // namespace

void *allocate(std::size_t size)
{
    const std::size_t n = rounded(size == 0 ? 1 : size);
#if VADUV_WITH_SODIUM
    if (::sodium_init() < 0)
        throw std::bad_alloc();
    void *p = ::sodium_malloc(n);
    if (!p)
        throw std::bad_alloc();
    return p;
#else
    return std::allocator<Unit>().allocate(n / sizeof(Unit));
#endif
}

void release(void *block, std::size_t size)
{
    if (!block)
        return;
    if (const ReleaseWatcher w = g_watcher.load())
        w(block, size);
    const std::size_t n = rounded(size == 0 ? 1 : size);
#if VADUV_WITH_SODIUM
    (void)n;
    ::sodium_free(block); // wipes it first
#else
    wipe(block, n);
    std::allocator<Unit>().deallocate(static_cast<Unit *>(block), n / sizeof(Unit));
#endif
}

void setReleaseWatcher(ReleaseWatcher watcher)
{
    g_watcher.store(watcher);
}

} // namespace vaduv::secret
