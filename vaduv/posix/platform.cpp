// SPDX-License-Identifier: MIT
// The platform layer on Linux (BSD sockets, eventfd, getrandom); socket addresses and name
// lookup, the same on both systems, are in ../socket_address.cpp.
#include "../platform.h"
#include "../platform_texts.h"
#include "../socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vaduv::platform {
namespace {

Handle openRaw(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (family == AF_INET6) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Whether this system gives us dual-stack IPv6 sockets; asked once.
bool dualStack()
{
    static const bool v6 = [] {
        const Handle h = openRaw(AF_INET6);
        if (h < 0)
            return false;
        ::close(int(h));
        return true;
    }();
    return v6;
}

IoStatus sendStatus(int err)
{
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
        return IoStatus::Timeout; // a full buffer loses the datagram; retransmission covers it
    case EINTR:
        return IoStatus::Retry;
    case EACCES: // broadcast without SO_BROADCAST
    case EINVAL:
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return IoStatus::BadAddress;
    default:
        return IoStatus::Failed;
    }
}

IoStatus receiveStatus(int err)
{
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return IoStatus::Timeout;
    case EINTR:
    case ECONNREFUSED: // an ICMP error for an earlier send, reported on this socket
    case EHOSTUNREACH:
    case ENETUNREACH:
        return IoStatus::Retry;
    default:
        return IoStatus::Failed;
    }
}

void readEnvelope(const msghdr &msg, const sockaddr_storage &from, Received &got)
{
    got.from = fromSockaddr(from);
    got.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    got.to = {};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo in;
            std::memcpy(&in, CMSG_DATA(c), sizeof in);
            std::array<std::uint8_t, 4> v4;
            std::memcpy(v4.data(), &in.ipi_addr, 4);
            got.to.ip = fromV4(v4, 0).ip;
            got.to.interfaceIndex = std::uint32_t(in.ipi_ifindex);
            got.to.known = true;
            return;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo in6;
            std::memcpy(&in6, CMSG_DATA(c), sizeof in6);
            std::memcpy(got.to.ip.data(), &in6.ipi6_addr, 16);
            got.to.interfaceIndex = in6.ipi6_ifindex;
            got.to.known = true;
            return;
        }
    }
}

// Handles a forked child must not share with its parent (see platform.h). A fixed table of
// atomics (0 when free, else the handle + 1): the child's handler may take no lock that a
// thread of the parent, absent from the child, could have held at the fork.
class ParentOnly {
public:
    void add(int fd)
    {
        if (!m_hooked.exchange(true))
            onForkChild(&ParentOnly::inChild);
        for (auto &slot : m_fds) {
            int free = 0;
            if (slot.compare_exchange_strong(free, fd + 1))
                return;
        }
        // Full (more live listeners than any program has): this one is shared with a child.
    }
    void remove(int fd)
    {
        for (auto &slot : m_fds) {
            int mine = fd + 1;
            if (slot.compare_exchange_strong(mine, 0))
                return;
        }
    }

private:
    static void inChild();
    std::atomic<bool> m_hooked{false};
    std::array<std::atomic<int>, 64> m_fds{};
};

// Trivially destructible, so it outlives every socket closed during the process's exit.
ParentOnly g_parentOnly;

void ParentOnly::inChild()
{
    for (auto &slot : g_parentOnly.m_fds) {
        const int fd = slot.exchange(0) - 1;
        if (fd < 0)
            continue;
        // The same number, now naming a socket of the child's own, so the objects holding it
        // stay valid to close. Without a spare descriptor the child keeps its copy: it still
        // never reads, writes or shuts down the parent's socket, it only keeps the port bound.
        const int placeholder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (placeholder >= 0) {
            (void)::dup3(placeholder, fd, O_CLOEXEC);
            ::close(placeholder);
        }
    }
}

} // namespace

bool socketsReady()
{
    return true; // nothing to start
}

std::string hostsFilePath()
{
    return "/etc/hosts";
}

bool reachesIPv6()
{
    return dualStack();
}

std::int64_t bootTimeUs()
{
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return std::int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void preferLargePages(void *data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kLarge = 2 << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

bool randomBytes(std::span<std::uint8_t> out)
{
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0)
            got += std::size_t(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return true;
}

namespace {

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

#ifdef O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC; // no read permission needed
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool trustedOwner(const struct stat &st)
{
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// The directory the file was opened from, then every one above it up to the root, as they
// are now (through "..", whatever names or links led here). Each must belong to us or root;
// the file's own directory may not be writable by group or others at all, one above it only
// with the sticky bit (as /tmp), where others cannot rename or remove what is ours.
bool safeDirectories(int dirFd)
{
    struct stat st{};
    if (::fstat(dirFd, &st) != 0 || !trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    Fd current;
    int at = dirFd;
    for (int depth = 0; depth < 4096; ++depth) {
        Fd parent(::openat(at, "..", kDirectoryFlags));
        struct stat up{};
        if (parent.fd < 0 || ::fstat(parent.fd, &up) != 0)
            return false; // cannot tell: not safe
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            return true; // the root is its own parent
        if (!trustedOwner(up) || ((up.st_mode & (S_IWGRP | S_IWOTH)) && !(up.st_mode & S_ISVTX)))
            return false;
        st = up;
        std::swap(current.fd, parent.fd);
        at = current.fd;
    }
    return false;
}

} // namespace

FileStatus readPrivateFile(const char *path, std::span<char> buffer, std::size_t &size)
{
    size = 0;
    if (!path || !*path)
        return FileStatus::Missing;
    // The directory first, then the file within it: what is checked is what is read, whatever
    // happens to the names meanwhile.
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "."
        : slash == 0                                        ? "/"
                                                            : std::string(whole.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
    const Fd dirFd(::open(dir.c_str(), kDirectoryFlags));
    if (dirFd.fd < 0)
        return FileStatus::Missing;
    if (name.empty()) // "dir/": a directory, not a file
        return FileStatus::NotPrivate;
    // Non-blocking, so a pipe in its place cannot hang us before it is refused; a symbolic
    // link is refused, since whoever may change it chooses the key.
    const Fd fd(::openat(dirFd.fd, name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.fd < 0)
        return errno == ELOOP ? FileStatus::NotPrivate : FileStatus::Missing;
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)))
        return FileStatus::NotPrivate;
    if (!trustedOwner(st))
        return FileStatus::NotOwned;
    if (!safeDirectories(dirFd.fd))
        return FileStatus::UnsafeDirectory;
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer.data() + size, buffer.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FileStatus::Missing;
        if (n == 0)
            return FileStatus::Ok;
        size += std::size_t(n);
        if (size == buffer.size()) {
            size = std::size_t(std::max<off_t>(st.st_size, 0));
            return FileStatus::TooLarge;
        }
    }
}

std::string refusalFix(FileStatus status, const char *path)
{
    // Quoted for the shell, as the user would type it.
    std::string quoted = "'";
    for (const char *p = path; *p; ++p)
        quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    quoted += "'";
    switch (status) {
    case FileStatus::NotPrivate: return withPath(kTexts.privateFileFix, "FILE", quoted);
    case FileStatus::NotOwned: return withPath(kTexts.ownedFileFix, "FILE", quoted);
    case FileStatus::UnsafeDirectory: return kTexts.safeFolderFix;
    default: return "";
    }
}

void nameThisThread(const char *name)
{
#ifdef __linux__
    (void)::pthread_setname_np(::pthread_self(), name); // longer than 15: refused, unnamed
#else
    (void)name;
#endif
}

void lowerThisThreadPriority()
{
#ifdef __linux__
    // A thread's nice value is its own on Linux: nice 10 weighs a ninth of the default, so a
    // waking receiver preempts it at once.
    (void)::setpriority(PRIO_PROCESS, ::gettid(), 10);
#endif
}

void onForkChild(void (*childHandler)())
{
    // pthread_atfork fails only for lack of memory; then a forked child keeps the parent's
    // state, as it would without this layer.
    (void)::pthread_atfork(nullptr, nullptr, childHandler);
}

void atProcessExit(void (*stop)())
{
    std::atexit(stop);
}

// ---- Waker ----

Waker &Waker::operator=(Waker &&o) noexcept
{
    if (this != &o) {
        close();
        m_h = std::exchange(o.m_h, -1);
    }
    return *this;
}

Waker Waker::open(std::uint16_t port)
{
    UdpSocket s = UdpSocket::open();
    if (!s)
        return Waker();
    const bool v6 = dualStack();
    sockaddr_storage to;
    socklen_t len = 0;
    toSockaddr(fromV4({127, 0, 0, 1}, port), v6, to, len);
    const Handle h = s.m_h;
    if (::connect(int(h), reinterpret_cast<const sockaddr *>(&to), len) != 0)
        return Waker();
    s.m_h = -1;
    g_parentOnly.add(int(h));
    return Waker(h);
}

void Waker::wake() const
{
    if (m_h == -1)
        return;
    // A full buffer means the receiver has datagrams to read, and it looks at its stop flag
    // after each; a refusal means nothing listens any more. Either way there is nothing to do.
    while (::send(int(m_h), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void Waker::close()
{
    if (m_h == -1)
        return;
    g_parentOnly.remove(int(m_h));
    ::close(int(std::exchange(m_h, -1)));
}

// ---- UdpSocket ----

UdpSocket &UdpSocket::operator=(UdpSocket &&o) noexcept
{
    if (this != &o) {
        close();
        m_h = std::exchange(o.m_h, -1);
        m_timeoutMs = o.m_timeoutMs;
        m_v6 = o.m_v6;
        m_bound = o.m_bound;
    }
    return *this;
}

UdpSocket UdpSocket::open()
{
    const bool v6 = dualStack();
    const Handle h = openRaw(v6 ? AF_INET6 : AF_INET);
    return h < 0 ? UdpSocket() : UdpSocket(h, v6);
}

void UdpSocket::close()
{
    if (m_h == -1)
        return;
    if (m_bound)
        g_parentOnly.remove(int(m_h));
    ::close(int(std::exchange(m_h, -1)));
}

IoStatus UdpSocket::bind(std::uint16_t port)
{
    const int fd = int(m_h);
    const int on = 1;
    // IP_PKTINFO also reports IPv4 datagrams arriving on a dual-stack socket.
    // The receive timeout is only a safety net should a Waker's datagram be lost.
    const timeval safety{0, 500000};
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0
        || (m_v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
        || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety) != 0)
        return IoStatus::Failed;
    m_timeoutMs = 500;
    Address any = m_v6 ? Address{} : fromV4({0, 0, 0, 0}, 0);
    any.port = port;
    sockaddr_storage s;
    socklen_t len = 0;
    toSockaddr(any, m_v6, s, len);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&s), len) != 0) {
        switch (errno) {
        case EADDRINUSE: return IoStatus::InUse;
        case EACCES:
        case EPERM: return IoStatus::Denied;
        default: return IoStatus::Failed;
        }
    }
    return IoStatus::Ok;
}

std::uint16_t UdpSocket::localPort() const
{
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (m_h == -1 || ::getsockname(int(m_h), reinterpret_cast<sockaddr *>(&s), &len) != 0)
        return 0;
    return fromSockaddr(s).port;
}

IoStatus UdpSocket::sendTo(const Address &to, std::span<const std::uint8_t> bytes)
{
    sockaddr_storage s;
    socklen_t len = 0;
    if (!toSockaddr(to, m_v6, s, len))
        return IoStatus::BadAddress;
    const ssize_t n = ::sendto(int(m_h), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&s), len);
    return n < 0 ? sendStatus(errno) : IoStatus::Ok;
}

IoStatus UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                                Received &got)
{
    const int fd = int(m_h);
    // A blocking receive with the socket's own timeout, as a plain UDP client would do: no
    // poll on the fast path, and no setsockopt while the timeout stays the same.
    const long long ms = std::max<long long>(timeout.count(), 1);
    if (ms != m_timeoutMs) {
        const timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return IoStatus::Failed;
        m_timeoutMs = ms;
    }
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_TRUNC: the result is the datagram's real size, also when it did not fit.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0)
        return receiveStatus(errno);
    got.length = std::size_t(n);
    got.size = std::min(got.length, buffer.size());
    got.from = fromSockaddr(from);
    got.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    got.to = {};
    return IoStatus::Ok;
}

IoStatus UdpSocket::receive(std::span<std::uint8_t> buffer, Received &got)
{
    // One blocking receive, as plain as a raw UDP echo: no poll, no extra wake-up path.
    alignas(cmsghdr) std::array<unsigned char, 256> control;
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(int(m_h), &msg, MSG_TRUNC); // n: the real size
    if (n < 0)
        return receiveStatus(errno);
    if (n == 0)
        return IoStatus::Woken;
    got.length = std::size_t(n);
    got.size = std::min(got.length, buffer.size());
    readEnvelope(msg, from, got);
    return IoStatus::Ok;
}

namespace {

// Room for the control message that picks an answer's source address.
using PacketInfoBuffer = std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo))>;

// Fills control with the local address request arrived at, where known; the length used.
std::size_t packetInfo(const Received &request, PacketInfoBuffer &control)
{
    if (!request.to.known)
        return 0;
    cmsghdr *c = reinterpret_cast<cmsghdr *>(control.data());
    Address local;
    local.ip = request.to.ip;
    if (local.isV4()) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, local.ip.data() + 12, 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, local.ip.data(), 16);
    info.ipi6_ifindex = request.to.interfaceIndex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

// Sends one prepared answer; when the chosen source is refused, once more without it.
IoStatus sendAnswer(int fd, msghdr &msg)
{
    if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        return IoStatus::Ok;
    if (!msg.msg_controllen)
        return sendStatus(errno);
    // e.g. the request went to a broadcast address we cannot answer from: let the system
    // choose the source.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ? IoStatus::Ok
                                                                  : sendStatus(errno);
}

} // namespace

IoStatus UdpSocket::replyTo(const Received &request, std::span<const std::uint8_t> bytes)
{
    sockaddr_storage to;
    socklen_t toLen = 0;
    if (!toSockaddr(request.from, m_v6, to, toLen))
        return IoStatus::BadAddress;
    alignas(cmsghdr) PacketInfoBuffer control{};
    const std::size_t controlLen = packetInfo(request, control);
    iovec iov{const_cast<std::uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = controlLen ? control.data() : nullptr;
    msg.msg_controllen = controlLen;
    return sendAnswer(int(m_h), msg);
}

IoStatus UdpSocket::receiveMany(std::span<const std::span<std::uint8_t>> slots,
                                std::span<Received> got, std::size_t &count)
{
    count = 0;
    const std::size_t n = std::min({slots.size(), got.size(), kBatch});
    if (n == 0)
        return IoStatus::Failed;
    if (n == 1) { // recvmsg costs the system less than recvmmsg for one
        const IoStatus s = receive(slots[0], got[0]);
        count = s == IoStatus::Ok ? 1 : 0;
        return s;
    }
    // Only the n entries in use are set: most calls take a datagram or two, and clearing
    // every entry would cost more than the call saves.
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iovs;
    std::array<sockaddr_storage, kBatch> from;
    alignas(cmsghdr) std::array<std::array<unsigned char, 128>, kBatch> control;
    for (std::size_t i = 0; i < n; ++i) {
        iovs[i] = {slots[i].data(), slots[i].size()};
        msgs[i] = {};
        from[i].ss_family = AF_UNSPEC; // what a sender without an address would leave
        msghdr &m = msgs[i].msg_hdr;
        m.msg_name = &from[i];
        m.msg_namelen = sizeof from[i];
        m.msg_iov = &iovs[i];
        m.msg_iovlen = 1;
        m.msg_control = control[i].data();
        m.msg_controllen = control[i].size();
    }
    // MSG_WAITFORONE: block (up to the socket's timeout) for the first datagram only, so a
    // lone one is handled at once. MSG_TRUNC: each length is the datagram's real size.
    const int taken = ::recvmmsg(int(m_h), msgs.data(), unsigned(n), MSG_WAITFORONE | MSG_TRUNC,
                                 nullptr);
    if (taken < 0)
        return receiveStatus(errno);
    for (std::size_t i = 0; i < std::size_t(taken); ++i) {
        const std::size_t length = msgs[i].msg_len;
        if (length == 0)
            continue; // a Waker's: the caller looks at its stop flag anyway
        // Kept in arrival order, moved down over any empty one before it.
        Received &r = got[count];
        if (count != i) {
            std::memmove(slots[count].data(), slots[i].data(), std::min(length, slots[i].size()));
        }
        r.length = length;
        r.size = std::min(length, slots[count].size());
        readEnvelope(msgs[i].msg_hdr, from[i], r);
        ++count;
    }
    return count ? IoStatus::Ok : IoStatus::Woken;
}

void UdpSocket::replyMany(std::span<const Reply> replies, std::span<IoStatus> status)
{
    if (replies.size() == 1) { // sendmsg costs the system less than sendmmsg for one
        status[0] = replyTo(*replies[0].request, replies[0].bytes);
        return;
    }
    const int fd = int(m_h);
    // As in receiveMany, only the entries in use are set.
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iovs;
    std::array<sockaddr_storage, kBatch> to;
    alignas(cmsghdr) std::array<PacketInfoBuffer, kBatch> control;
    std::size_t done = 0;
    while (done < replies.size()) {
        // One chunk of up to kBatch answers; those the system refuses go one by one.
        std::array<std::size_t, kBatch> index;
        std::size_t n = 0;
        for (; done < replies.size() && n < kBatch; ++done) {
            const Reply &r = replies[done];
            socklen_t toLen = 0;
            if (!toSockaddr(r.request->from, m_v6, to[n], toLen)) {
                status[done] = IoStatus::BadAddress;
                continue;
            }
            iovs[n] = {const_cast<std::uint8_t *>(r.bytes.data()), r.bytes.size()};
            control[n] = {};
            const std::size_t controlLen = packetInfo(*r.request, control[n]);
            msgs[n] = {};
            msghdr &m = msgs[n].msg_hdr;
            m.msg_name = &to[n];
            m.msg_namelen = toLen;
            m.msg_iov = &iovs[n];
            m.msg_iovlen = 1;
            m.msg_control = controlLen ? control[n].data() : nullptr;
            m.msg_controllen = controlLen;
            index[n++] = done;
        }
        std::size_t sent = 0;
        while (sent < n) {
            const int k = ::sendmmsg(fd, msgs.data() + sent, unsigned(n - sent),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k > 0) {
                for (int j = 0; j < k; ++j)
                    status[index[sent++]] = IoStatus::Ok;
                continue;
            }
            // The first unsent one failed: alone, with replyTo's fallback and its error.
            status[index[sent]] = sendAnswer(fd, msgs[sent].msg_hdr);
            ++sent;
        }
    }
}

} // namespace vaduv::platform
