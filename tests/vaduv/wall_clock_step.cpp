// SPDX-License-Identifier: MIT
#include "wall_clock_step.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<std::int64_t> g_offset{0};
}

namespace vaduv::test {

void WallClockStep::set(std::int64_t seconds)
{
    g_offset.store(seconds);
}

} // namespace vaduv::test

// Found before the C library's by every caller in the process, the shared library included.
extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    const long r = ::syscall(SYS_clock_gettime, id, ts);
    if (r == 0 && id == CLOCK_REALTIME)
        ts->tv_sec += time_t(g_offset.load());
    return int(r);
}
