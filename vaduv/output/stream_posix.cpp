// SPDX-License-Identifier: MIT
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vaduv::output {
namespace {

enum class Kind {
    Unusable, // fstat failed: the stream is closed
    Direct,   // a regular file or the null device: never waits
    Private,  // our own non-blocking description of its pipe or terminal
    Socket,   // sent with MSG_DONTWAIT
    Polled,   // no description of our own could be opened: asked first whether it has room
};

// Trivially destructible on purpose: a debug line may be written from a thread that the
// library stops at exit, after static destructors have begun.
struct Target {
    Kind kind = Kind::Unusable;
    int fd = -1;
    int error = 0; // why it is unusable
};

bool isNullDevice(const struct stat &st)
{
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode)
        && null.st_rdev == st.st_rdev;
}

Target classify(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {Kind::Unusable, fd, errno};
    if (S_ISREG(st.st_mode) || isNullDevice(st))
        return {Kind::Direct, fd, 0};
    if (S_ISSOCK(st.st_mode))
        return {Kind::Socket, fd, 0};
    // Setting O_NONBLOCK on the stream itself would change it for every program that shares
    // it (the shell's terminal among them); opening it again gives a description of our own.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0)
        return {Kind::Private, own, 0};
    return {Kind::Polled, fd, 0};
}

const Target &target(Stream stream)
{
    if (stream == Stream::Output) {
        static const Target out = classify(STDOUT_FILENO);
        return out;
    }
    static const Target err = classify(STDERR_FILENO);
    return err;
}

} // namespace

bool mayBlock(Stream stream)
{
    const Kind kind = target(stream).kind;
    return kind != Kind::Direct && kind != Kind::Unusable;
}

long writeNow(Stream stream, const char *data, std::size_t size, std::string &error)
{
    const Target &t = target(stream);
    ssize_t n = -1;
    switch (t.kind) {
    case Kind::Unusable:
        error = std::strerror(t.error);
        return -1;
    case Kind::Direct:
    case Kind::Private:
        n = ::write(t.fd, data, size);
        break;
    case Kind::Socket:
        n = ::send(t.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case Kind::Polled: {
        // Room for one page or more is reported, and our lines are shorter, so the write
        // below does not wait unless another writer fills the pipe in between.
        pollfd p{t.fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0)
            return 0;
        n = ::write(t.fd, data, size);
        break;
    }
    }
    if (n >= 0)
        return long(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    error = std::strerror(errno);
    return -1;
}

} // namespace vaduv::output
