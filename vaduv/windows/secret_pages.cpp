// SPDX-License-Identifier: MIT
// Windows has no per-range opt-out of crash dumps: the pages are locked and guarded only.
#include "../platform.h"

#include <windows.h>

#include <cstdint>

namespace vaduv::platform {
namespace {

std::size_t pageSize()
{
    static const std::size_t size = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return info.dwPageSize ? std::size_t(info.dwPageSize) : std::size_t(4096);
    }();
    return size;
}

} // namespace

std::optional<SecretPages> mapSecretPages(std::size_t size)
{
    const std::size_t page = pageSize();
    const std::size_t usable = (size + page - 1) / page * page;
    const std::size_t whole = usable + 2 * page;
    void *base = ::VirtualAlloc(nullptr, whole, MEM_RESERVE, PAGE_NOACCESS);
    if (!base)
        return std::nullopt;
    auto *data = static_cast<std::uint8_t *>(base) + page;
    if (!::VirtualAlloc(data, usable, MEM_COMMIT, PAGE_READWRITE)) {
        ::VirtualFree(base, 0, MEM_RELEASE);
        return std::nullopt;
    }
    // Within the process's minimum working set only (about 200 KiB unless raised).
    const bool locked = ::VirtualLock(data, usable) != 0;
    return SecretPages{data, usable, locked};
}

void unmapSecretPages(const SecretPages &pages)
{
    auto *base = static_cast<std::uint8_t *>(pages.data) - pageSize();
    if (pages.locked)
        (void)::VirtualUnlock(pages.data, pages.size);
    ::VirtualFree(base, 0, MEM_RELEASE);
}

} // namespace vaduv::platform
