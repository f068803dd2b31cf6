// SPDX-License-Identifier: MIT
// How the cost grows with a fleet: one controller process drives many listener processes (one
// recorder each) with requests round robin from many threads at once, one fleet of each kind:
//   raw UDP     each listener a blocking echo, each request one datagram and its reply (anchor)
//   vaduv       each listener the library (vaduv_Enable), each request a vaduv_StartRec
//   vaduv+key   the same with a pre-shared key on every side (VADUV_KEY_FILE in the listeners)
//   identities  the same with an identity per listener and the controller, each listener
//               listed in the controller's peers file (VADUV_IDENTITY_FILE, VADUV_PEERS_FILE)
//   listen      each listener the command-line peer `vaduv listen`, its output to a file of
//               its own; each request a vaduv_StartRec
// Every listener counts the recorder ids it was handed (`vaduv listen`: the controller counts
// its file's lines), so the controller can tell requests lost (acknowledged but never
// handled) and handled twice.
// Usage: vaduv_bench_fleet [--quick] [--listeners N] [--requests N] [--threads N] [--rounds N]
//                          [--fleets raw,vaduv,key,identities,listen] [--cli PATH]
//        vaduv_bench_fleet --child raw|vaduv   (a listener: prints "ready PORT", serves until
//                                               its stdin closes, then prints "ID COUNT" lines)
#include "common.h"

#include "defines.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/seal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    int rounds = 5;
    std::string fleets = "raw,vaduv,key,identities,listen";
    std::string cli = VADUV_CLI_PATH;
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
    // `vaduv listen PORT`, its output to file, its errors to the pipe read here.
    Child(const std::string &cli, std::uint16_t port, const std::string &file,
          const std::vector<std::string> &env)
        : m_file(file), m_port(port)
    {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> args = {cli, "listen", std::to_string(port)};
        spawn(args, actions, env);
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        if (out >= 0)
            ::close(out);
        m_out = err[0];
    }

    Child(const char *self, const char *kind, const std::vector<std::string> &env)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        spawn({self, "--child", kind}, actions, env);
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
        if (!m_file.empty())
            ::unlink(m_file.c_str());
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The port from its "ready PORT" line (`vaduv listen`: "listening on port PORT"); 0 when
    // it failed or said nothing within 20 s.
    std::uint16_t ready()
    {
        const std::string line = readAll(std::chrono::seconds(20), true);
        unsigned port = 0;
        if (!m_file.empty())
            return line == "listening on port " + std::to_string(m_port) + "\n" ? m_port : 0;
        return std::sscanf(line.c_str(), "ready %u", &port) == 1 ? std::uint16_t(port) : 0;
    }
    // Asks it to end: its stdin closes (`vaduv listen`: SIGTERM).
    void endInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
        if (!m_file.empty() && m_pid > 0 && !m_signalled) {
            ::kill(m_pid, SIGTERM);
            m_signalled = true;
        }
    }
    // What it handled as "ID COUNT" lines: what it prints until it exits, or for `vaduv
    // listen` one "ID 1" line per line of its file, once it has exited.
    std::string handledText()
    {
        if (m_file.empty())
            return readAll(std::chrono::seconds(20));
        readAll(std::chrono::seconds(20));
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        std::ifstream in(m_file);
        std::string text;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" recorder=\"");
            text += (at == std::string::npos ? "-1" : line.substr(at + 11, line.find('"', at + 11) - at - 11))
                + " 1\n";
        }
        return text;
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
    void spawn(std::vector<std::string> args, const posix_spawn_file_actions_t &actions,
               const std::vector<std::string> &env)
    {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings(env);
        std::vector<char *> envp;
        for (auto &e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_file; // `vaduv listen`: where its output goes
    std::uint16_t m_port = 0;
    bool m_signalled = false;
};

// One fleet of listener processes, started once and driven for several rounds.
class Fleet {
public:
    // envOf(i): the environment of listener i.
    Fleet(const Options &opt, const char *self, const char *kind,
          const std::function<std::vector<std::string>(int)> &envOf, bool raw)
        : m_raw(raw)
    {
        for (int i = 0; i < opt.listeners; ++i)
            m_children.push_back(std::make_unique<Child>(self, kind, envOf(i)));
        for (auto &c : m_children)
            if (const std::uint16_t p = c->ready())
                m_ports.push_back(p);
    }

    // `vaduv listen` processes, their output to files in dir; a port that turned out to be
    // taken meanwhile is tried again with another.
    Fleet(const Options &opt, const std::string &dir, const std::vector<std::string> &env)
        : m_raw(false)
    {
        for (int i = 0; i < opt.listeners; ++i) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                const std::uint16_t port = bench::freePort();
                auto c = std::make_unique<Child>(opt.cli, port, dir + "/listen-" + std::to_string(i) + ".txt", env);
                if (c->ready() == port) {
                    m_ports.push_back(port);
                    m_children.push_back(std::move(c));
                    break;
                }
            }
        }
        m_wanted = std::size_t(opt.listeners);
    }
    bool complete() const
    {
        return !m_ports.empty() && m_ports.size() == m_children.size()
            && (m_wanted == 0 || m_children.size() == m_wanted);
    }
    bool raw() const { return m_raw; }
    std::uint16_t port(int i) const { return m_ports[std::size_t(i) % m_ports.size()]; }

    // Ends every listener and adds up what each handled, by recorder id.
    std::vector<int> handled(int ids)
    {
        std::vector<int> counts(std::size_t(ids), 0);
        for (auto &c : m_children)
            c->endInput();
        for (auto &c : m_children) {
            const std::string text = c->handledText();
            long id = 0;
            int n = 0, used = 0;
            for (const char *p = text.c_str(); std::sscanf(p, "%ld %d%n", &id, &n, &used) == 2; p += used)
                if (id >= 0 && id < ids)
                    counts[std::size_t(id)] += n;
        }
        return counts;
    }

private:
    bool m_raw;
    std::size_t m_wanted = 0; // `vaduv listen`: how many were asked for
    std::vector<std::unique_ptr<Child>> m_children;
    std::vector<std::uint16_t> m_ports;
};

struct Totals {
    std::vector<double> latencies;
    std::vector<double> rates; // requests per second, one per round
    std::vector<char> accepted;
};

std::size_t requestSize()
{
    vaduv::proto::Message m;
    m.header.type = vaduv::proto::Type::Start;
    m.call = {1, 0, "12345", kExtension, kUser, kComment, kDialed, kCaller};
    std::array<std::uint8_t, vaduv::proto::kMaxDatagram> out;
    return vaduv::proto::encode(m, out);
}

// One round: opt.requests round robin over the fleet from opt.threads threads; request i of
// the round goes to listener i % listeners with recorder id base + i.
void drive(const Options &opt, const Fleet &fleet, int base, Totals &totals)
{
    const std::size_t reqSize = requestSize();
    std::vector<std::vector<double>> lat(std::size_t(opt.threads));
    std::barrier start(opt.threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < opt.threads; ++t) {
        pool.emplace_back([&, t] {
            const int fd = fleet.raw() ? bench::udpSocket() : -1;
            if (fd >= 0)
                bench::setReceiveTimeout(fd, 2000);
            std::vector<unsigned char> request(reqSize, 0xAA), reply(64);
            start.arrive_and_wait();
            for (int i = t; i < opt.requests; i += opt.threads) {
                const int id = base + i;
                const std::uint16_t port = fleet.port(i);
                const auto t0 = Clock::now();
                bool ok = false;
                if (fd >= 0) {
                    for (int b = 0; b < 4; ++b)
                        request[std::size_t(b)] = std::uint8_t(id >> (8 * (3 - b)));
                    bench::sendTo(fd, port, request.data(), request.size());
                    ok = ::recv(fd, reply.data(), reply.size(), 0) >= 4
                        && std::memcmp(reply.data(), request.data(), 4) == 0;
                } else {
                    const std::string rec = std::to_string(id);
                    ok = vaduv_StartRec("127.0.0.1", port, rec.c_str(), 1, kExtension, kUser,
                                        kComment, kDialed, kCaller, 0)
                        != -1;
                }
                if (ok)
                    lat[std::size_t(t)].push_back(bench::microsSince(t0));
                totals.accepted[std::size_t(id)] = ok;
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    for (auto &th : pool)
        th.join();
    totals.rates.push_back(opt.requests / (bench::microsSince(t0) / 1e6));
    for (auto &l : lat)
        totals.latencies.insert(totals.latencies.end(), l.begin(), l.end());
}

// This process's environment without the variables that configure sealing.
// One sender in sequence, the pre-shared key against identities in the same run: blocks of
// pings and requests to one listener of each fleet, the blocks alternating. setKey and
// setIdentity switch this process between the two.
void oneSender(const Fleet &keyed, const Fleet &identified, const std::function<void()> &setKey,
               const std::function<bool()> &setIdentity)
{
    constexpr int kBlocks = 10, kEach = 200;
    std::vector<double> samples[2][2]; // [key, identities][ping, request]
    long failed[2][2] = {};
    for (int b = 0; b < kBlocks; ++b) {
        for (int mode = 0; mode < 2; ++mode) {
            if (mode == 0)
                setKey();
            else if (!setIdentity())
                return;
            const std::uint16_t port = (mode == 0 ? keyed : identified).port(0);
            for (int i = 0; i < kEach; ++i) {
                auto t0 = Clock::now();
                if (vaduv_Ping("127.0.0.1", port) != -1)
                    samples[mode][0].push_back(bench::microsSince(t0));
                else
                    ++failed[mode][0];
                t0 = Clock::now();
                // Recorder ids past the fleet rounds' are not counted by the listeners.
                if (vaduv_StartRec("127.0.0.1", port, "-1", 1, kExtension, kUser, kComment,
                                   kDialed, kCaller, 0)
                    != -1)
                    samples[mode][1].push_back(bench::microsSince(t0));
                else
                    ++failed[mode][1];
            }
            vaduv_SetKey(nullptr, nullptr);
            vaduv_SetIdentity(nullptr, nullptr);
        }
    }
    bench::printHeader("8b. One sender in sequence to one listener: identities against the pre-shared key, same run");
    const char *what[2] = {"vaduv_Ping", "vaduv_StartRec"};
    for (int k = 0; k < 2; ++k) {
        const auto key = bench::summarize(samples[0][k]), id = bench::summarize(samples[1][k]);
        bench::printRow({std::string(what[k]) + ", pre-shared key (anchor)", "us", key,
                         "failed " + std::to_string(failed[0][k])});
        bench::printRow({std::string(what[k]) + ", identities", "us", id,
                         "failed " + std::to_string(failed[1][k]), id.median / key.median, 1.05});
    }
}

std::vector<std::string> plainEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("VADUV_KEY_FILE=") && !v.starts_with("VADUV_IDENTITY_FILE=")
            && !v.starts_with("VADUV_PEERS_FILE="))
            env.emplace_back(*e);
    }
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
            opt.rounds = 1;
        } else if (a == "--listeners" && i + 1 < argc) {
            opt.listeners = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--requests" && i + 1 < argc) {
            opt.requests = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--fleets" && i + 1 < argc) {
            opt.fleets = argv[++i];
        } else if (a == "--cli" && i + 1 < argc) {
            opt.cli = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--listeners N] [--requests N] [--threads N] [--rounds N]"
                                 " [--fleets raw,vaduv,key,identities,listen] [--cli PATH]\n", argv[0]);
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
    if (!::mkdtemp(dir))
        return 1;
    // Which fleets; the raw one always, as the anchor.
    const auto wanted = [&](const char *name) {
        const std::string list = "," + opt.fleets + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };
    std::string keyFile;
    vaduv::seal::KeyBytes key{};
    if (canSeal && wanted("key")) {
        key = vaduv::seal::randomKey();
        keyFile = std::string(dir) + "/link.key";
        const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string text = vaduv::seal::keyText(key);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
            keyFile.clear();
        if (fd >= 0)
            ::close(fd);
    }

    // Identities: one per listener and one for the controller; every listener lists the
    // controller, and the controller lists every listener at its port (known once it runs).
    std::vector<std::string> publicKeys;
    const std::string d = dir;
    const bool identities = canSeal && wanted("identities") && [&] {
        for (int i = 0; i <= opt.listeners; ++i) {
            const auto pair = vaduv::identity::generate();
            const std::string name = i < opt.listeners ? "st-" + std::to_string(i) : "ctl";
            if (!pair || !bench::writePrivate(d + "/" + name + ".id", vaduv::identity::identityText(*pair)))
                return false;
            publicKeys.push_back(vaduv::identity::publicKeyText(pair->publicKey));
        }
        return bench::writePrivate(d + "/station.peers", "ctl " + publicKeys.back() + " controller any\n");
    }();

    std::printf("\n8. Fleet: 1 controller, %d listener processes (one recorder each) per fleet, %d requests round robin from %d threads, %d rounds, loopback\n",
                opt.listeners, opt.requests, opt.threads, opt.rounds);
    const auto plainEnv = plainEnvironment();
    auto keyedEnv = plainEnv;
    keyedEnv.push_back("VADUV_KEY_FILE=" + keyFile);
    auto identityEnv = [&](int i) {
        auto env = plainEnv;
        env.push_back("VADUV_IDENTITY_FILE=" + d + "/st-" + std::to_string(i) + ".id");
        env.push_back("VADUV_PEERS_FILE=" + d + "/station.peers");
        return env;
    };

    // Each fleet keeps its processes for every round; the rounds alternate between the fleets
    // so that the machine's ups and downs hit them alike.
    enum class Sealing { None, Key, Identities };
    struct Variant {
        const char *name;
        std::unique_ptr<Fleet> fleet;
        Sealing sealing;
        Totals totals;
        std::optional<double> target = {}; // of the throughput ratio to the raw fleet
    };
    auto same = [](const std::vector<std::string> &env) { return [env](int) { return env; }; };
    std::vector<Variant> variants;
    variants.push_back({"raw UDP fleet: echo processes (anchor)",
                        std::make_unique<Fleet>(opt, self, "raw", same(plainEnv), true), Sealing::None, {}});
    if (wanted("vaduv"))
        variants.push_back({"vaduv fleet: vaduv_StartRec, no key",
                            std::make_unique<Fleet>(opt, self, "vaduv", same(plainEnv), false),
                            Sealing::None, {}, 0.95});
    if (!keyFile.empty())
        variants.push_back({"vaduv fleet with a key: sealed vaduv_StartRec",
                            std::make_unique<Fleet>(opt, self, "vaduv", same(keyedEnv), false),
                            Sealing::Key, {}, 0.90});
    if (identities)
        variants.push_back({"vaduv fleet with identities: sealed per pair",
                            std::make_unique<Fleet>(opt, self, "vaduv", identityEnv, false),
                            Sealing::Identities, {}});
    if (wanted("listen") && !opt.cli.empty())
        variants.push_back({"vaduv listen fleet: output to a file each",
                            std::make_unique<Fleet>(opt, dir, plainEnv), Sealing::None, {}, 0.90});
    const int ids = opt.requests * opt.rounds;
    for (auto &v : variants) {
        if (!v.fleet->complete()) {
            std::fprintf(stderr, "%s: not every listener started\n", v.name);
            return 1;
        }
        v.totals.accepted.assign(std::size_t(ids), 0);
    }
    const std::string controllerPeers = d + "/ctl.peers";
    if (identities) {
        std::string text;
        for (auto &v : variants)
            if (v.sealing == Sealing::Identities)
                for (int i = 0; i < opt.listeners; ++i)
                    text += "st-" + std::to_string(i) + " " + publicKeys[std::size_t(i)]
                        + " station 127.0.0.1:" + std::to_string(v.fleet->port(i)) + "\n";
        if (!bench::writePrivate(controllerPeers, text))
            return 1;
    }
    for (int round = 0; round < opt.rounds; ++round) {
        for (auto &v : variants) {
            if (v.sealing == Sealing::Key)
                vaduv_SetKey(key.data(), nullptr);
            if (v.sealing == Sealing::Identities
                && vaduv_SetIdentity((d + "/ctl.id").c_str(), controllerPeers.c_str()) != 0) {
                std::fprintf(stderr, "identities: %s\n", vaduv_LastErrorDetail());
                return 1;
            }
            drive(opt, *v.fleet, round * opt.requests, v.totals);
            vaduv_SetKey(nullptr, nullptr);
            vaduv_SetIdentity(nullptr, nullptr);
        }
    }

    const Fleet *keyedFleet = nullptr, *identityFleet = nullptr;
    for (auto &v : variants) {
        if (v.sealing == Sealing::Key)
            keyedFleet = v.fleet.get();
        if (v.sealing == Sealing::Identities)
            identityFleet = v.fleet.get();
    }
    if (keyedFleet && identityFleet)
        oneSender(*keyedFleet, *identityFleet, [&] { vaduv_SetKey(key.data(), nullptr); },
                  [&] { return vaduv_SetIdentity((d + "/ctl.id").c_str(), controllerPeers.c_str()) == 0; });

    bench::printHeader("8. Fleet throughput (median round, ratio to the raw fleet), latency per request");
    const double rawRate = bench::summarize(variants[0].totals.rates).median;
    bool clean = true;
    std::optional<double> keyRate, identityRate;
    bench::Stats identityLatency{};
    for (std::size_t n = 0; n < variants.size(); ++n) {
        Variant &v = variants[n];
        const std::vector<int> handled = v.fleet->handled(ids);
        long failed = 0, lost = 0, doubled = 0;
        for (int i = 0; i < ids; ++i) {
            failed += !v.totals.accepted[std::size_t(i)];
            lost += v.totals.accepted[std::size_t(i)] && handled[std::size_t(i)] == 0;
            doubled += handled[std::size_t(i)] > 1;
        }
        clean = clean && lost == 0 && doubled == 0;
        const double rate = bench::summarize(v.totals.rates).median;
        if (v.sealing == Sealing::Key)
            keyRate = rate;
        if (v.sealing == Sealing::Identities) {
            identityRate = rate;
            identityLatency = bench::summarize(v.totals.latencies);
        }
        bench::printRow({v.name, "us", bench::summarize(v.totals.latencies),
                         std::to_string(long(rate)) + " req/s, failed " + std::to_string(failed) + ", lost "
                             + std::to_string(lost) + ", twice " + std::to_string(doubled),
                         n > 0 && rawRate > 0 ? std::optional(rate / rawRate) : std::nullopt,
                         v.target, false});
    }
    // What identities cost over one key for the whole fleet: the key fleet's throughput over
    // the identity fleet's.
    if (keyRate && identityRate && *identityRate > 0)
        bench::printRow({"identities against the key: throughput cost", "us", identityLatency,
                         "key fleet / identity fleet", *keyRate / *identityRate, 1.05});
    if (keyFile.empty() && wanted("key"))
        std::printf("vaduv fleet with a key: not measured (built without libsodium)\n");
    if (!identities && wanted("identities"))
        std::printf("vaduv fleet with identities: not measured (built without libsodium)\n");
    variants.clear(); // the listeners' files go with them
    std::filesystem::remove_all(dir);
    return clean ? 0 : 1;
}
