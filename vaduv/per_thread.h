// SPDX-License-Identifier: MIT
// One T per thread, made on first use and destroyed when the thread ends.
//
// On POSIX a plain thread_local. Not on Windows: there GCC keeps thread_local objects in
// storage that its runtime frees before it runs their destructors, so a destructor that
// writes (a key wiped, a string's pointer released) writes into freed heap memory and
// corrupts whatever lives there next. There each thread's T lives on the heap instead, and a
// per-thread slot of the platform destroys it when the thread ends. Thread-locals without a
// destructor (plain numbers, pointers) are safe as they are.
#ifndef VADUV_PER_THREAD_H
#define VADUV_PER_THREAD_H

#include "platform.h"

#include <memory>

namespace vaduv {

template <class T>
T &perThread()
{
#ifdef _WIN32
    static const std::size_t slot =
        platform::newThreadSlot([](void *value) { std::unique_ptr<T> released(static_cast<T *>(value)); });
    if (void *value = platform::threadSlot(slot))
        return *static_cast<T *>(value);
    auto made = std::make_unique<T>();
    platform::setThreadSlot(slot, made.get());
    return *made.release();
#else
    thread_local T value;
    return value;
#endif
}

} // namespace vaduv

#endif
