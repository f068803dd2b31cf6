// SPDX-License-Identifier: MIT
#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <stdexcept>

namespace bench {

// Helpers shared by the benchmarks: they reduce samples to statistics and print them as table
// rows, and they provide loopback UDP clients and an echo thread as a baseline, plus pinning, file
// and process utilities. Sockets come from udpSocket, whose port localPort reads back. EchoServer
// builds on both, and rawRoundTrip measures against it or any other loopback port that replies. An
// EchoServer must outlive the clients waiting on it, since its destructor ends the thread that
// answers them.
Stats summarize(std::vector<double> s)
{
    Stats st;
    st.count = s.size();
    // An empty sample set returns all zeros, which also keeps the rank below from wrapping under
    // zero.
    if (s.empty())
        return st;
    std::sort(s.begin(), s.end());
    auto at = [&](double q) {
        // Nearest rank, without interpolation: with 10 samples, 0.5 gives index 4 (the fifth
        // smallest) and 0.99 gives ceil(9.9) - 1 = 9, the largest.
        const auto i = std::size_t(std::ceil(q * double(s.size()))) - 1;
        return s[std::min(i, s.size() - 1)];
    };
    st.median = at(0.5);
    st.p99 = at(0.99);
    st.mean = std::accumulate(s.begin(), s.end(), 0.0) / double(s.size());
    return st;
}

void printHeader(const char *section)
{
    std::printf("\n%s\n", section);
    std::printf("%-52s %6s %9s %9s  %-26s %7s %8s %4s\n", "figure", "unit", "median", "p99",
                "other", "ratio", "target", "met");
    std::printf("%s\n", std::string(130, '-').c_str());
}

void printRow(const Row &r)
{
    // Cells left empty still print at full width, so the columns stay aligned.
    char ratio[32] = "", target[32] = "", met[8] = "";
    if (r.ratio)
        std::snprintf(ratio, sizeof ratio, "%.2fx", *r.ratio);
    if (r.target) {
        std::snprintf(target, sizeof target, "%s%.2fx", r.lowerIsBetter ? "<=" : ">=", *r.target);
        if (r.ratio) {
            // Compares the unrounded values: a ratio of 1.054 against a target of 1.05 prints as
            // 1.05x but is not met.
            const bool ok = r.lowerIsBetter ? *r.ratio <= *r.target : *r.ratio >= *r.target;
            std::snprintf(met, sizeof met, "%s", ok ? "yes" : "NO");
        }
    }
    std::printf("%-52s %6s %9.1f %9.1f  %-26s %7s %8s %4s\n", r.figure.c_str(), r.unit.c_str(),
                r.stats.median, r.stats.p99, r.extra.c_str(), ratio, target, met);
    // Flushed per row, so results show up during a long run even when stdout is a pipe or file.
    std::fflush(stdout);
}

void writeSamples(const std::string &dir, const std::string &name, const std::vector<double> &s)
{
    if (dir.empty())
        return;
    std::ofstream out(dir + "/" + name + ".txt");
    for (const double v : s)
        out << v << '\n';
}

int udpSocket(std::uint16_t port, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    return fd;
}

std::uint16_t localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Nothing reserves the port after the close, so another process may take it first; callers need to
// be ready to retry.
std::uint16_t freePort()
{
    const int fd = udpSocket();
    const std::uint16_t p = localPort(fd);
    ::close(fd);
    return p;
}

void sendTo(int fd, std::uint16_t port, const void *data, std::size_t size)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// localPort(m_fd) relies on m_fd being declared before m_port. The thread starts in the body, once
// every member it reads is set.
EchoServer::EchoServer(std::size_t replySize) : m_fd(udpSocket()), m_port(localPort(m_fd)), m_replySize(replySize)
{
    m_thread = std::thread([this] {
        std::vector<unsigned char> buf(2048), reply(m_replySize, 0x55);
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr *>(&from), &len);
            if (n == 1 && buf[0] == 'Q')
                break;
            // Errors and empty datagrams get no reply; the loop just waits again.
            if (n > 0)
                ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
}

EchoServer::~EchoServer()
{
    const int fd = udpSocket();
    const char q = 'Q';
    // The datagram wakes the thread from its blocking recvfrom; m_fd is closed only after the
    // join, as the thread uses it until then.
    sendTo(fd, m_port, &q, 1);
    ::close(fd);
    m_thread.join();
    ::close(m_fd);
}

void setReceiveTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Zero
    // means no timeout at all.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool rawRoundTrip(int fd, std::uint16_t port, std::size_t size)
{
    unsigned char out[2048];
    // size may be at most 2048, the length of out. The fill byte differs from 'Q', so even a
    // one-byte request does not stop the echo thread.
    std::memset(out, 0xAA, size);
    sendTo(fd, port, out, size);
    unsigned char in[2048];
    return ::recv(fd, in, sizeof in, 0) > 0;
}

bool rawRoundTripFresh(std::uint16_t port, std::size_t size)
{
    // Left unbound: the kernel assigns a local port on the first send.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setReceiveTimeout(fd, 2000);
    const bool ok = rawRoundTrip(fd, port, size);
    ::close(fd);
    return ok;
}

bool pinToOneCore()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    // Pid 0 means the calling thread; threads it creates later inherit the mask, so pin before
    // starting them.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        return false;
    }
    return true;
}

bool writePrivate(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as failure too.
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

int runQuietly(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawn needs a null-terminated array; the pointers borrow from args, which outlives the
    // call.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by a signal has no exit status, so it yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace bench
