// SPDX-License-Identifier: MIT
#include "identity_file.h"

#include "../platform_texts.h"
#include "secret.h"

#include <array>

namespace vaduv::identity {

// Every refusal leaves identity empty and pairs a FileError, for the caller to act on, with a
// reason meant for people. An empty name counts as a missing file.
Read readIdentityFile(const char *path)
{
    if (!available())
        return {std::nullopt, FileError::Unsupported, "this build has no identities (no libsodium)"};
    // Two keys and their line ends fit many times over; the text is wiped after parsing.
    struct Text {
        // Two lines of the word, a space, 64 digits and a newline take 2 * 74 = 148 bytes, which
        // leaves room for blanks.
        std::array<char, 512> bytes{};
        // A destructor, so that every return below wipes the digits, the failed ones included.
        ~Text() { secret::wipe(bytes.data(), bytes.size()); }
    } text;
    std::size_t size = 0;
    if (!path || !*path)
        return {std::nullopt, FileError::Missing, "the name is empty"};
    switch (const platform::FileStatus status = platform::readPrivateFile(path, text.bytes, size)) {
    case platform::FileStatus::Ok: break;
    case platform::FileStatus::Missing: return {std::nullopt, FileError::Missing, "missing or unreadable"};
    case platform::FileStatus::TooLarge:
        return {std::nullopt, FileError::Malformed, "far longer than two private keys"};
    default: return {std::nullopt, FileError::NotPrivate, platform::refusalReason(status, path)};
    }
    Read r;
    // The keys are copied into r, so nothing in it points into text once that is wiped.
    r.identity = parseIdentityText(std::string_view(text.bytes.data(), size), r.reason);
    if (!r.identity)
        r.error = FileError::Malformed;
    return r;
}

} // namespace vaduv::identity
