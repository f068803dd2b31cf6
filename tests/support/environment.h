// SPDX-License-Identifier: MIT
// Setting and removing an environment variable of the test process (children inherit it), on
// POSIX and on Windows.
#ifndef TESTS_SUPPORT_ENVIRONMENT_H
#define TESTS_SUPPORT_ENVIRONMENT_H

#include <cstdlib>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vaduv::test {

inline void setEnvironment(const char *name, const char *value)
{
#ifdef _WIN32
    // The C library's copy (getenv) and the system's (what CreateProcess hands a child).
    ::_putenv_s(name, value);
    ::SetEnvironmentVariableA(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void unsetEnvironment(const char *name)
{
#ifdef _WIN32
    ::_putenv_s(name, ""); // an empty value removes it there
    ::SetEnvironmentVariableA(name, nullptr);
#else
    ::unsetenv(name);
#endif
}

} // namespace vaduv::test

#endif
