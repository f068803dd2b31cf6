// SPDX-License-Identifier: MIT
// Reading this peer's identity file (identity.h says what it holds) with the checks of a key
// file: a regular file that only its owner may use.
#ifndef VADUV_SEALED_IDENTITY_FILE_H
#define VADUV_SEALED_IDENTITY_FILE_H

#include "identity.h"

#include <optional>
#include <string>

namespace vaduv::identity {

enum class FileError { None, Missing, NotPrivate, Malformed, Unsupported };

struct Read {
    std::optional<Identity> identity;
    FileError error = FileError::None;
    std::string reason; // for Malformed: what is wrong
};

Read readIdentityFile(const char *path);

} // namespace vaduv::identity

#endif // VADUV_SEALED_IDENTITY_FILE_H
