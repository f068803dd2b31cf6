// SPDX-License-Identifier: MIT
#include "failure.h"

#include <vaduv/defines.h>

#include <cstdio>
#include <cstdlib>

namespace vaduv::cli {

int exitStatusFor(int libraryError)
{
    switch (libraryError) {
    case VADUV_ERR_BAD_ADDRESS:
    case VADUV_ERR_UNRESOLVED:
    case VADUV_ERR_TOO_LONG:
    case VADUV_ERR_TOO_LONG_RECORDER_ID:
    case VADUV_ERR_TOO_LONG_EXTENSION:
    case VADUV_ERR_TOO_LONG_USER:
    case VADUV_ERR_TOO_LONG_COMMENT:
    case VADUV_ERR_TOO_LONG_DIALED_NUMBER:
    case VADUV_ERR_TOO_LONG_CALLER_ID:
        return kExitBadInput;
    default:
        return kExitNoAnswer;
    }
}

bool isKeyFailure(int libraryError)
{
    return libraryError == VADUV_ERR_KEY_MISSING || libraryError == VADUV_ERR_KEY_MALFORMED
        || libraryError == VADUV_ERR_KEY_PERMISSIONS || libraryError == VADUV_ERR_KEY_UNSUPPORTED
        || libraryError == VADUV_ERR_KEY_OWNER || libraryError == VADUV_ERR_KEY_DIRECTORY;
}

int libraryFailure(std::string_view what)
{
    const int code = vaduv_LastError();
    std::fprintf(stderr, "vaduv: %.*s: %s", int(what.size()), what.data(), vaduv_StrError(code));
    // A key file's trouble names the file.
    const char *keyFile = std::getenv("VADUV_KEY_FILE");
    if (keyFile && isKeyFailure(code))
        std::fprintf(stderr, ": %s", keyFile);
    std::fputc('\n', stderr);
    return exitStatusFor(code);
}

int badInput(std::string_view message)
{
    std::fprintf(stderr, "vaduv: %.*s\n", int(message.size()), message.data());
    return kExitBadInput;
}

} // namespace vaduv::cli
