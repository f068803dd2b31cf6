// SPDX-License-Identifier: MIT
// The wall clock of this test process, stepped: clock_gettime(CLOCK_REALTIME) (which
// std::chrono::system_clock and the library would read) is interposed by the test binary and
// returns the system's time plus an offset. Other clocks pass through untouched.
#ifndef TESTS_VADUV_WALL_CLOCK_STEP_H
#define TESTS_VADUV_WALL_CLOCK_STEP_H

#include <cstdint>

namespace vaduv::test {

// Steps the wall clock by seconds while it lives; back to the system's time afterwards.
class WallClockStep {
public:
    explicit WallClockStep(std::int64_t seconds) { set(seconds); }
    ~WallClockStep() { reset(); }
    WallClockStep(const WallClockStep &) = delete;
    WallClockStep &operator=(const WallClockStep &) = delete;

    void set(std::int64_t seconds);
    void reset() { set(0); }
};

} // namespace vaduv::test

#endif
