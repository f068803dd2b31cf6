// SPDX-License-Identifier: MIT
#include "debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vaduv {

bool readDebugSwitch()
{
    const char *v = std::getenv("VADUV_DEBUG");
    return v && std::strcmp(v, "1") == 0;
}

void debugLine(const char *format, ...)
{
    // Built whole first and written at once, so lines from several threads never interleave.
    char line[512];
    int n = std::snprintf(line, sizeof line, "vaduv: ");
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof line - std::size_t(n) - 1, format, args);
    va_end(args);
    n = m < 0 ? n : std::min<int>(n + m, int(sizeof line) - 2);
    line[n++] = '\n';
    std::fwrite(line, 1, std::size_t(n), stderr);
    std::fflush(stderr); // the program may have made stderr buffered: the line is for now
}

} // namespace vaduv
