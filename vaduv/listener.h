// SPDX-License-Identifier: MIT
// The listener: at most one receiver (receiver.h) in the process, bound to the port asked
// for: one UDP socket (IPv4 and IPv6) and one thread that answers pings, acknowledges
// requests and hands each new request to the registered handler once.
#ifndef VADUV_LISTENER_H
#define VADUV_LISTENER_H

#include "defines.h"

#include <cstdint>

namespace vaduv {

// Binds port and starts the receiver thread. A listener already running is stopped first
// (rebinding on the new port); when the new bind fails, nothing listens and -1 is returned.
// Port 0 binds any free port.
int enable(std::uint16_t port);

// Stops the receiver thread and closes the socket; once it returns no handler runs. Called
// from inside a handler it cannot wait for that handler, so the listener stops as soon as the
// handler returns. Harmless when nothing listens.
int disable();

// The port the listener is bound to, 0 when none.
std::uint16_t boundPort();

} // namespace vaduv

#endif // VADUV_LISTENER_H
