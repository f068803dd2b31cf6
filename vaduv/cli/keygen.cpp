// SPDX-License-Identifier: MIT
#include "keygen.h"

#include "failure.h"
#include "system.h"

#include <array>
#include <cstdio>

namespace vaduv::cli {

// Draws 32 random bytes, spells them as 64 hex digits plus a newline and writes them as a new
// private file. Without random bytes it stops before touching the path. A name already taken
// returns 2, other failures 1.
int keygen(const std::string &path)
{
    std::array<std::uint8_t, 32> key{};
    std::string error;
    if (!sys::randomBytes(key, error)) {
        std::fprintf(stderr, "vaduv: keygen: no random source: %s\n", error.c_str());
        return kExitNoAnswer;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 65> text{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // High half first: a byte 0x3f at i = 1 puts '3' in text[2] and 'f' in text[3].
        text[2 * i] = kDigits[key[i] >> 4];
        text[2 * i + 1] = kDigits[key[i] & 15];
    }
    text[64] = '\n';
    key.fill(0);

    // A new file only: overwriting would lose the key every peer holds.
    bool exists = false;
    error = sys::writePrivateFile(path, text, exists);
    text.fill(0);
    if (exists)
        return badInput(path + ": exists; not overwritten (remove it first to replace the key)");
    if (!error.empty()) {
        std::fprintf(stderr, "vaduv: keygen: %s: %s\n", path.c_str(), error.c_str());
        return kExitNoAnswer;
    }
    std::printf("ok\n");
    return 0;
}

} // namespace vaduv::cli
