// SPDX-License-Identifier: MIT
#include "qt_wait.h"

#include "desktop/thread.h"

#include <QTest>
#include <chrono>

bool waitUntil(const std::function<bool()> &condition, int ms)
{
    return QTest::qWaitFor(condition, ms);
}

bool waitForWorkers(int ms)
{
    using namespace std::chrono_literals;
    // A zero timeout makes each check a mere poll; the waiting happens in qWaitFor, which handles
    // events between checks.
    return QTest::qWaitFor([] { return desktop::Thread::waitForAll(0ms); }, ms);
}
