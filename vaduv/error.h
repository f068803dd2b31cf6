// SPDX-License-Identifier: MIT
// The reason behind a failed call, kept per thread and read back by vaduv_LastError.
#ifndef VADUV_ERROR_H
#define VADUV_ERROR_H

#include "defines.h"

#include <string>

namespace vaduv {

// Records why the current call fails; returns -1 so failure sites read `return fail(...)`.
// detail: what the code alone does not say (vaduv_LastErrorDetail).
int fail(int code);
int fail(int code, std::string detail);
void clearError();
int lastError();
const char *lastErrorDetail();
const char *errorText(int code);

} // namespace vaduv

#endif // VADUV_ERROR_H
