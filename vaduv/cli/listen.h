// SPDX-License-Identifier: MIT
// `vaduv listen`: prints what arrives until SIGINT, SIGTERM or SIGHUP.
#ifndef VADUV_CLI_LISTEN_H
#define VADUV_CLI_LISTEN_H

#include "listen_format.h"

#include <cstdint>

namespace vaduv::cli {

// Listens on port and prints one line per request or status report on stdout; the status line
// goes to stderr. Returns the exit status: 0 after a stop signal, else the failure's.
int listen(std::uint16_t port, Format format);

} // namespace vaduv::cli

#endif // VADUV_CLI_LISTEN_H
