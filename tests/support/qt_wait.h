// SPDX-License-Identifier: MIT
// Waiting in window tests: the window under test lives on this thread, so every wait keeps
// handling its events.
#ifndef TESTS_SUPPORT_QT_WAIT_H
#define TESTS_SUPPORT_QT_WAIT_H

#include <functional>

// Waits, handling events, until condition holds or ms pass; whether it held.
bool waitUntil(const std::function<bool()> &condition, int ms = 20000);

// Waits, handling events, until no worker thread (desktop::Thread) is alive.
bool waitForWorkers(int ms = 10000);

#endif
