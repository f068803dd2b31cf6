// SPDX-License-Identifier: MIT
// `vaduv keygen FILE`: a new pre-shared key in a file only its owner may read.
#ifndef VADUV_CLI_KEYGEN_H
#define VADUV_CLI_KEYGEN_H

#include <string>

namespace vaduv::cli {

// Writes 32 random bytes as 64 hex digits and a newline to a new file of mode 0600; never
// overwrites. The exit status.
int keygen(const std::string &path);

} // namespace vaduv::cli

#endif // VADUV_CLI_KEYGEN_H
