// SPDX-License-Identifier: MIT
// Every system call the library makes, behind one small interface: sockets, the receiver's
// wake-up, name lookup, random bytes. vaduv/posix/platform.cpp implements it with BSD sockets;
// a Windows twin implements the same declarations with Winsock; what the two write alike
// (socket addresses, numeric addresses, name lookup) is vaduv/socket_address.cpp. Nothing here
// knows the wire format, and nothing outside those files includes a system networking header.
//
// Sockets are UDP, dual-stack where the system allows (one socket serves IPv4 and IPv6, IPv4
// peers as IPv4-mapped addresses), otherwise IPv4 only. No function throws; failures come
// back as an IoStatus or an empty result.
#ifndef VADUV_PLATFORM_H
#define VADUV_PLATFORM_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vaduv::platform {

// An IP address and port. IPv4 is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so one
// comparison serves both families.
struct Address {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;  // host byte order
    std::uint32_t scope = 0; // IPv6 zone index (link-local addresses), 0 when none

    bool isV4() const;
    // The same address and port; the zone is ignored (a reply never carries the one we chose).
    bool sameEndpoint(const Address &o) const { return ip == o.ip && port == o.port; }
};

// The IPv4-mapped form of a.b.c.d (network order bytes) and port.
Address fromV4(const std::array<std::uint8_t, 4> &v4, std::uint16_t port);

// "192.0.2.1:9000", "[2001:db8::1]:9000" (for diagnostics).
std::string toText(const Address &a);

// What a destination address is, for refusing the ones a request cannot usefully go to.
enum class AddressKind { Unicast, Unspecified, Multicast, Broadcast };
AddressKind kindOf(const Address &a);

// A numeric IPv4 address in dotted-quad form, or an IPv6 address (with an optional "%zone").
// nullopt for anything else, including the short IPv4 forms ("127.1") and host names.
std::optional<Address> parseNumeric(const char *text, std::uint16_t port);

// Asks the system resolver for name's addresses, in the resolver's order, restricted to the
// families our sockets can reach. Blocks as long as the resolver does (the caller bounds that).
// Empty when the name does not resolve.
std::vector<Address> lookUp(const char *name, std::uint16_t port);

// Where the system keeps its hosts file: /etc/hosts, or drivers\etc\hosts in Windows' system
// folder.
std::string hostsFilePath();

// Whether our sockets reach IPv6 addresses too (they always reach IPv4).
bool reachesIPv6();

// Fills out from the system's random source; false when none answered.
bool randomBytes(std::span<std::uint8_t> out);

// Microseconds on a clock that never steps and keeps counting while the machine is suspended
// (CLOCK_BOOTTIME on Linux; QueryPerformanceCounter on Windows). Only differences mean
// anything: the origin is the system's. A wall-clock change of any size moves it not at all.
std::int64_t bootTimeUs();

// Asks for large pages under a big buffer not yet touched (a peers file of 10 MB): a few page
// faults instead of thousands. Advice only: nothing changes where the system has none.
void preferLargePages(void *data, std::size_t size);

// Reads a small secret file (a key file) whole into buffer. It must be a regular file that
// gives group and others no permission at all, owned by us or the system, in a directory
// others cannot change: a secret others may read or replace is none. On POSIX the file's
// directory must belong to us or root and be writable by nobody else, and so must every
// directory above it, except that a sticky one (/tmp) may be writable by all; a symbolic
// link as the file is refused.
enum class FileStatus {
    Ok,
    Missing,         // absent, or not readable by us (an empty path too)
    NotPrivate,      // open to group or others, or not a regular file (a directory, a pipe, a link)
    NotOwned,        // belongs to another user than ours or the system's
    UnsafeDirectory, // a directory on its way others may change
    TooLarge,        // more than buffer holds: size is then the file's size when opened
};
// On Windows the access list stands for the mode bits: the file must belong to this user,
// SYSTEM or Administrators and grant no one else anything, and the folders on its way follow
// windows/folder_rule.h.
FileStatus readPrivateFile(const char *path, std::span<char> buffer, std::size_t &size);
// What fixes a file readPrivateFile refused (NotPrivate, NotOwned or UnsafeDirectory), in this
// system's terms: a chmod on POSIX; on Windows an icacls (or takeown) that names the file, or
// the folder at fault and the account that may change it. One line, for an error's detail;
// "" for other statuses. The rules and the commands without a path are platform_texts.h's.
std::string refusalFix(FileStatus status, const char *path);
// platform_texts.h's refusalReason gives the rule with it.

// Pages for secrets: between two inaccessible pages, left out of core dumps where the system
// can (Linux), and locked out of swap unless the system refuses (locked then says so). size
// is rounded up to whole pages. nullopt when no memory could be had.
struct SecretPages {
    void *data = nullptr;
    std::size_t size = 0; // usable bytes at data
    bool locked = false;
};
std::optional<SecretPages> mapSecretPages(std::size_t size);
// Wipes nothing (the caller has) and hands the pages back.
void unmapSecretPages(const SecretPages &pages);

// Runs childHandler in the child of every later fork(), on the forking thread, before fork()
// returns there. Call it once per handler.
void onForkChild(void (*childHandler)());

// Bound sockets (UdpSocket::bind) and Wakers are the parent's alone: in a forked child each
// such handle is swapped, before fork() returns there, for a fresh unbound socket, so nothing
// the child does (closing it, exiting, receiving) reaches the parent's port. The child's
// objects stay valid to close. Systems without fork() have nothing to do here.

// Has stop run when the process exits (atexit: while its other threads still run, and before
// the static objects the program made earlier are destroyed). On Windows a DLL's exit
// functions run from its unload, under the loader lock and after the system ended the other
// threads, where waiting for a thread could hang: there the library is pinned in memory
// instead (no unload while a receiver may run) and the end of the process stops the receiver.
void atProcessExit(void (*stop)());

// Names the calling thread as debuggers and `top -H` show it (at most 15 characters); where
// the system has no such name, nothing happens.
void nameThisThread(const char *name);

// Lets the calling thread yield the processor to the process's other threads whenever they
// want it (a background thread that must never delay the receiver).
void lowerThisThreadPriority();

#ifdef _WIN32
// Per-thread slots (per_thread.h): a new slot whose value, when a thread that set one ends,
// is handed to release; the calling thread's value (null until it sets one); setting it.
std::size_t newThreadSlot(void (*release)(void *));
void *threadSlot(std::size_t slot);
void setThreadSlot(std::size_t slot, void *value);
#endif

// Outcome of a socket operation.
enum class IoStatus {
    Ok,
    Timeout,     // nothing arrived within the wait, or the send buffer was full (a lost datagram)
    Woken,       // an empty datagram arrived, as a Waker sends: look at the stop flag
    Retry,       // interrupted, or a stale error report of the socket: simply try again
    BadAddress,  // the system refused the destination (e.g. broadcast without permission)
    InUse,       // bind: the port is taken
    Denied,      // bind: not permitted
    Failed,      // anything else
};

// The local address a datagram was sent to, as the system reported it; replying from it makes
// a host with several addresses answer from the one the sender expects.
struct Destination {
    std::array<std::uint8_t, 16> ip{}; // IPv4-mapped for IPv4
    std::uint32_t interfaceIndex = 0;
    bool known = false;
};

// One received datagram's envelope.
struct Received {
    std::size_t size = 0;   // bytes stored in the buffer
    bool truncated = false; // the datagram was larger than the buffer (its tail is lost)
    std::size_t length = 0; // the datagram's real size (above size when truncated); 0 when a
                            // truncated datagram's size is unknown (Winsock cannot tell)
    Address from;
    Destination to;
};

// The most datagrams the listener takes, or answers, in one system call.
inline constexpr std::size_t kBatch = 32;

// An answer waiting to be sent: its bytes, and the datagram it answers.
struct Reply {
    const Received *request = nullptr;
    std::span<const std::uint8_t> bytes;
};

using Handle = std::intptr_t; // a file descriptor, or a Winsock SOCKET; -1 when none

// Wakes a receiver blocked in UdpSocket::receive from another thread, without touching the
// receiver's socket itself (which another process may share after a fork): it sends an empty
// datagram to the listener's port on the loopback address. Waiting in poll() on a second
// handle would cost every round trip a slower wake-up path; this costs nothing until used.
class Waker {
public:
    Waker() = default;
    Waker(Waker &&o) noexcept : m_h(std::exchange(o.m_h, -1)) {}
    Waker &operator=(Waker &&o) noexcept;
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    ~Waker() { close(); }

    // A waker for the listener bound to port; an empty one (false) when the system refused.
    static Waker open(std::uint16_t port);
    explicit operator bool() const { return m_h != -1; }
    // Async-signal-safe, any thread, any number of times. Should the datagram be lost (a
    // firewall on loopback), the receiver's own timeout still ends its wait within ~0.5 s.
    void wake() const;
    void close();

private:
    explicit Waker(Handle h) : m_h(h) {}
    Handle m_h = -1;
};

// A UDP socket, closed once by its destructor.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket &&o) noexcept
        : m_h(std::exchange(o.m_h, -1)), m_timeoutMs(o.m_timeoutMs), m_v6(o.m_v6),
          m_bound(o.m_bound)
    {
    }
    UdpSocket &operator=(UdpSocket &&o) noexcept;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    ~UdpSocket() { close(); }

    // A new unbound socket; an empty one (false) when the system refused.
    static UdpSocket open();
    explicit operator bool() const { return m_h != -1; }
    void close();

    // Binds the wildcard address of port (0: any free port) for UdpSocket::receive: asks the
    // system to report each datagram's local destination. Ok, InUse, Denied or Failed.
    IoStatus bind(std::uint16_t port);
    // The bound port, 0 when unknown.
    std::uint16_t localPort() const;

    // Sends one datagram without blocking. Ok; Timeout when the send buffer is full (the
    // datagram is lost, as on the wire); BadAddress; Failed.
    IoStatus sendTo(const Address &to, std::span<const std::uint8_t> bytes);

    // Waits up to timeout (at least 1 ms) for one datagram. Ok fills got (only size,
    // truncated and from); Timeout, Retry or Failed otherwise.
    IoStatus receiveFrom(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                         Received &got);

    // The listener's receive, on a bound socket: one plain blocking wait for a datagram. Ok
    // fills every field of got; Woken for an empty datagram (see Waker); Timeout after about
    // half a second without one; Retry or Failed otherwise.
    IoStatus receive(std::span<std::uint8_t> buffer, Received &got);

    // Sends bytes to request.from, leaving from request.to where known.
    IoStatus replyTo(const Received &request, std::span<const std::uint8_t> bytes);

    // receive() for several datagrams: waits as it does for the first, then takes what else
    // is queued already, without waiting, up to got.size(). Datagram i is stored in slots[i]
    // and described by got[i], in the order they arrived. Empty datagrams (a Waker's) are
    // left out; Woken when nothing else came. Ok with count >= 1; otherwise as receive().
    // Where the system has no such call (Windows), it takes one datagram.
    IoStatus receiveMany(std::span<const std::span<std::uint8_t>> slots, std::span<Received> got,
                         std::size_t &count);

    // replyTo() for each reply in order, in as few system calls as the system allows (at most
    // kBatch at once); status[i] (as large as replies) is reply i's outcome.
    void replyMany(std::span<const Reply> replies, std::span<IoStatus> status);

private:
    friend class Waker;
    explicit UdpSocket(Handle h, bool v6) : m_h(h), m_v6(v6) {}
    Handle m_h = -1;
    long long m_timeoutMs = -1; // the receive timeout last given to the system
    bool m_v6 = false;          // an IPv6 (dual-stack) socket, else IPv4 only
    bool m_bound = false;       // bound by bind(): the parent's alone after a fork
};

} // namespace vaduv::platform

#endif // VADUV_PLATFORM_H
