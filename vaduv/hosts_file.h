// SPDX-License-Identifier: MIT
// The local hosts file, read by the library itself: a name it lists is answered at once, and
// never waits behind names whose look-up hangs in the system resolver (a DNS server that does
// not answer). The system consults that file first on every usual configuration too.
#ifndef VADUV_HOSTS_FILE_H
#define VADUV_HOSTS_FILE_H

#include "platform.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vaduv {

// A hosts file larger than this is left to the system resolver (reading it would cost more
// than any look-up it saves).
inline constexpr std::size_t kMaxHostsFile = 4 * 1024 * 1024;

// The addresses a hosts file's text gives name, in the file's order, each once (port 0). A
// line holds an address and then names; '#' starts a comment; a line whose address does not
// parse is skipped. Names compare without regard to ASCII case or a trailing dot.
std::vector<platform::Address> hostsFileAddresses(std::string_view text, std::string_view name);

// The same from the file at path; empty when it is missing, unreadable or too large.
std::vector<platform::Address> lookUpHostsFile(const std::string &path, std::string_view name);

} // namespace vaduv

#endif // VADUV_HOSTS_FILE_H
