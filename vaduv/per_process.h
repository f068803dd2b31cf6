// SPDX-License-Identifier: MIT
// Library state that belongs to one process: made on first use, never destroyed (threads may
// still use it while the process exits), and started afresh in a forked child, which must not
// inherit the parent's sender id, socket pool, listener or locks held by threads it does not have.
#ifndef VADUV_PER_PROCESS_H
#define VADUV_PER_PROCESS_H

#include "platform.h"

#include <atomic>
#include <memory>

namespace vaduv {

template <class T>
class PerProcess {
public:
    static T &get()
    {
        T *p = s_current.load(std::memory_order_acquire);
        return p ? *p : make();
    }
    // The state if this process made one already, else nullptr.
    static T *peek() { return s_current.load(std::memory_order_acquire); }

private:
    static T &make()
    {
        if (!s_hooked.exchange(true))
            platform::onForkChild(&PerProcess::inChild);
        auto fresh = std::make_unique<T>();
        T *expected = nullptr;
        if (s_current.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
            return *fresh.release();
        return *expected; // another thread made it first
    }
    // The parent's state is left as it is (its threads do not exist here, its locks may be
    // held) but kept reachable, so leak checkers do not count it.
    static void inChild() { s_forsaken.store(s_current.exchange(nullptr)); }

    static inline std::atomic<T *> s_current{nullptr};
    static inline std::atomic<T *> s_forsaken{nullptr};
    static inline std::atomic<bool> s_hooked{false};
};

} // namespace vaduv

#endif // VADUV_PER_PROCESS_H
