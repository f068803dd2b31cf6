// SPDX-License-Identifier: MIT
// CPU per handled request of a listener process, measured from outside: the CPU time all its
// threads used while this process sent it requests (/proc/PID/task/*/schedstat), divided by
// the requests it handled; beside it, how often its threads were put on a CPU per request.
//   raw UDP echo       a blocking recvfrom/sendto loop that counts (the anchor)
//   library, counts    vaduv_Enable with a handler that only counts
//   vaduv listen       the command-line peer, its output to a file, to /dev/null, to a pipe
//                      that this process reads, and --json to a file
// Every variant runs in every round, one after the other, so the machine's ups and downs hit
// them alike; the figure is the median round.
// Usage: vaduv_bench_listen [--quick] [--requests N] [--threads N] [--rounds N] [--cli PATH]
//        vaduv_bench_listen --child raw|count PORT   (a listener: says "listening on port
//                                                     PORT" on stderr, prints its count on
//                                                     stdout at SIGTERM)
#include "common.h"

#include "defines.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;
using namespace std::chrono_literals;

struct Options {
    int requests = 20000;
    int threads = 4;
    int rounds = 5;
    std::string cli = VADUV_CLI_PATH;
};

// ---- The listener children ----

std::atomic<long> g_handled{0};

extern "C" void VADUV_CALL onCommand(const char *, const char *, int16_t, const char *,
                                     const char *, const char *, const char *, const char *, int16_t)
{
    g_handled.fetch_add(1, std::memory_order_relaxed);
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

int child(const char *kind, std::uint16_t port)
{
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before any thread: only sigwait sees it
    std::thread echo;
    if (std::strcmp(kind, "raw") == 0) {
        int fd = -1;
        try {
            fd = bench::udpSocket(port);
        } catch (const std::exception &) {
            return 1;
        }
        echo = std::thread([fd] {
            std::array<unsigned char, 2048> buf;
            std::array<unsigned char, 16> reply{};
            for (;;) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 4)
                    continue;
                std::memcpy(reply.data(), buf.data(), 4);
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
                g_handled.fetch_add(1, std::memory_order_relaxed);
            }
        });
        echo.detach(); // ends with the process
    } else {
        vaduv_SetCallback(onCommand, nullptr);
        if (vaduv_Enable(port) == -1)
            return 1;
    }
    std::fprintf(stderr, "listening on port %u\n", unsigned(port));
    int signal = 0;
    sigwait(&stop, &signal);
    if (std::strcmp(kind, "raw") != 0)
        vaduv_Disable();
    std::printf("%ld\n", g_handled.load());
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- The controller ----

// Where a listener's standard output goes.
enum class Sink { Counter, File, DevNull, Pipe };

struct Variant {
    const char *name;
    bool raw;                        // driven with raw datagrams, not the library
    std::vector<std::string> args;   // after the program; PORT is appended
    bool cli;                        // the program is `vaduv`, else this benchmark as a child
    Sink sink;
    std::vector<double> cpu;         // us per handled request, one per round
    std::vector<double> runs;        // thread runs per handled request, one per round
    long handled = 0, sent = 0;
};

// CPU time (ns) and times put on a CPU, summed over the process's threads.
struct CpuUse {
    double ns = 0;
    double runs = 0;
};

CpuUse cpuOf(pid_t pid)
{
    CpuUse use;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return use;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0, waited = 0, runs = 0;
        if (in >> ns >> waited >> runs) {
            use.ns += ns;
            use.runs += runs;
        }
    }
    ::closedir(d);
    return use;
}

class Listener {
public:
    Listener(const Options &opt, const char *self, const Variant &v, std::uint16_t port,
             const std::string &dir)
        : m_sink(v.sink)
    {
        int err[2], out[2] = {-1, -1};
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        int outFd = -1;
        if (v.sink == Sink::Counter || v.sink == Sink::Pipe) {
            if (::pipe2(out, O_CLOEXEC) != 0)
                return;
            outFd = out[1];
        } else if (v.sink == Sink::DevNull) {
            outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else {
            m_file = dir + "/out-" + std::to_string(port) + ".txt";
            outFd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> args;
        if (v.cli)
            args = {opt.cli};
        else
            args = {self, "--child"};
        args.insert(args.end(), v.args.begin(), v.args.end());
        args.push_back(std::to_string(port));
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        ::close(outFd);
        m_err = err[0];
        m_out = out[0];
        if (v.sink == Sink::Pipe && m_out >= 0) {
            m_reader = std::thread([this] {
                char buf[65536];
                for (ssize_t n; (n = ::read(m_out, buf, sizeof buf)) > 0;)
                    m_lines.fetch_add(std::count(buf, buf + n, '\n'), std::memory_order_relaxed);
            });
        }
        // Ready once it said so.
        std::string line;
        const auto until = Clock::now() + 10s;
        while (m_pid > 0 && Clock::now() < until && line.find('\n') == std::string::npos) {
            pollfd p{m_err, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (::read(m_err, &c, 1) != 1)
                break;
            line += c;
        }
        m_ready = line == "listening on port " + std::to_string(port) + "\n";
    }
    ~Listener() { stop(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }

    // Lines written so far, where they can be counted; -1 for /dev/null.
    long lines() const
    {
        if (m_sink == Sink::Pipe)
            return m_lines.load();
        if (m_sink == Sink::File) {
            std::ifstream in(m_file);
            return long(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
        }
        return -1;
    }

    // Waits (up to 5 s) until `expected` lines are out, so the writer's work lands in its round.
    void awaitLines(long expected) const
    {
        const auto until = Clock::now() + 5s;
        while (m_sink == Sink::Pipe && lines() < expected && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }

    // Stops it; the handled count (its own, or its lines), -1 when unknown.
    long stop()
    {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGTERM);
        long handled = -1;
        if (m_sink == Sink::Counter) {
            char buf[64] = {};
            const ssize_t n = ::read(m_out, buf, sizeof buf - 1);
            if (n > 0)
                handled = std::atol(buf);
        }
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_reader.joinable())
            m_reader.join();
        if (m_sink != Sink::Counter)
            handled = lines();
        for (const int fd : {m_err, m_out})
            if (fd >= 0)
                ::close(fd);
        if (!m_file.empty())
            ::unlink(m_file.c_str());
        return handled;
    }

private:
    Sink m_sink;
    pid_t m_pid = -1;
    int m_err = -1, m_out = -1;
    bool m_ready = false;
    std::string m_file;
    std::atomic<long> m_lines{0};
    std::thread m_reader;
};

constexpr std::size_t kRequestSize = 93; // the library's StartRec datagram for the sample call

// requests from opt.threads threads, each in sequence; the number acknowledged.
long drive(const Options &opt, const Variant &v, std::uint16_t port, int base)
{
    std::atomic<long> acked{0};
    std::barrier start(opt.threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < opt.threads; ++t) {
        pool.emplace_back([&, t] {
            const int fd = v.raw ? bench::udpSocket() : -1;
            if (fd >= 0)
                bench::setReceiveTimeout(fd, 2000);
            std::vector<unsigned char> request(kRequestSize, 0xAA), reply(64);
            start.arrive_and_wait();
            for (int i = t; i < opt.requests; i += opt.threads) {
                const int id = base + i;
                bool ok = false;
                if (fd >= 0) {
                    for (int b = 0; b < 4; ++b)
                        request[std::size_t(b)] = std::uint8_t(id >> (8 * (3 - b)));
                    bench::sendTo(fd, port, request.data(), request.size());
                    ok = ::recv(fd, reply.data(), reply.size(), 0) >= 4;
                } else {
                    const std::string rec = std::to_string(id);
                    ok = vaduv_StartRec("127.0.0.1", port, rec.c_str(), 1, "222", "velkandor",
                                        "Um comentario qualquer", "3344551122", "3344559988", 0)
                        != -1;
                }
                acked.fetch_add(ok, std::memory_order_relaxed);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (auto &th : pool)
        th.join();
    return acked.load();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], std::uint16_t(std::atoi(argv[3])));

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") { // a smoke run: every code path, tiny counts
            opt.requests = 200;
            opt.threads = 2;
            opt.rounds = 1;
        } else if (a == "--requests" && i + 1 < argc) {
            opt.requests = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cli" && i + 1 < argc) {
            opt.cli = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--requests N] [--threads N] [--rounds N] [--cli PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    char dir[] = "/tmp/vaduv-listen-bench-XXXXXX";
    if (!::mkdtemp(dir))
        return 1;

    std::vector<Variant> variants = {
        {"raw UDP echo process (anchor)", true, {"raw"}, false, Sink::Counter, {}, {}},
        {"library listener, handler only counts", false, {"count"}, false, Sink::Counter, {}, {}},
        {"vaduv listen > file", false, {"listen"}, true, Sink::File, {}, {}},
        {"vaduv listen > /dev/null", false, {"listen"}, true, Sink::DevNull, {}, {}},
        {"vaduv listen | reader (pipe)", false, {"listen"}, true, Sink::Pipe, {}, {}},
        {"vaduv listen --json > file", false, {"listen", "--json"}, true, Sink::File, {}, {}},
    };

    std::printf("\n10. Listener processes: %d requests per round from %d threads each in sequence, %d rounds, loopback; load %s",
                opt.requests, opt.threads, opt.rounds,
                [] {
                    static char text[64] = "?\n";
                    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(text, sizeof text, f))
                            std::snprintf(text, sizeof text, "?\n");
                        std::fclose(f);
                    }
                    return text;
                }());
    for (int round = 0; round < opt.rounds; ++round) {
        for (auto &v : variants) {
            std::unique_ptr<Listener> l;
            std::uint16_t port = 0;
            for (int attempt = 0; attempt < 5 && !(l && l->ready()); ++attempt) {
                port = bench::freePort();
                l = std::make_unique<Listener>(opt, self, v, port, dir);
            }
            if (!l->ready()) {
                std::fprintf(stderr, "%s: did not start\n", v.name);
                return 1;
            }
            // A short warm-up (first sockets, pages), not counted.
            Options warm = opt;
            warm.requests = std::min(opt.requests, 500);
            const long warmAcked = drive(warm, v, port, 0);
            l->awaitLines(warmAcked);
            const CpuUse before = cpuOf(l->pid());
            const long acked = drive(opt, v, port, warm.requests);
            l->awaitLines(warmAcked + acked);
            const CpuUse after = cpuOf(l->pid());
            const long handled = l->stop();
            v.sent += opt.requests;
            v.handled += handled < 0 ? -1 : handled - warmAcked;
            if (acked > 0) {
                v.cpu.push_back((after.ns - before.ns) / 1000.0 / double(acked));
                v.runs.push_back((after.runs - before.runs) / double(acked));
            }
        }
    }
    ::rmdir(dir);

    bench::printHeader("10. CPU per handled request of the listener process (median round; ratio to the counting library listener)");
    const double counting = bench::summarize(variants[1].cpu).median;
    const double raw = bench::summarize(variants[0].cpu).median;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const Variant &v = variants[i];
        char extra[96];
        const double runs = bench::summarize(v.runs).median;
        if (v.sink == Sink::DevNull)
            std::snprintf(extra, sizeof extra, "%.2f runs/req, lines uncounted", runs);
        else
            std::snprintf(extra, sizeof extra, "%.2f runs/req, handled %ld/%ld", runs, v.handled, v.sent);
        std::optional<double> ratio, target;
        if (i == 1 && raw > 0)
            ratio = counting / raw; // to the raw echo, for reference
        if (i >= 2 && counting > 0) {
            ratio = bench::summarize(v.cpu).median / counting;
            target = 1.30;
        }
        bench::printRow({v.name, "us", bench::summarize(v.cpu), extra, ratio, target});
    }
    std::printf("   (the library listener's ratio is to the raw echo; p99 is the worst round)\n");
    return 0;
}
