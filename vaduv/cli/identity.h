// SPDX-License-Identifier: MIT
// `vaduv keygen --identity FILE` and `vaduv pubkey FILE`: identity key pairs (the format is
// vaduv/sealed/identity.h's).
#ifndef VADUV_CLI_IDENTITY_H
#define VADUV_CLI_IDENTITY_H

#include <string>

namespace vaduv::cli {

// Writes a new private key to FILE (mode 0600) and its public key token to FILE.pub; never
// overwrites either. The exit status.
int keygenIdentity(const std::string &path);

// Prints the public key token of each private key in FILE, one per line (the one in use
// first). The exit status.
int pubkey(const std::string &path);

} // namespace vaduv::cli

#endif // VADUV_CLI_IDENTITY_H
