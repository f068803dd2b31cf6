// SPDX-License-Identifier: MIT
#include "peers.h"

#include "failure.h"
#include "system.h"

#include <vaduv/defines.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace vaduv::cli {
namespace {

// The largest file the library reads, and one byte more to tell a larger one.
constexpr std::size_t kMaxRead = (std::size_t(64) << 20) + 1;

// The library judges with this peer's identity when one is named.
bool useIdentity(const std::string &identity, const std::string &peers)
{
    if (identity.empty())
        return true;
    if (vaduv_SetIdentity(identity.c_str(), peers.c_str()) == -1
        && vaduv_LastError() != VADUV_ERR_PEERS_FILE) {
        libraryFailure("--identity");
        return false;
    }
    return true;
}

// 0 when a listener would take path; else prints why (naming shown) and returns 1.
int judge(const std::string &path, const std::string &shown)
{
    std::uint32_t line = 0;
    std::array<char, 512> reason{};
    const int state = vaduv_CheckPeersFile(path.c_str(), &line, reason.data(), std::uint32_t(reason.size()));
    if (state == VADUV_PEERS_GOOD)
        return 0;
    if (state < 0)
        return libraryFailure(shown);
    std::fprintf(stderr, "vaduv: %s: ", shown.c_str());
    if (line)
        std::fprintf(stderr, "line %u: ", unsigned(line));
    std::fprintf(stderr, "%s\n", reason.data());
    return kExitNoAnswer;
}

} // namespace

int peersCheck(const std::string &path, const std::string &identity)
{
    if (!useIdentity(identity, path))
        return kExitNoAnswer;
    const int status = judge(path, path);
    if (status == 0)
        std::printf("%s: a listener takes it as it stands\n", path.c_str());
    return status;
}

int peersInstall(const std::string &source, const std::string &dest, const std::string &identity)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return badInput(source + ": cannot be read");
    std::string text;
    std::array<char, 64 << 10> chunk;
    while (in && text.size() < kMaxRead) {
        in.read(chunk.data(), std::streamsize(chunk.size()));
        text.append(chunk.data(), std::size_t(in.gcount()));
    }
    if (in.bad())
        return badInput(source + ": cannot be read");
    if (!text.empty() && text.back() != '\n')
        text += '\n'; // a listener waits for a last line without one: it may be half-written

    // Beside the destination, so the check covers its folder and the rename is one step.
    std::array<std::uint8_t, 8> random{};
    std::string error;
    if (!sys::randomBytes(random, error))
        return badInput("no random source: " + error);
    std::string copy = dest + ".new-";
    for (const std::uint8_t b : random)
        copy += "0123456789abcdef"[b >> 4], copy += "0123456789abcdef"[b & 15];
    bool exists = false;
    error = sys::writePrivateFile(copy, text, exists);
    if (!error.empty()) {
        std::fprintf(stderr, "vaduv: %s: %s\n", copy.c_str(), error.c_str());
        return kExitNoAnswer;
    }
    int status = useIdentity(identity, copy) ? judge(copy, source) : kExitNoAnswer;
    if (status == 0) {
        error = sys::replaceFile(copy, dest);
        if (!error.empty()) {
            std::fprintf(stderr, "vaduv: %s: %s\n", dest.c_str(), error.c_str());
            status = kExitNoAnswer;
        }
    }
    if (status != 0) {
        sys::removeFile(copy);
        std::fprintf(stderr, "vaduv: %s left as it was\n", dest.c_str());
        return status;
    }
    std::printf("%s: installed; listeners take it within a second\n", dest.c_str());
    return 0;
}

} // namespace vaduv::cli
