// SPDX-License-Identifier: MIT
#include "lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The port stays zero, so the kernel picks one. Non-blocking, because run() reads each socket
// until recvfrom fails.
int boundSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("relay socket");
    return fd;
}

// One copy waiting for its due time. It owns its bytes, since the receive buffer is overwritten by
// the next datagram.
struct Held {
    Clock::time_point due;
    int fd;
    sockaddr_in to;
    std::vector<unsigned char> data;
    // With std::greater this puts the earliest due time on top of the queue.
    bool operator>(const Held &o) const { return due > o.due; }
};

struct AddressLess {
    bool operator()(const sockaddr_in &a, const sockaddr_in &b) const
    {
        return std::tie(a.sin_addr.s_addr, a.sin_port) < std::tie(b.sin_addr.s_addr, b.sin_port);
    }
};

} // namespace

// The front socket is bound and m_port set before the thread starts, so port() is valid once the
// constructor returns and early datagrams wait in the socket.
LossyRelay::LossyRelay(std::uint16_t targetPort, Faults faults, std::uint32_t seed)
    : m_front(boundSocket()),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(m_front, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread(&LossyRelay::run, this, faults, seed, targetPort);
}

LossyRelay::~LossyRelay()
{
    // The flag goes first, so the thread woken by the eventfd finds it set; both descriptors stay
    // open until the join because run() still uses them.
    m_stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
    ::close(m_front);
}

LossyRelay::Counts LossyRelay::counts() const
{
    return {m_received.load(), m_dropped.load(), m_duplicated.load(), m_delayed.load(), m_forwarded.load()};
}

void LossyRelay::run(Faults faults, std::uint32_t seed, std::uint16_t targetPort)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // maxDelayMs must be at least 1: the distribution needs its lower bound not above its upper.
    std::uniform_int_distribution<int> delayMs(1, faults.maxDelayMs);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(targetPort);

    std::map<sockaddr_in, int, AddressLess> upstreamOf;   // sender address -> its upstream socket
    std::map<int, sockaddr_in> senderOf;     // upstream socket -> sender address
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;

    auto send = [](const Held &h) {
        ::sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr *>(&h.to), sizeof h.to);
    };
    // Applies the faults to one datagram travelling out of fd towards to.
    auto pass = [&](int fd, const sockaddr_in &to, const unsigned char *data, std::size_t size) {
        m_received.fetch_add(1);
        if (chance(rng) < faults.loss) {
            m_dropped.fetch_add(1);
            return;
        }
        int copies = 1;
        // Drawn only for datagrams that survived the loss. With loss 0.30 and duplicate 0.20, 100
        // datagrams give about 70 survivors, 14 of them doubled: 84 copies.
        if (chance(rng) < faults.duplicate) {
            copies = 2;
            m_duplicated.fetch_add(1);
        }
        for (int c = 0; c < copies; ++c) {
            Held h{Clock::now(), fd, to, std::vector<unsigned char>(data, data + size)};
            // Drawn for each copy, so one of a pair can leave at once while its twin is held.
            if (chance(rng) < faults.delay) {
                h.due += std::chrono::milliseconds(delayMs(rng));
                m_delayed.fetch_add(1);
                held.push(std::move(h));
            } else {
                send(h);
            }
            // Held copies count here too, before they are actually sent.
            m_forwarded.fetch_add(1);
        }
    };

    std::vector<unsigned char> buf(65536);
    for (;;) {
        // Read once per turn: the same value flushes the queue and ends the loop, so a stop
        // arriving in between cannot leave held copies unsent.
        const bool stopping = m_stop.load();
        while (!held.empty() && (stopping || held.top().due <= Clock::now())) {
            send(held.top());
            held.pop();
        }
        if (stopping)
            break;
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_front, POLLIN, 0}};
        for (const auto &[fd, sender] : senderOf)
            fds.push_back({fd, POLLIN, 0});
        int timeout = 100;
        if (!held.empty()) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. The
            // clamp keeps an overdue copy from giving a negative timeout, which poll takes as
            // endless.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.top().due - Clock::now());
            timeout = int(std::clamp<long long>(wait.count(), 0, 100));
        }
        if (::poll(fds.data(), fds.size(), timeout) <= 0)
            continue;
        for (const pollfd &p : fds) {
            if (!(p.revents & POLLIN) || p.fd == m_wake)
                continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr *>(&from), &len);
                // Zero is an empty datagram and is relayed like the others.
                if (n < 0)
                    break;
                if (p.fd == m_front) {
                    auto it = upstreamOf.find(from);
                    if (it == upstreamOf.end()) {
                        // Both maps gain the entry together; the answer path relies on
                        // senderOf.at() finding it.
                        const int up = boundSocket();
                        it = upstreamOf.emplace(from, up).first;
                        senderOf.emplace(up, from);
                    }
                    pass(it->second, target, buf.data(), std::size_t(n));
                } else {
                    // Answers leave by the front socket, so the sender sees them come from the
                    // port it addressed.
                    pass(m_front, senderOf.at(p.fd), buf.data(), std::size_t(n));
                }
            }
        }
    }
    // Closed only after the final flush, since held copies name these descriptors.
    for (const auto &[fd, sender] : senderOf)
        ::close(fd);
}
