// SPDX-License-Identifier: MIT
#include "debug.h"

#include "output/line_sink.h"
#include "platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vaduv {
namespace {

// Never destroyed (nothing in it needs it): the receiver may still write while the process
// exits.
output::LineSink &sink()
{
    static output::LineSink lines(output::Stream::Error, "debug line");
    static const bool forkHandled = [] {
        platform::onForkChild([] { sink().afterFork(); });
        return true;
    }();
    (void)forkHandled;
    return lines;
}

} // namespace

bool readDebugSwitch()
{
    const char *v = std::getenv("VADUV_DEBUG");
    return v && std::strcmp(v, "1") == 0;
}

void debugLine(const char *format, ...)
{
    // Built whole first and written at once, so lines from several threads never interleave.
    // Written past the C library's stderr, whose buffer and lock could make the receiver wait
    // for a reader that stopped reading: a line the stream cannot take at once is dropped and
    // counted instead.
    char line[512];
    int n = std::snprintf(line, sizeof line, "vaduv: ");
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof line - std::size_t(n) - 1, format, args);
    va_end(args);
    n = m < 0 ? n : std::min<int>(n + m, int(sizeof line) - 2);
    line[n++] = '\n';
    sink().write({line, std::size_t(n)});
}

} // namespace vaduv
