// SPDX-License-Identifier: MIT
// How the cost grows with a fleet: one controller process drives many listener processes (one
// recorder each) with requests round robin from many threads at once, three times over:
//   raw UDP     each listener a blocking echo, each request one datagram and its reply (anchor)
//   vaduv       each listener the library (vaduv_Enable), each request a vaduv_StartRec
//   vaduv+key   the same with a pre-shared key on every side (VADUV_KEY_FILE in the listeners)
// Every listener counts the recorder ids it was handed, so the controller can tell requests
// lost (acknowledged but never handled) and handled twice.
// Usage: vaduv_bench_fleet [--quick] [--listeners N] [--requests N] [--threads N]
//        vaduv_bench_fleet --child raw|vaduv   (a listener: prints "ready PORT", serves until
//                                               its stdin closes, then prints "ID COUNT" lines)
#include "common.h"

#include "defines.h"
#include "vaduv/protocol.h"
#include "vaduv/seal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;

struct Options {
    int listeners = 200;
    int requests = 20000;
    int threads = 64;
};

constexpr const char *kExtension = "222";
constexpr const char *kUser = "velkandor";
constexpr const char *kComment = "Um comentario qualquer";
constexpr const char *kDialed = "3344551122";
constexpr const char *kCaller = "3344559988";

// ---- The listener processes ----

std::mutex g_countsMutex;
std::unordered_map<long, int> g_counts;

void count(long id)
{
    std::lock_guard lock(g_countsMutex);
    ++g_counts[id];
}

extern "C" void VADUV_CALL onCommand(const char *, const char *recorderId, int16_t, const char *,
    const char *, const char *, const char *, const char *, int16_t)
{
    count(std::strtol(recorderId, nullptr, 10));
}

// Blocks until the controller closes our stdin.
void waitForEnd()
{
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

void printCounts()
{
    std::lock_guard lock(g_countsMutex);
    for (const auto &[id, n] : g_counts)
        std::printf("%ld %d\n", id, n);
    std::fflush(stdout);
}

int rawChild()
{
    const int fd = bench::udpSocket();
    bench::setReceiveTimeout(fd, 100);
    std::printf("ready %u\n", unsigned(bench::localPort(fd)));
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::array<unsigned char, 2048> buf;
        std::array<unsigned char, 16> reply{};
        while (!stop.load()) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 4)
                continue;
            long id = 0;
            for (int i = 0; i < 4; ++i)
                id = id << 8 | buf[std::size_t(i)];
            std::memcpy(reply.data(), buf.data(), 4);
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
            count(id);
        }
    });
    waitForEnd();
    stop.store(true);
    echo.join();
    ::close(fd);
    printCounts();
    return 0;
}

int vaduvChild()
{
    vaduv_SetCallback(onCommand, nullptr);
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        const std::uint16_t p = bench::freePort();
        if (vaduv_Enable(p) != -1)
            port = p;
        else if (vaduv_LastError() != VADUV_ERR_PORT_IN_USE)
            break;
    }
    if (port == 0) {
        std::printf("failed %s\n", vaduv_StrError(vaduv_LastError()));
        return 1;
    }
    std::printf("ready %u\n", unsigned(port));
    std::fflush(stdout);
    waitForEnd();
    vaduv_Disable();
    printCounts();
    return 0;
}

// ---- The controller ----

class Child {
public:
    Child(const char *self, const char *kind, const std::vector<std::string> &env)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {self, "--child", kind};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings(env);
        std::vector<char *> envp;
        for (auto &e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, self, &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child()
    {
        endInput();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The port from its "ready PORT" line; 0 when it failed or said nothing within 20 s.
    std::uint16_t ready()
    {
        const std::string line = readAll(std::chrono::seconds(20), true);
        unsigned port = 0;
        return std::sscanf(line.c_str(), "ready %u", &port) == 1 ? std::uint16_t(port) : 0;
    }
    void endInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // Everything it prints until it exits (or only the first line).
    std::string readAll(std::chrono::seconds timeout, bool firstLine = false)
    {
        std::string text;
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            if (firstLine && text.find('\n') != std::string::npos)
                break;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_out, buf, firstLine ? 1 : sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, std::size_t(n));
        }
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
};

struct FleetResult {
    std::vector<double> latencies;
    double seconds = 0;
    long failed = 0, lost = 0, doubled = 0, started = 0;
};

// Runs opt.requests round robin over the fleet from opt.threads threads; request i goes to
// listener i % listeners, with recorder id i.
FleetResult runFleet(const Options &opt, const char *self, const char *kind,
                     const std::vector<std::string> &env, bool raw)
{
    FleetResult r;
    std::vector<std::unique_ptr<Child>> fleet;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < opt.listeners; ++i)
        fleet.push_back(std::make_unique<Child>(self, kind, env));
    for (auto &c : fleet)
        if (const std::uint16_t p = c->ready())
            ports.push_back(p);
    r.started = long(ports.size());
    if (int(ports.size()) != opt.listeners) {
        std::fprintf(stderr, "only %zu of %d listeners started\n", ports.size(), opt.listeners);
        return r;
    }

    const std::size_t reqSize = [] {
        vaduv::proto::Message m;
        m.header.type = vaduv::proto::Type::Start;
        m.call = {1, 0, "12345", kExtension, kUser, kComment, kDialed, kCaller};
        std::array<std::uint8_t, vaduv::proto::kMaxDatagram> out;
        return vaduv::proto::encode(m, out);
    }();
    std::vector<char> accepted(std::size_t(opt.requests), 0);
    std::vector<std::vector<double>> lat(std::size_t(opt.threads));
    std::barrier start(opt.threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < opt.threads; ++t) {
        pool.emplace_back([&, t] {
            const int fd = raw ? bench::udpSocket() : -1;
            if (raw)
                bench::setReceiveTimeout(fd, 2000);
            std::vector<unsigned char> request(reqSize, 0xAA), reply(64);
            start.arrive_and_wait();
            for (int i = t; i < opt.requests; i += opt.threads) {
                const std::uint16_t port = ports[std::size_t(i % opt.listeners)];
                const auto t0 = Clock::now();
                bool ok = false;
                if (raw) {
                    for (int b = 0; b < 4; ++b)
                        request[std::size_t(b)] = std::uint8_t(i >> (8 * (3 - b)));
                    bench::sendTo(fd, port, request.data(), request.size());
                    ok = ::recv(fd, reply.data(), reply.size(), 0) >= 4
                        && std::memcmp(reply.data(), request.data(), 4) == 0;
                } else {
                    const std::string rec = std::to_string(i);
                    ok = vaduv_StartRec("127.0.0.1", port, rec.c_str(), 1, kExtension, kUser,
                                        kComment, kDialed, kCaller, 0)
                        != -1;
                }
                if (ok)
                    lat[std::size_t(t)].push_back(bench::microsSince(t0));
                accepted[std::size_t(i)] = ok;
            }
            if (raw)
                ::close(fd);
        });
    }
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    for (auto &th : pool)
        th.join();
    r.seconds = bench::microsSince(t0) / 1e6;
    for (auto &l : lat)
        r.latencies.insert(r.latencies.end(), l.begin(), l.end());

    // What each listener handled.
    std::vector<int> handled(std::size_t(opt.requests), 0);
    for (auto &c : fleet)
        c->endInput();
    for (auto &c : fleet) {
        const std::string text = c->readAll(std::chrono::seconds(20));
        long id = 0;
        int n = 0, used = 0;
        for (const char *p = text.c_str(); std::sscanf(p, "%ld %d%n", &id, &n, &used) == 2; p += used)
            if (id >= 0 && id < opt.requests)
                handled[std::size_t(id)] += n;
    }
    for (int i = 0; i < opt.requests; ++i) {
        r.failed += !accepted[std::size_t(i)];
        r.lost += accepted[std::size_t(i)] && handled[std::size_t(i)] == 0;
        r.doubled += handled[std::size_t(i)] > 1;
    }
    return r;
}

std::vector<std::string> environmentWithout(const char *name)
{
    std::vector<std::string> env;
    const std::size_t len = std::strlen(name);
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, name, len) != 0 || (*e)[len] != '=')
            env.emplace_back(*e);
    return env;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return std::strcmp(argv[2], "raw") == 0 ? rawChild() : vaduvChild();

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") { // a smoke run: every code path, tiny counts
            opt.listeners = 4;
            opt.requests = 200;
            opt.threads = 8;
        } else if (a == "--listeners" && i + 1 < argc) {
            opt.listeners = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--requests" && i + 1 < argc) {
            opt.requests = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--listeners N] [--requests N] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    // Our own path, for spawning the listeners.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';

    const bool canSeal = vaduv::seal::available();
    char dir[] = "/tmp/vaduv-fleet-XXXXXX";
    std::string keyFile;
    vaduv::seal::KeyBytes key{};
    if (canSeal && ::mkdtemp(dir)) {
        key = vaduv::seal::randomKey();
        keyFile = std::string(dir) + "/link.key";
        const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string text = vaduv::seal::keyText(key);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
            keyFile.clear();
        if (fd >= 0)
            ::close(fd);
    }

    std::printf("\n6. Fleet: 1 controller, %d listener processes (one recorder each), %d requests round robin from %d threads, loopback\n",
                opt.listeners, opt.requests, opt.threads);
    const auto plainEnv = environmentWithout("VADUV_KEY_FILE");
    auto keyedEnv = plainEnv;
    keyedEnv.push_back("VADUV_KEY_FILE=" + keyFile);

    vaduv_SetKey(nullptr, nullptr);
    const FleetResult raw = runFleet(opt, self, "raw", plainEnv, true);
    const FleetResult plain = runFleet(opt, self, "vaduv", plainEnv, false);
    FleetResult keyed;
    if (!keyFile.empty()) {
        vaduv_SetKey(key.data(), nullptr);
        keyed = runFleet(opt, self, "vaduv", keyedEnv, false);
        vaduv_SetKey(nullptr, nullptr);
        ::unlink(keyFile.c_str());
        ::rmdir(dir);
    }

    const double rawRate = raw.seconds > 0 ? opt.requests / raw.seconds : 0;
    auto row = [&](const char *name, const FleetResult &f, bool anchor) {
        const double rate = f.seconds > 0 ? opt.requests / f.seconds : 0;
        const std::string extra = std::to_string(long(rate)) + " req/s, failed " + std::to_string(f.failed)
            + ", lost " + std::to_string(f.lost) + ", twice " + std::to_string(f.doubled);
        bench::printRow({name, "us", bench::summarize(f.latencies), extra,
                         !anchor && rawRate > 0 ? std::optional(rate / rawRate) : std::nullopt});
    };
    bench::printHeader("6. Fleet throughput (ratio to the raw fleet), latency per request");
    row("raw UDP fleet: echo processes (anchor)", raw, true);
    row("vaduv fleet: vaduv_StartRec, no key", plain, false);
    if (keyFile.empty())
        std::printf("vaduv fleet with a key: not measured (built without libsodium)\n");
    else
        row("vaduv fleet with a key: sealed vaduv_StartRec", keyed, false);
    return raw.started == opt.listeners && plain.lost == 0 && plain.doubled == 0 && keyed.lost == 0
            && keyed.doubled == 0
        ? 0
        : 1;
}
