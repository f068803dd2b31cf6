// SPDX-License-Identifier: MIT
#include "stream.h"

#include "../windows/lean_windows.h"

namespace vaduv::output {
namespace {

HANDLE handleOf(Stream stream)
{
    // Fetched anew for each write, so a handle replaced by SetStdHandle is used from then on.
    return ::GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::string errorText(DWORD code)
{
    char text[256];
    // System messages can hold placeholders such as %1; with no arguments to fill them, they must
    // be left as text.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, text, sizeof text, nullptr);
    std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

} // namespace

bool mayBlock(Stream stream)
{
    static const bool out = ::GetFileType(handleOf(Stream::Output)) != FILE_TYPE_DISK;
    static const bool err = ::GetFileType(handleOf(Stream::Error)) != FILE_TYPE_DISK;
    return stream == Stream::Output ? out : err;
}

long writeNow(Stream stream, const char *data, std::size_t size, std::string &error)
{
    const HANDLE h = handleOf(stream);
    DWORD n = 0;
    if (h && h != INVALID_HANDLE_VALUE && ::WriteFile(h, data, DWORD(size), &n, nullptr))
        return long(n);
    // GetLastError means something only if WriteFile ran; a null or invalid handle gets its own
    // code.
    const DWORD code = h && h != INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_INVALID_HANDLE;
    // An aborted write counts as nothing taken, not as a failure, and leaves error untouched.
    if (code == ERROR_OPERATION_ABORTED)
        return 0;
    error = errorText(code);
    return -1;
}

} // namespace vaduv::output
