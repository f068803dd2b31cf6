// SPDX-License-Identifier: MIT
// Exit statuses and failure messages, the same for every subcommand.
#ifndef VADUV_CLI_FAILURE_H
#define VADUV_CLI_FAILURE_H

#include <string_view>

namespace vaduv::cli {

constexpr int kExitNoAnswer = 1; // no answer, the system refused (port in use, permission), keys
constexpr int kExitBadInput = 2; // arguments, addresses or texts the library cannot send

// Exit status for a library reason code: bad input is 2, everything else 1.
int exitStatusFor(int libraryError);

// A reason that no retry can change: the key or identity configuration (missing, malformed,
// loose permissions, a foreign owner or directory, or a library that cannot seal).
bool isKeyFailure(int libraryError);

// Prints "vaduv: WHAT: REASON" with the library's reason for this thread's last failure and
// returns the exit status it calls for.
int libraryFailure(std::string_view what);

// Prints "vaduv: MESSAGE" and returns kExitBadInput.
int badInput(std::string_view message);

} // namespace vaduv::cli

#endif // VADUV_CLI_FAILURE_H
