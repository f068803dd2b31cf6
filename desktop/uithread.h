// SPDX-License-Identifier: MIT
#ifndef DESKTOP_UITHREAD_H
#define DESKTOP_UITHREAD_H

#include <functional>

namespace desktop {

// Queues call to run on the UI thread and returns at once; calls run in the order
// posted, also while a modal dialog is open. Safe from any thread. Once the
// application is gone, calls are dropped.
void postToUi(std::function<void()> call);

// Queues call to run on the UI thread and waits, without time limit, until it has run.
// On the UI thread itself it runs at once. Returns without running it if the
// application goes away first.
void runOnUi(std::function<void()> call);

bool isUiThread();

// What a library handler does with its window update: applies it at once on the UI thread,
// queues it from any other (see postToUi). The update must look the window up when it runs.
void applyOnUi(std::function<void()> update);

} // namespace desktop

#endif
