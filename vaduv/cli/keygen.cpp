// SPDX-License-Identifier: MIT
#include "keygen.h"

#include "failure.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vaduv::cli {

int keygen(const std::string &path)
{
    std::array<unsigned char, 32> key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
        if (n > 0)
            got += std::size_t(n);
        else if (errno != EINTR) {
            std::fprintf(stderr, "vaduv: keygen: no random source: %s\n", std::strerror(errno));
            return kExitNoAnswer;
        }
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 65> text{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        text[2 * i] = kDigits[key[i] >> 4];
        text[2 * i + 1] = kDigits[key[i] & 15];
    }
    text[64] = '\n';
    key.fill(0);

    // A new file only: overwriting would lose the key every peer holds.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        text.fill(0);
        if (err == EEXIST)
            return badInput(path + ": exists; not overwritten (remove it first to replace the key)");
        std::fprintf(stderr, "vaduv: keygen: %s: %s\n", path.c_str(), std::strerror(err));
        return kExitNoAnswer;
    }
    // The umask may only take permissions away; make sure of 0600 all the same.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += std::size_t(n);
        else if (errno != EINTR)
            ok = false;
    }
    ok = ::close(fd) == 0 && ok;
    text.fill(0);
    if (!ok) {
        std::fprintf(stderr, "vaduv: keygen: %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return kExitNoAnswer;
    }
    std::printf("ok\n");
    return 0;
}

} // namespace vaduv::cli
