// SPDX-License-Identifier: MIT
// The reason behind a failed call, kept per thread and read back by vaduv_LastError.
#ifndef VADUV_ERROR_H
#define VADUV_ERROR_H

#include "defines.h"

namespace vaduv {

// Records why the current call fails; returns -1 so failure sites read `return fail(...)`.
int fail(int code);
void clearError();
int lastError();
const char *errorText(int code);

} // namespace vaduv

#endif // VADUV_ERROR_H
