// SPDX-License-Identifier: MIT
#include "../platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vaduv::platform {
namespace {

// The system is asked once, on the first call, and the answer kept. If sysconf() reports an error,
// 4096 is used.
std::size_t pageSize()
{
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? std::size_t(s) : std::size_t(4096);
    }();
    return size;
}

} // namespace

std::optional<SecretPages> mapSecretPages(std::size_t size)
{
    const std::size_t page = pageSize();
    // Rounds up to whole pages, since protection works per page: with 4096-byte pages, 100 gives
    // 4096 and 4097 gives 8192.
    const std::size_t usable = (size + page - 1) / page * page;
    const std::size_t whole = usable + 2 * page; // a guard page on each side
    // Everything starts out inaccessible and only the middle is opened below, so running off
    // either end faults.
    void *base = ::mmap(nullptr, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return std::nullopt;
    auto *data = static_cast<std::uint8_t *>(base) + page;
    if (::mprotect(data, usable, PROT_READ | PROT_WRITE) != 0) {
        ::munmap(base, whole);
        return std::nullopt;
    }
#ifdef MADV_DONTDUMP
    (void)::madvise(data, usable, MADV_DONTDUMP);
#endif
    // A refused lock is not an error; it is recorded so that unmapSecretPages() unlocks only what
    // was locked.
    const bool locked = ::mlock(data, usable) == 0;
    return SecretPages{data, usable, locked};
}

void unmapSecretPages(const SecretPages &pages)
{
    const std::size_t page = pageSize();
    // The mapping starts one guard page before data.
    auto *base = static_cast<std::uint8_t *>(pages.data) - page;
    if (pages.locked)
        (void)::munlock(pages.data, pages.size);
    ::munmap(base, pages.size + 2 * page);
}

} // namespace vaduv::platform
