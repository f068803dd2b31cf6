// SPDX-License-Identifier: MIT
#include "failure.h"

#include <vaduv/defines.h>

#include <cstdio>
#include <cstdlib>

namespace vaduv::cli {

// Turns the library's reason codes into the exit statuses and the stderr lines of the command
// line. libraryFailure fetches the last error, prints it, and gets its return value from
// exitStatusFor; isKeyFailure decides there whether the key file's name is worth adding. badInput
// needs no library code: it prints the caller's own message. A code missing from the switch here
// counts as no answer.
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
    case VADUV_ERR_NO_PEER:
    case VADUV_ERR_AMBIGUOUS_PEER:
        return kExitBadInput;
    default:
        return kExitNoAnswer;
    }
}

// These codes still give exit status 1, through the default in exitStatusFor; the separate test
// lets ping stop at once.
bool isKeyFailure(int libraryError)
{
    switch (libraryError) {
    case VADUV_ERR_KEY_MISSING:
    case VADUV_ERR_KEY_MALFORMED:
    case VADUV_ERR_KEY_PERMISSIONS:
    case VADUV_ERR_KEY_UNSUPPORTED:
    case VADUV_ERR_KEY_OWNER:
    case VADUV_ERR_KEY_DIRECTORY:
    case VADUV_ERR_IDENTITY_MISSING:
    case VADUV_ERR_IDENTITY_MALFORMED:
    case VADUV_ERR_IDENTITY_PERMISSIONS:
    case VADUV_ERR_IDENTITY_INCOMPLETE:
    case VADUV_ERR_PEERS_FILE:
        return true;
    default:
        return false;
    }
}

int libraryFailure(std::string_view what)
{
    const int code = vaduv_LastError();
    // A string_view need not end in a null, so the length goes along as the int that %.*s
    // requires.
    std::fprintf(stderr, "vaduv: %.*s: %s", int(what.size()), what.data(), vaduv_StrError(code));
    // The library's detail names the file and the line, or the peers a destination matched;
    // a key file's trouble names the file.
    const char *detail = vaduv_LastErrorDetail();
    const char *keyFile = std::getenv("VADUV_KEY_FILE");
    // The detail wins over the file name; with neither, the line ends after the reason.
    if (*detail)
        std::fprintf(stderr, ": %s", detail);
    else if (keyFile && isKeyFailure(code))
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
