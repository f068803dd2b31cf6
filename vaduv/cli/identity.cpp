// SPDX-License-Identifier: MIT
#include "identity.h"

#include "failure.h"
#include "system.h"

#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/secret.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vaduv::cli {
namespace {

// Creates an identity's two key files, and prints the public keys held in an existing identity
// file. keygenIdentity writes the private file before the public one and removes it again if the
// second write fails. pubkey reads a bounded amount, parses it and prints one or two tokens. Both
// ask identity::available() first and hold the private text in a SecretText, so that leaving the
// function wipes it.
constexpr char kUnsupported[] = "this build of vaduv has no identities (built without libsodium)";

// Holds a private key's text and wipes it.
struct SecretText {
    std::string text;
    // Wipes size() bytes, so text must not be shortened while it holds a secret.
    ~SecretText() { secret::wipe(text.data(), text.size()); }
};

} // namespace

int keygenIdentity(const std::string &path)
{
    if (!identity::available()) {
        std::fprintf(stderr, "vaduv: keygen: %s\n", kUnsupported);
        return kExitNoAnswer;
    }
    const auto pair = identity::generate();
    if (!pair) {
        std::fprintf(stderr, "vaduv: keygen: no key pair could be made\n");
        return kExitNoAnswer;
    }
    const SecretText privateText{identity::identityText(*pair)};
    const std::string publicText = identity::publicKeyText(pair->publicKey) + '\n';
    const std::string publicPath = path + ".pub";

    // A new pair of files only: overwriting would lose the identity its peers list.
    bool exists = false;
    std::string error = sys::writePrivateFile(path, privateText.text, exists);
    // Tested before error, because a taken name is bad input (2) while other write failures return
    // 1.
    if (exists)
        return badInput(path + ": exists; not overwritten (remove it first to replace the identity)");
    if (!error.empty()) {
        std::fprintf(stderr, "vaduv: keygen: %s: %s\n", path.c_str(), error.c_str());
        return kExitNoAnswer;
    }
    error = sys::writePublicFile(publicPath, publicText, exists);
    if (!error.empty()) {
        // A private key without its public file is half made: take it back.
        std::remove(path.c_str());
        if (exists)
            return badInput(publicPath + ": exists; not overwritten (nothing was written)");
        std::fprintf(stderr, "vaduv: keygen: %s: %s\n", publicPath.c_str(), error.c_str());
        return kExitNoAnswer;
    }
    // Printed only once both files are written; publicText already ends with a newline.
    std::fputs(publicText.c_str(), stdout);
    return 0;
}

int pubkey(const std::string &path)
{
    if (!identity::available()) {
        std::fprintf(stderr, "vaduv: pubkey: %s\n", kUnsupported);
        return kExitNoAnswer;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vaduv: pubkey: %s: cannot be read\n", path.c_str());
        return kExitNoAnswer;
    }
    // An identity file is two lines at most; anything much longer is not one.
    constexpr std::size_t kMax = 4096;
    SecretText content;
    // One byte over the limit tells a full file from a longer one: 4096 bytes pass, while a longer
    // file yields 4097 and is refused.
    content.text.resize(kMax + 1);
    in.read(content.text.data(), std::streamsize(content.text.size()));
    // A file shorter than the buffer leaves the stream in a failed state, which is the normal case
    // here; gcount still tells how much was read.
    const std::size_t got = std::size_t(in.gcount());
    if (got > kMax)
        return badInput(path + ": not an identity file (far too long)");
    std::string reason;
    const auto id = identity::parseIdentityText(std::string_view(content.text.data(), got), reason);
    if (!id)
        return badInput(path + ": not an identity file: " + reason);
    std::printf("%s\n", identity::publicKeyText(id->current.publicKey).c_str());
    if (id->next)
        std::printf("%s\n", identity::publicKeyText(id->next->publicKey).c_str());
    return 0;
}

} // namespace vaduv::cli
