// SPDX-License-Identifier: MIT
// Flood: this process is a sealed listener (identities and a deployment key: IKpsk2) whose
// handler counts requests, pinned to one core; a flooder process on the other core sends it
// forged first messages at a fixed rate (20,000 a second unless told), of one kind per phase:
//   random     random bytes shaped as initiations (size, type, pattern, key id): a stranger to M
//   replay     one genuine initiation of the controller, answered once, then sent again and again
//   unlisted   initiations of a key the listener does not list, with a valid mac1: an attacker
//              who knows the listener's public key and the deployment key
//   cookie     the same, and the attacker takes the cookie its address is given, so that mac2
//              checks too (1,024 initiations made once and sent round and round: the listener
//              never answered their ephemeral keys, so each costs it its DH)
// What is measured, the phases alternating within each round:
//   - the listener process's CPU (all its threads, /proc/self/task/*/schedstat) per forged
//     datagram it took off its socket (those the kernel dropped for a full buffer not counted),
//     while the flood runs alone; beside the CPU of one plain round trip, measured the same way
//     in the same run (the listener's share, and the sender process's getrusage) — the anchor;
//   - genuine senders during the same flood, processes of their own on the other core: a steady
//     controller (4 threads, sessions kept) and newcomers (a process forked per request, each
//     with a handshake under load: the cookie round trip first).
// Usage: vaduv_bench_flood [--quick] [--rate N] [--seconds N] [--rounds N] [--kinds random,replay,unlisted,cookie]
//        vaduv_bench_flood --flooder KIND PORT RATE SECONDS DIR CPU    (says "go", then "sent N ...")
//        vaduv_bench_flood --sender steady|newcomers PORT THREADS SECONDS GAP_MS CPU
#include "common.h"

#include "defines.h"
#include "vaduv/sealed/cookie.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/noise.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/secret_memory.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
namespace handshake = vaduv::sealed::handshake;
namespace identity = vaduv::identity;
namespace cookie = vaduv::cookie;
namespace noise = vaduv::noise;
namespace seal = vaduv::seal;
namespace secret = vaduv::secret;
using Bytes = std::vector<std::uint8_t>;

struct Options {
    int rate = 20000;
    int seconds = 3;     // a flood alone, for the CPU figure
    int genuineSeconds = 5;
    int rounds = 3;
    std::string kinds = "random,replay,unlisted,cookie";
    std::string cli = VADUV_CLI_PATH;
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string firstLine(const std::string &path)
{
    const std::string text = readFile(path);
    return text.substr(0, text.find('\n'));
}

bool pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::int64_t monotonicUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---- The flooder ----

struct FloodKeys {
    noise::PublicKey listener{};
    seal::Key psk;
    identity::KeyPair controller;
};

std::optional<FloodKeys> floodKeys(const std::string &dir)
{
    FloodKeys k;
    const auto pub = identity::parsePublicKey(firstLine(dir + "/station.id.pub"));
    const auto ring = seal::parseKeyText(readFile(dir + "/deployment.key"));
    std::string error;
    const auto controller = identity::parseIdentityText(readFile(dir + "/controller.id"), error);
    if (!pub || !ring || !controller)
        return std::nullopt;
    k.listener = *pub;
    k.psk = ring->current;
    k.controller = controller->current;
    return k;
}

std::uint32_t randomIndex()
{
    std::uint32_t i = 0;
    while (i == 0)
        i = ::randombytes_random();
    return i;
}

// An IKpsk2 initiation of `from` to the listener, its MACs stamped by maker.
Bytes initiation(const FloodKeys &k, const identity::KeyPair &from, cookie::Maker &maker)
{
    handshake::InitiatorConfig c{.pattern = noise::Pattern::IKpsk2,
                                 .identity = &from,
                                 .responder = &k.listener,
                                 .psk = &k.psk,
                                 .maker = &maker,
                                 .sender = (std::uint64_t(::randombytes_random()) << 32) | ::randombytes_random(),
                                 .localIndex = randomIndex()};
    auto attempt = secret::makeUnique<handshake::Initiator>(c);
    Bytes out(handshake::kMaxInitiationSize);
    out.resize(attempt->writeInitiation(out, vaduv::platform::bootTimeUs()));
    return out;
}

class Flooder {
public:
    Flooder(int fd, std::uint16_t port, int rate) : m_fd(fd), m_rate(rate)
    {
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_to.sin_port = htons(port);
    }

    // Sends pool round and round at the rate for `us` microseconds; stamp (may be empty)
    // rewrites each datagram's MACs first. Cookie replies that come back are counted.
    void run(std::vector<Bytes> &pool, std::int64_t us, const std::function<void(Bytes &)> &stamp = {})
    {
        constexpr std::size_t kBatch = 16;
        const std::int64_t t0 = monotonicUs();
        long sentHere = 0;
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iov{};
        for (std::int64_t now = t0; now - t0 < us; now = monotonicUs()) {
            const long due = long(double(now - t0) * m_rate / 1e6);
            while (sentHere < due) {
                const std::size_t n = std::min<std::size_t>(kBatch, std::size_t(due - sentHere));
                for (std::size_t i = 0; i < n; ++i) {
                    Bytes &d = pool[m_next++ % pool.size()];
                    if (stamp)
                        stamp(d);
                    iov[i] = {d.data(), d.size()};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_name = &m_to;
                    msgs[i].msg_hdr.msg_namelen = sizeof m_to;
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int s = ::sendmmsg(m_fd, msgs.data(), unsigned(n), 0);
                if (s <= 0)
                    break;
                sentHere += s;
                sent += s;
            }
            drain();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Reads what came back, keeping the latest cookie replies for takeReplies().
    void drain()
    {
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            if (std::size_t(n) != handshake::kCookieReplySize)
                continue;
            ++cookieReplies;
            if (m_replies.size() >= 256)
                m_replies.erase(m_replies.begin());
            m_replies.emplace_back(buf.begin(), buf.begin() + n);
        }
    }
    std::vector<Bytes> takeReplies() { return std::exchange(m_replies, {}); }

    void sendOne(const Bytes &d)
    {
        ::sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&m_to), sizeof m_to);
        ++sent;
    }

    long sent = 0, cookieReplies = 0;

private:
    int m_fd;
    int m_rate;
    sockaddr_in m_to{};
    std::size_t m_next = 0;
    std::vector<Bytes> m_replies;
};

// Gets a cookie for our address: a listener under load (the flood keeps it there) answers an
// initiation without one with a cookie reply, which the maker takes when it answers the message
// stamped last.
bool fetchCookie(Flooder &f, std::vector<Bytes> &pool, cookie::Maker &maker)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        f.run(pool, 20'000);
        Bytes probe = pool.front();
        maker.stamp(probe, vaduv::platform::bootTimeUs());
        f.takeReplies();
        f.sendOne(probe);
        for (int wait = 0; wait < 10; ++wait) {
            f.run(pool, 10'000);
            // A cookie reply: "VD" 4 3, the index it answers, then what the maker takes.
            for (const Bytes &r : f.takeReplies())
                if (maker.consume(std::span(r).subspan(8), vaduv::platform::bootTimeUs()))
                    return true;
        }
    }
    return false;
}

int flooder(const std::string &kind, std::uint16_t port, int rate, int seconds, const std::string &dir, int cpu)
{
    pinTo(cpu);
    if (::sodium_init() < 0)
        return 1;
    const auto keys = floodKeys(dir);
    if (!keys) {
        std::fprintf(stderr, "flooder: cannot read the keys in %s\n", dir.c_str());
        return 1;
    }
    const int fd = bench::udpSocket(0, false);
    Flooder f(fd, port, rate);
    const auto material = handshake::mac1Material(noise::Pattern::IKpsk2, &keys->listener, &keys->psk);
    cookie::Maker maker(material->b);
    std::vector<Bytes> pool;
    std::function<void(Bytes &)> stamp;
    long recookied = 0;
    if (kind == "random") {
        for (int i = 0; i < 4096; ++i) {
            Bytes d(handshake::kMaxInitiationSize);
            ::randombytes_buf(d.data(), d.size());
            const std::uint8_t head[8] = {'V', 'D', 4, 1, std::uint8_t(noise::Pattern::IKpsk2), keys->psk.id, 0, 0};
            std::copy(std::begin(head), std::end(head), d.begin());
            pool.push_back(std::move(d));
        }
    } else if (kind == "replay") {
        // The captured one was answered: the listener has seen its ephemeral key.
        pool.push_back(initiation(*keys, keys->controller, maker));
        f.sendOne(pool.front());
        std::this_thread::sleep_for(200ms);
    } else if (kind == "unlisted" || kind == "cookie") {
        const auto stranger = identity::generate();
        for (int i = 0; i < 1024; ++i)
            pool.push_back(initiation(*keys, *stranger, maker));
        if (kind == "cookie") {
            if (!fetchCookie(f, pool, maker)) {
                std::printf("no cookie\n");
                return 1;
            }
            stamp = [&](Bytes &d) { maker.stamp(d, vaduv::platform::bootTimeUs()); };
        }
    } else {
        std::fprintf(stderr, "flooder: unknown kind %s\n", kind.c_str());
        return 2;
    }
    // A second of flood first: the listener is under load when the figures start.
    f.run(pool, 1'000'000, stamp);
    std::printf("go\n");
    std::fflush(stdout);
    f.sent = 0;
    f.cookieReplies = 0;
    const std::int64_t end = monotonicUs() + std::int64_t(seconds) * 1'000'000;
    while (monotonicUs() < end) {
        const long before = f.cookieReplies;
        f.run(pool, std::min<std::int64_t>(250'000, end - monotonicUs()), stamp);
        // With a cookie, replies mean it went stale (the listener drew a new secret): fetch again.
        if (stamp && f.cookieReplies - before > 100) {
            ++recookied;
            fetchCookie(f, pool, maker);
        }
    }
    std::printf("sent %ld cookie-replies %ld recookied %ld\n", f.sent, f.cookieReplies, recookied);
    std::fflush(stdout);
    ::close(fd);
    return 0;
}

// ---- The genuine senders ----

int sender(const std::string &kind, std::uint16_t port, int threads, int seconds, int gapMs, int cpu)
{
    pinTo(cpu);
    std::atomic<long> requests{0}, ok{0}, noAnswer{0}, other{0};
    const auto count = [&](int r, int error) {
        ++requests;
        if (r == 0)
            ++ok;
        else if (error == VADUV_ERR_NO_ANSWER || error == VADUV_ERR_NO_ANSWER_KEYED)
            ++noAnswer;
        else
            ++other;
    };
    const auto end = bench::Clock::now() + std::chrono::seconds(seconds);
    rusage r0{};
    ::getrusage(RUSAGE_SELF, &r0);
    if (kind == "newcomers") {
        // A process per request: each sets up its session, under load with the cookie first.
        for (int i = 0; bench::Clock::now() < end; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const std::string rec = "n" + std::to_string(i);
                const int r = vaduv_StartRec("127.0.0.1", port, rec.c_str(), 1, "222", "", "", "", "", 0);
                ::_exit(r == 0 ? 0 : std::min(vaduv_LastError(), 100) + 1);
            }
            int status = 0;
            if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                count(-1, VADUV_ERR_SYSTEM);
            else
                count(WEXITSTATUS(status) == 0 ? 0 : -1, WEXITSTATUS(status) - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::minstd_rand rng(std::uint32_t(t) + 1);
                for (int i = 0; bench::Clock::now() < end; ++i) {
                    const std::string rec = std::to_string(t) + "-" + std::to_string(i);
                    const int r = vaduv_StartRec("127.0.0.1", port, rec.c_str(), 1, "222", "", "", "", "", 0);
                    count(r, r == 0 ? VADUV_OK : vaduv_LastError());
                    if (gapMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(int(rng() % unsigned(gapMs + 1))));
                }
            });
        for (auto &th : pool)
            th.join();
    }
    rusage r1{};
    ::getrusage(RUSAGE_SELF, &r1);
    const auto us = [](const timeval &tv) { return double(tv.tv_sec) * 1e6 + double(tv.tv_usec); };
    const double cpu_us = us(r1.ru_utime) - us(r0.ru_utime) + us(r1.ru_stime) - us(r0.ru_stime);
    std::printf("requests %ld ok %ld noanswer %ld other %ld cpu_us %.0f\n", requests.load(), ok.load(),
                noAnswer.load(), other.load(), cpu_us);
    return 0;
}

// ---- The listener (this process) ----

std::atomic<long> g_handled{0};

extern "C" void VADUV_CALL onCommand(const char *, const char *, int16_t, const char *, const char *,
                                     const char *, const char *, const char *, int16_t)
{
    g_handled.fetch_add(1, std::memory_order_relaxed);
}

// CPU time of every thread of this process, in microseconds.
double processCpuUs()
{
    double total = 0;
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return 0;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns / 1000;
    }
    ::closedir(d);
    return total;
}

// Datagrams the kernel dropped for the sockets bound to port (a full receive buffer).
long socketDrops(std::uint16_t port)
{
    long drops = 0;
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", unsigned(port));
    for (const char *file : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream in(readFile(file));
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            if (f.size() >= 13 && f[1].size() > 5 && f[1].ends_with(local))
                drops += std::atol(f.back().c_str());
        }
    }
    return drops;
}

class Child {
public:
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> a(args), e(env);
        std::vector<char *> argv, envp;
        for (auto &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto &s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line it prints, "" when none within timeout.
    std::string line(std::chrono::milliseconds timeout = 30s)
    {
        const auto until = bench::Clock::now() + timeout;
        while (m_buffer.find('\n') == std::string::npos && bench::Clock::now() < until) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                break;
            m_buffer.append(buf, std::size_t(n));
        }
        const auto at = m_buffer.find('\n');
        if (at == std::string::npos)
            return {};
        std::string l = m_buffer.substr(0, at);
        m_buffer.erase(0, at + 1);
        return l;
    }
    int wait()
    {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
            m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

struct SenderResult {
    long requests = 0, ok = 0, noAnswer = 0, other = 0;
    double cpuUs = 0;
    bool parse(const std::string &line)
    {
        return std::sscanf(line.c_str(), "requests %ld ok %ld noanswer %ld other %ld cpu_us %lf", &requests, &ok,
                           &noAnswer, &other, &cpuUs)
            == 5;
    }
    void add(const SenderResult &r)
    {
        requests += r.requests;
        ok += r.ok;
        noAnswer += r.noAnswer;
        other += r.other;
        cpuUs += r.cpuUs;
    }
};

struct Setup {
    std::string dir, self, cli;
    std::array<std::uint8_t, VADUV_KEY_BYTES> key{};
    std::vector<std::string> plainEnv, sealedEnv;
    std::uint16_t port = 0;
    int otherCpu = 0;
};

// The listener: plain, or the station with its identity and the deployment key. A new instance
// each time.
bool listen(const Setup &s, bool sealed)
{
    vaduv_Disable();
    const bool configured = sealed
        ? vaduv_SetKey(s.key.data(), nullptr) == 0
            && vaduv_SetIdentity((s.dir + "/station.id").c_str(), (s.dir + "/station.peers").c_str()) == 0
        : vaduv_SetIdentity(nullptr, nullptr) == 0 && vaduv_SetKey(nullptr, nullptr) == 0;
    return configured && vaduv_Enable(s.port) == 0;
}

std::vector<std::string> senderArgs(const Setup &s, const char *kind, int threads, int seconds, int gapMs)
{
    return {s.self, "--sender", kind, std::to_string(s.port), std::to_string(threads), std::to_string(seconds),
            std::to_string(gapMs), std::to_string(s.otherCpu)};
}

// One sender in sequence for `seconds`: the CPU of one round trip, the listener's share (this
// process) and the sender's.
struct RoundTrip {
    double listenerUs = 0, senderUs = 0;
    long requests = 0, failed = 0;
};

std::optional<RoundTrip> roundTrips(const Setup &s, bool sealed, int seconds)
{
    if (!listen(s, sealed))
        return std::nullopt;
    const long handled0 = g_handled.load();
    const double cpu0 = processCpuUs();
    Child c(senderArgs(s, "steady", 1, seconds, 0), sealed ? s.sealedEnv : s.plainEnv);
    SenderResult r;
    if (!r.parse(c.line()) || c.wait() != 0 || r.requests == 0)
        return std::nullopt;
    const double cpu = processCpuUs() - cpu0;
    const long handled = g_handled.load() - handled0;
    return RoundTrip{cpu / double(std::max(1L, handled)), r.cpuUs / double(r.requests), r.requests,
                     r.requests - r.ok};
}

struct FloodCpu {
    double usPerDatagram = 0, coreShare = 0;
    long sent = 0, dropped = 0, cookieReplies = 0;
};

std::optional<FloodCpu> floodAlone(const Setup &s, const Options &opt, const std::string &kind)
{
    if (!listen(s, true))
        return std::nullopt;
    Child f({s.self, "--flooder", kind, std::to_string(s.port), std::to_string(opt.rate), std::to_string(opt.seconds),
             s.dir, std::to_string(s.otherCpu)},
            s.plainEnv);
    if (f.line() != "go")
        return std::nullopt;
    const double cpu0 = processCpuUs();
    const long drops0 = socketDrops(s.port);
    const auto t0 = bench::Clock::now();
    const std::string done = f.line();
    const double cpu = processCpuUs() - cpu0;
    const double wall = bench::microsSince(t0);
    FloodCpu r;
    long recookied = 0;
    if (std::sscanf(done.c_str(), "sent %ld cookie-replies %ld recookied %ld", &r.sent, &r.cookieReplies, &recookied)
            != 3
        || f.wait() != 0)
        return std::nullopt;
    r.dropped = socketDrops(s.port) - drops0;
    r.usPerDatagram = cpu / double(std::max(1L, r.sent - r.dropped));
    r.coreShare = cpu / wall;
    return r;
}

struct Genuine {
    SenderResult steady, newcomers;
};

// The genuine senders during a flood of kind ("none": no flood).
std::optional<Genuine> genuineDuring(const Setup &s, const Options &opt, const std::string &kind)
{
    if (!listen(s, true))
        return std::nullopt;
    std::unique_ptr<Child> f;
    if (kind != "none") {
        f = std::make_unique<Child>(std::vector<std::string>{s.self, "--flooder", kind, std::to_string(s.port),
                                                             std::to_string(opt.rate),
                                                             std::to_string(opt.genuineSeconds + 1), s.dir,
                                                             std::to_string(s.otherCpu)},
                                    s.plainEnv);
        if (f->line() != "go")
            return std::nullopt;
    }
    Child steady(senderArgs(s, "steady", 4, opt.genuineSeconds, 20), s.sealedEnv);
    Child newcomers(senderArgs(s, "newcomers", 1, opt.genuineSeconds, 50), s.sealedEnv);
    Genuine g;
    if (!g.steady.parse(steady.line()) || !g.newcomers.parse(newcomers.line()))
        return std::nullopt;
    steady.wait();
    newcomers.wait();
    if (f) {
        f->line();
        f->wait();
    }
    return g;
}

std::optional<Setup> makeSetup(const Options &opt, const char *self)
{
    char dir[] = "/tmp/vaduv-flood-XXXXXX";
    if (!::mkdtemp(dir))
        return std::nullopt;
    Setup s;
    s.dir = dir;
    s.self = self;
    s.cli = opt.cli;
    if (bench::runQuietly({opt.cli, "keygen", s.dir + "/deployment.key"}) != 0
        || bench::runQuietly({opt.cli, "keygen", "--identity", s.dir + "/station.id"}) != 0
        || bench::runQuietly({opt.cli, "keygen", "--identity", s.dir + "/controller.id"}) != 0)
        return std::nullopt;
    if (!bench::writePrivate(s.dir + "/station.peers",
                      "controller " + firstLine(s.dir + "/controller.id.pub") + " controller any\n")
        || !bench::writePrivate(s.dir + "/controller.peers", "station " + firstLine(s.dir + "/station.id.pub") + " station any\n"))
        return std::nullopt;
    const std::string hex = firstLine(s.dir + "/deployment.key");
    if (hex.size() != 2 * s.key.size())
        return std::nullopt;
    for (std::size_t i = 0; i < s.key.size(); ++i)
        s.key[i] = std::uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    for (char **e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("VADUV_KEY_FILE=") && !v.starts_with("VADUV_IDENTITY_FILE=")
            && !v.starts_with("VADUV_PEERS_FILE="))
            s.plainEnv.emplace_back(*e);
    }
    s.sealedEnv = s.plainEnv;
    s.sealedEnv.push_back("VADUV_KEY_FILE=" + s.dir + "/deployment.key");
    s.sealedEnv.push_back("VADUV_IDENTITY_FILE=" + s.dir + "/controller.id");
    s.sealedEnv.push_back("VADUV_PEERS_FILE=" + s.dir + "/controller.peers");
    return s;
}

std::string loadAverage()
{
    std::string text = readFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

const char *describe(const std::string &kind)
{
    if (kind == "random")
        return "random bytes shaped as initiations";
    if (kind == "replay")
        return "one genuine initiation replayed";
    if (kind == "unlisted")
        return "unlisted key, valid mac1, no cookie";
    if (kind == "cookie")
        return "unlisted key, valid mac1 and mac2";
    return "no flood";
}

std::string percent(const SenderResult &r)
{
    char text[64];
    std::snprintf(text, sizeof text, "%ld/%ld (%.1f %%)", r.ok, r.requests,
                  r.requests ? 100.0 * double(r.ok) / double(r.requests) : 0.0);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 8 && std::strcmp(argv[1], "--flooder") == 0)
        return flooder(argv[2], std::uint16_t(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                       std::atoi(argv[7]));
    if (argc == 8 && std::strcmp(argv[1], "--sender") == 0)
        return sender(argv[2], std::uint16_t(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::atoi(argv[6]), std::atoi(argv[7]));

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--quick") {
            opt.seconds = 1;
            opt.genuineSeconds = 1;
            opt.rounds = 1;
            opt.rate = 5000;
        } else if (a == "--rate" && more) {
            opt.rate = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && more) {
            opt.seconds = std::max(1, std::atoi(argv[++i]));
            opt.genuineSeconds = opt.seconds + 2;
        } else if (a == "--rounds" && more) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--kinds" && more) {
            opt.kinds = argv[++i];
        } else if (a == "--cli" && more) {
            opt.cli = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--rate N] [--seconds N] [--rounds N]"
                                 " [--kinds random,replay,unlisted,cookie] [--cli PATH]\n", argv[0]);
            return 2;
        }
    }
    if (!seal::available() || ::sodium_init() < 0) {
        std::fprintf(stderr, "built without libsodium\n");
        return 1;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    auto setup = makeSetup(opt, self);
    if (!setup) {
        std::fprintf(stderr, "cannot make the keys with %s\n", opt.cli.c_str());
        return 1;
    }
    std::vector<std::string> kinds;
    for (const char *k : {"random", "replay", "unlisted", "cookie"})
        if (("," + opt.kinds + ",").find(std::string(",") + k + ",") != std::string::npos)
            kinds.push_back(k);

    // This process (the listener) on the core it runs on, the others on another one.
    const int here = ::sched_getcpu();
    cpu_set_t allowed;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    setup->otherCpu = here;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (c != here && CPU_ISSET(c, &allowed)) {
            setup->otherCpu = c;
            break;
        }
    if (!bench::pinToOneCore())
        return 1;
    vaduv_SetCallback(onCommand, nullptr);
    setup->port = bench::freePort();

    std::printf("\n14. Flood: a sealed listener (IKpsk2, this process, CPU %d) sent %d forged initiations a second "
                "by a process on CPU %d; %d s of flood alone per kind for its CPU, %d s with genuine senders; "
                "%d rounds, alternating; load %s\n",
                here, opt.rate, setup->otherCpu, opt.seconds, opt.genuineSeconds, opt.rounds, loadAverage().c_str());
    std::vector<double> plainListener, plainBoth, sealedListener;
    std::map<std::string, std::vector<double>> perDatagram, share;
    std::map<std::string, FloodCpu> floodTotals;
    std::map<std::string, Genuine> genuine;
    for (int round = 0; round < opt.rounds; ++round) {
        const auto plain = roundTrips(*setup, false, opt.seconds);
        const auto sealed = roundTrips(*setup, true, opt.seconds);
        if (!plain || !sealed) {
            std::fprintf(stderr, "the round trips failed\n");
            return 1;
        }
        plainListener.push_back(plain->listenerUs);
        plainBoth.push_back(plain->listenerUs + plain->senderUs);
        sealedListener.push_back(sealed->listenerUs);
        for (const std::string &k : kinds) {
            const auto f = floodAlone(*setup, opt, k);
            if (!f) {
                std::fprintf(stderr, "the flood (%s) failed\n", k.c_str());
                return 1;
            }
            perDatagram[k].push_back(f->usPerDatagram);
            share[k].push_back(f->coreShare);
            floodTotals[k].sent += f->sent;
            floodTotals[k].dropped += f->dropped;
            floodTotals[k].cookieReplies += f->cookieReplies;
        }
        for (const std::string &k : [&] { auto all = kinds; all.insert(all.begin(), "none"); return all; }()) {
            const auto g = genuineDuring(*setup, opt, k);
            if (!g) {
                std::fprintf(stderr, "the genuine senders (%s) failed\n", k.c_str());
                return 1;
            }
            genuine[k].steady.add(g->steady);
            genuine[k].newcomers.add(g->newcomers);
        }
    }
    vaduv_Disable();

    bench::printHeader("14. The listener's CPU per forged initiation (all its threads), beside one plain round trip");
    const bench::Stats anchor = bench::summarize(plainBoth), listenerSide = bench::summarize(plainListener);
    bench::printRow({"plain round trip: listener + sender (anchor)", "us", anchor});
    bench::printRow({"plain round trip: the listener's share", "us", listenerSide, "", listenerSide.median / anchor.median});
    const bench::Stats sealedSide = bench::summarize(sealedListener);
    bench::printRow({"sealed round trip: the listener's share", "us", sealedSide, "", sealedSide.median / anchor.median});
    for (const std::string &k : kinds) {
        const bench::Stats s = bench::summarize(perDatagram[k]);
        char extra[96];
        std::snprintf(extra, sizeof extra, "%.0f %% core, %ld dropped, %ld cookie replies",
                      100 * bench::summarize(share[k]).median, floodTotals[k].dropped, floodTotals[k].cookieReplies);
        bench::printRow({std::string("forged: ") + describe(k), "us", s, extra, s.median / anchor.median, 3.0});
    }
    std::printf("\n14b. Genuine senders during the flood (sealed; target >= 90 %% each)\n");
    std::printf("%-40s %-26s %-26s\n", "flood", "steady: 4 threads", "newcomers: a process each");
    std::printf("%s\n", std::string(96, '-').c_str());
    bool met = true;
    std::vector<std::string> shown = kinds;
    shown.insert(shown.begin(), "none");
    for (const std::string &k : shown) {
        const Genuine &g = genuine[k];
        std::printf("%-40s %-26s %-26s\n", describe(k), percent(g.steady).c_str(), percent(g.newcomers).c_str());
        for (const SenderResult *r : {&g.steady, &g.newcomers})
            met = met && r->requests > 0 && double(r->ok) >= 0.9 * double(r->requests);
    }
    std::printf("genuine senders at or above 90 %% in every flood: %s; load at the end %s\n", met ? "yes" : "NO",
                loadAverage().c_str());
    std::filesystem::remove_all(setup->dir);
    return 0;
}
