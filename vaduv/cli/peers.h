// SPDX-License-Identifier: MIT
// `vaduv peers check FILE` and `vaduv peers install SOURCE DEST`: a peers file as a listener
// would take it, and putting one in place so that no listener ever reads it half-written or
// open to others.
#ifndef VADUV_CLI_PEERS_H
#define VADUV_CLI_PEERS_H

#include <string>

namespace vaduv::cli {

// Says whether a listener would take FILE as it stands, and if not, why and on which line.
// identity (may be empty): this peer's identity, whose key the file must not list. The exit
// status: 0 when it would, 1 when not.
int peersCheck(const std::string &path, const std::string &identity);

// Copies SOURCE beside DEST as a file only its owner may use, checks the copy as a listener
// would, then puts it in DEST's place in one step. DEST is left as it was when anything fails.
int peersInstall(const std::string &source, const std::string &dest, const std::string &identity);

} // namespace vaduv::cli

#endif // VADUV_CLI_PEERS_H
