// SPDX-License-Identifier: MIT
// <windows.h> the way this code wants it: without the rarely used parts (WIN32_LEAN_AND_MEAN)
// and without its min and max macros, which break std::min and std::max (NOMINMAX). Include it
// before any other Windows header.
#ifndef VADUV_WINDOWS_LEAN_WINDOWS_H
#define VADUV_WINDOWS_LEAN_WINDOWS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif // VADUV_WINDOWS_LEAN_WINDOWS_H
