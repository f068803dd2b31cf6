// SPDX-License-Identifier: MIT
// One T for the whole process: made on first use and never destroyed, since at exit Windows
// ends the library's threads wherever they are, perhaps holding a lock of T that destroying it
// would wait for (and the process's memory goes with it anyway). A forked child keeps the
// object but calls its afterFork(), on the forking thread, to drop what other threads held.
#ifndef VADUV_IMMORTAL_H
#define VADUV_IMMORTAL_H

#include "platform.h"

#include <new>

namespace vaduv {

template <class T>
T &immortal()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *const made = [] {
        T *t = ::new (storage) T;
        platform::onForkChild([] { immortal<T>().afterFork(); });
        return t;
    }();
    return *made;
}

} // namespace vaduv

#endif // VADUV_IMMORTAL_H
