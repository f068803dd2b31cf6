// SPDX-License-Identifier: MIT
#include "failure.h"

#include "defines.h"

#include <cstdio>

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

int libraryFailure(std::string_view what)
{
    const int code = vaduv_LastError();
    std::fprintf(stderr, "vaduv: %.*s: %s\n", int(what.size()), what.data(), vaduv_StrError(code));
    return exitStatusFor(code);
}

int badInput(std::string_view message)
{
    std::fprintf(stderr, "vaduv: %.*s\n", int(message.size()), message.data());
    return kExitBadInput;
}

} // namespace vaduv::cli
