// SPDX-License-Identifier: MIT
// The thread that keeps every peers file of the process current: it looks at each watched
// file when it is due (once a second; sooner while a file may be half-written), idle or not,
// so a change takes effect, and a refused file is reported, without waiting for a datagram.
// Started with the first watched file; stopped at exit; a forked child starts its own.
#ifndef VADUV_SEALED_WATCHER_H
#define VADUV_SEALED_WATCHER_H

#include <memory>

namespace vaduv::peerswatch {
class PeersWatch;
}

namespace vaduv::peerswatch::watcher {

// Looks at w until it is destroyed.
void watch(std::weak_ptr<PeersWatch> w);

} // namespace vaduv::peerswatch::watcher

#endif // VADUV_SEALED_WATCHER_H
