// SPDX-License-Identifier: MIT
// The diagnostic switch: with VADUV_DEBUG=1 in the environment the library writes one line to
// stderr per notable event (a datagram dropped and why, a retransmission, a give-up). Off by
// default, read once, and a single predictable branch when off.
#ifndef VADUV_DEBUG_H
#define VADUV_DEBUG_H

namespace vaduv {

bool readDebugSwitch();

inline bool debugEnabled()
{
    static const bool on = readDebugSwitch();
    return on;
}

// One line "vaduv: ..." on stderr; call it only when debugEnabled(). Never waits for the
// stream: a line it cannot take at once is dropped, and a later line says how many were.
[[gnu::format(printf, 1, 2)]] void debugLine(const char *format, ...);

} // namespace vaduv

#endif // VADUV_DEBUG_H
