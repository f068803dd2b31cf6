// SPDX-License-Identifier: MIT
#include "sender.h"

#include "error.h"
#include "keys.h"
#include "replay.h"
#include "seal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace vaduv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::uint64_t randomId()
{
    std::uint64_t id = 0;
    auto *p = reinterpret_cast<unsigned char *>(&id);
    std::size_t got = 0;
    while (got < sizeof id) {
        const ssize_t n = ::getrandom(p + got, sizeof id - got, 0);
        if (n > 0)
            got += std::size_t(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof id) // no entropy source: fall back to time, still distinct per start
        id ^= std::uint64_t(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    return id;
}

// A sender's socket: blocking, with the receive timeout it was last given, so the common
// case (the first wait of 200 ms) costs no setsockopt.
struct SenderSocket {
    UniqueFd fd;
    long long timeoutMs = -1;
};

SenderSocket openSenderSocket()
{
    SenderSocket s{openUdpSocket()};
    if (s.fd) {
        const int flags = ::fcntl(s.fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(s.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            s.fd.reset();
    }
    return s;
}

// Idle sockets kept for reuse; a call takes one and gives it back.
class SocketPool {
public:
    SenderSocket take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                SenderSocket s = std::move(m_idle.back());
                m_idle.pop_back();
                return s;
            }
        }
        return openSenderSocket();
    }
    void give(SenderSocket s)
    {
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kMaxIdle)
            m_idle.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex m_mutex;
    std::vector<SenderSocket> m_idle;
};

struct SenderState {
    std::uint64_t id = randomId();
    std::atomic<std::uint32_t> sequence{1};
    SocketPool pool;
};

// Never destroyed: senders may still run on other threads while the process exits, and the
// kernel closes the pooled sockets at exit anyway.
SenderState &state()
{
    alignas(SenderState) static unsigned char storage[sizeof(SenderState)];
    static SenderState *s = ::new (storage) SenderState;
    return *s;
}

class PooledSocket {
public:
    PooledSocket() : m_s(state().pool.take()) {}
    ~PooledSocket()
    {
        if (m_s.fd)
            state().pool.give(std::move(m_s));
    }
    PooledSocket(const PooledSocket &) = delete;
    PooledSocket &operator=(const PooledSocket &) = delete;
    int get() const { return m_s.fd.get(); }
    explicit operator bool() const { return bool(m_s.fd); }

    // The next blocking receive waits at most ms (at least 1).
    bool setTimeout(long long ms)
    {
        ms = std::max<long long>(ms, 1);
        if (ms == m_s.timeoutMs)
            return true;
        const timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
        if (::setsockopt(m_s.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return false;
        m_s.timeoutMs = ms;
        return true;
    }

private:
    SenderSocket m_s;
};

Endpoint fromV4(const in_addr &a, std::uint16_t port)
{
    Endpoint e;
    if (socketFamily() == AF_INET6) {
        auto &s = reinterpret_cast<sockaddr_in6 &>(e.addr);
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(port);
        s.sin6_addr.s6_addr[10] = 0xFF;
        s.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&s.sin6_addr.s6_addr[12], &a, 4);
        e.len = sizeof s;
    } else {
        auto &s = reinterpret_cast<sockaddr_in &>(e.addr);
        s.sin_family = AF_INET;
        s.sin_port = htons(port);
        s.sin_addr = a;
        e.len = sizeof s;
    }
    return e;
}

std::optional<Endpoint> fromV6(const sockaddr_in6 &a, std::uint16_t port)
{
    if (socketFamily() != AF_INET6)
        return std::nullopt;
    Endpoint e;
    auto &s = reinterpret_cast<sockaddr_in6 &>(e.addr);
    s = a;
    s.sin6_port = htons(port);
    e.len = sizeof s;
    return e;
}

// A host name may hold letters, digits, '-', '_' and '.'; a name of digits and dots only is
// a malformed IPv4 address, not a name, and must not wait on a resolver.
bool plausibleHostName(std::string_view h)
{
    if (h.empty() || h.size() > 253)
        return false;
    bool letter = false;
    for (const char c : h) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!alpha && !(c >= '0' && c <= '9') && c != '.')
            return false;
        letter = letter || alpha;
    }
    return letter;
}

std::optional<Endpoint> lookUp(const char *host, std::uint16_t port, int flags)
{
    addrinfo hints{};
    hints.ai_family = socketFamily() == AF_INET6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0)
        return std::nullopt;
    std::optional<Endpoint> result;
    for (const addrinfo *ai = list; ai && !result; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            result = fromV4(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, port);
        else if (ai->ai_family == AF_INET6)
            result = fromV6(*reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr), port);
    }
    ::freeaddrinfo(list);
    return result;
}

} // namespace

std::uint64_t senderId()
{
    return state().id;
}

std::optional<Endpoint> resolve(const char *host, std::uint16_t port)
{
    if (!host || !*host) {
        fail(VADUV_ERR_BAD_ADDRESS);
        return std::nullopt;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host, &v4) == 1)
        return fromV4(v4, port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host, &v6.sin6_addr) == 1)
        return fromV6(v6, port);
    const std::string_view h(host);
    if (h.find(':') != std::string_view::npos) { // e.g. a scoped IPv6 address "fe80::1%eth0"
        auto e = lookUp(host, port, AI_NUMERICHOST);
        if (!e)
            fail(VADUV_ERR_BAD_ADDRESS);
        return e;
    }
    if (!plausibleHostName(h)) {
        fail(VADUV_ERR_BAD_ADDRESS);
        return std::nullopt;
    }
    auto e = lookUp(host, port, 0);
    if (!e)
        fail(VADUV_ERR_UNRESOLVED);
    return e;
}

int exchange(const char *host, std::uint16_t port, proto::Message &m)
{
    // With a key every datagram is sealed; a key that could not be had stops us cold.
    const keys::State keyState = keys::current();
    if (keyState.error != VADUV_OK)
        return fail(keyState.error);
    const seal::KeyRing *const ring = keyState.ring.get();

    const auto to = resolve(host, port);
    if (!to)
        return -1; // resolve() has said why
    SenderState &st = state();
    m.header.sender = st.id;
    m.header.sequence = st.sequence.fetch_add(1, std::memory_order_relaxed);
    std::array<std::uint8_t, proto::kMaxDatagram> plain;
    const std::size_t room = ring ? proto::kMaxDatagram - seal::kOverhead : proto::kMaxDatagram;
    const std::size_t plainSize = proto::encode(m, std::span(plain).first(room));
    if (plainSize == 0)
        return fail(VADUV_ERR_TOO_LONG);
    const proto::Type expected = proto::replyType(m.header.type);

    // Each copy is sealed afresh with the time it leaves, so the listener can tell a
    // retransmission from a replay; an answer must echo the stamp of one of them.
    std::array<std::uint8_t, proto::kMaxDatagram> sealed;
    std::array<std::int64_t, kRetries + 1> stamps{};
    std::span<const std::uint8_t> out(plain.data(), plainSize);

    PooledSocket sock;
    if (!sock)
        return fail(VADUV_ERR_SYSTEM);

    const auto start = Clock::now();
    const auto giveUp = start + kGiveUp;
    auto nextSend = start;
    int sends = 0;
    std::array<std::uint8_t, proto::kMaxDatagram + 1> in;
    std::array<std::uint8_t, proto::kMaxDatagram> opened;
    for (;;) {
        auto now = Clock::now();
        if (now >= giveUp)
            return fail(ring ? VADUV_ERR_NO_ANSWER_KEYED : VADUV_ERR_NO_ANSWER);
        if (sends <= kRetries && now >= nextSend) {
            if (ring) {
                stamps[std::size_t(sends)] = ReplayGuard::wallClockUs();
                const std::size_t n = seal::seal(ring->current, std::uint64_t(stamps[std::size_t(sends)]),
                                                 std::span(plain.data(), plainSize), sealed);
                if (n == 0)
                    return fail(VADUV_ERR_SYSTEM);
                out = std::span(sealed.data(), n);
            }
            const ssize_t n = ::sendto(sock.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr *>(&to->addr), to->len);
            // A full send buffer is a lost datagram; the retry covers it. Anything else fails.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS
                && errno != EINTR)
                return fail(VADUV_ERR_SYSTEM);
            ++sends;
            // Retries at 200, 600 and 1400 ms: each wait doubles the one before.
            nextSend = start + kFirstRetry * ((1 << sends) - 1);
        }
        const auto wakeAt = sends <= kRetries ? std::min(nextSend, giveUp) : giveUp;
        if (!sock.setTimeout(std::chrono::ceil<milliseconds>(wakeAt - now).count()))
            return fail(VADUV_ERR_SYSTEM);
        // One blocking receive, as a raw UDP client would do: no poll in the fast path.
        // Strays (late answers to earlier calls, forged or malformed datagrams) are dropped
        // and the wait goes on.
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(sock.get(), in.data(), in.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                || errno == ECONNREFUSED)
                continue;
            return fail(VADUV_ERR_SYSTEM);
        }
        std::span<const std::uint8_t> answer(in.data(), std::size_t(n));
        if (ring) {
            // Only our own key answers us, and only for a copy we sent: an answer planted
            // in advance, or one to another request, cannot carry a stamp we chose.
            const auto o = seal::open(*ring, answer, opened);
            if (!o || o->withNext
                || std::find(stamps.begin(), stamps.begin() + sends, std::int64_t(o->stamp))
                    == stamps.begin() + sends)
                continue;
            answer = o->plain;
        }
        const auto reply = proto::decode(answer);
        if (!reply || reply->header.type != expected || reply->header.sender != st.id
            || reply->header.sequence != m.header.sequence || !sameEndpoint(from, to->addr))
            continue;
        const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        return int(std::clamp<long long>(ms, 0, 32767));
    }
}

} // namespace vaduv
