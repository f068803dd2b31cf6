// SPDX-License-Identifier: MIT
// Chaos: sender threads of this process send vaduv_StartRec, each with a recorder id of its
// own, through a relay that drops, doubles and holds back datagrams (tests/reliability's
// LossyRelay) to a `vaduv listen --json` process, while a chaos thread SIGKILLs that listener
// and starts it again on the same port, or SIGSTOPs it and SIGCONTs it later. Each cell of the
// matrix is one scenario (what the chaos thread does) in one mode:
//   plain    no key
//   sealed   identities and a deployment key (IKpsk2): the controller's identity here, the
//            station's in the listener; through the relay, as through any forward
// What is counted, per cell, from the senders' returns and the listener's output file (its
// lines carry the time each handler ran, on the machine's clock, read here too):
//   ok / failed by reason      vaduv_StartRec's 0, or vaduv_LastError after -1
//   twice                      a recorder id the listener printed twice (across its restarts)
//   lost                       a 0 whose id no incarnation printed (an acknowledgement leaves
//                              before the handler, so a kill in between loses it, by design)
//   failed, run                a -1 whose id was printed anyway
//   late                       printed more than 0.5 s after its sender had given up (-1)
//   > 2.5 s                    printed more than 2.5 s after its sender called
//   called while down          between a kill and the new listener's "listening" line;
//                              how many of those returned 0 (and the same for pauses)
// Cells alternate between the modes within each round, so the machine's ups and downs hit
// them alike.
// Usage: vaduv_bench_chaos [--quick] [--seconds N] [--rounds N] [--threads N] [--gap-ms N]
//                          [--loss P] [--duplicate P] [--delay P] [--scenarios net,kill,stop,chaos]
//                          [--modes plain,sealed] [--seed N] [--cli PATH] [--listener-debug]
//                          [--keep]
#include "common.h"

#include "defines.h"
#include "lossy_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct Options {
    int seconds = 20;
    int rounds = 2;
    int threads = 8;
    int gapMs = 50; // each sender waits 0..gapMs between its requests
    LossyRelay::Faults faults{0.10, 0.10, 0.20, 30};
    std::string scenarios = "net,kill,stop,chaos";
    std::string modes = "plain,sealed";
    std::uint32_t seed = std::random_device{}();
    std::string cli = VADUV_CLI_PATH;
    bool listenerDebug = false;
    bool keep = false;
};

// Microseconds on the machine's wall clock: what `vaduv listen --json` stamps its lines with.
std::int64_t wallUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string readFile(const std::string &path, std::size_t from = 0)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(std::streamoff(from));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The listener: `vaduv listen PORT --json`, one incarnation at a time ----

class Listener {
public:
    // Every incarnation appends its lines to outPath and its errors to errPath.
    Listener(std::string cli, std::uint16_t port, std::string outPath, std::string errPath,
             std::vector<std::string> env)
        : m_cli(std::move(cli)), m_port(port), m_out(std::move(outPath)), m_err(std::move(errPath)),
          m_env(std::move(env))
    {
    }
    ~Listener() { end(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Starts an incarnation and waits for its "listening on port" line: the wall time it was
    // seen, or 0 when none started within 10 s. A port still held (it should not be: a killed
    // process's socket goes with it) is tried again.
    std::int64_t start()
    {
        const auto until = bench::Clock::now() + 10s;
        while (bench::Clock::now() < until) {
            if (!spawn())
                return 0;
            while (bench::Clock::now() < until) {
                const std::string text = readFile(m_err, m_errSeen);
                if (const auto at = text.find("listening on port"); at != std::string::npos) {
                    const std::int64_t ready = wallUs();
                    const auto end = text.find('\n', at);
                    m_errSeen += end == std::string::npos ? text.size() : end + 1;
                    ++m_starts;
                    return ready;
                }
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    m_errSeen += text.size();
                    std::this_thread::sleep_for(20ms);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        return 0;
    }
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    void pause()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGSTOP);
    }
    void resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }
    // Asks it to end (SIGTERM, as an operator would); SIGKILL after 5 s.
    void end()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGCONT);
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill();
    }
    int starts() const { return m_starts; }

private:
    bool spawn()
    {
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        bool ok = out >= 0 && err >= 0;
        if (ok) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, out, 1);
            posix_spawn_file_actions_adddup2(&actions, err, 2);
            std::vector<std::string> args = {m_cli, "listen", std::to_string(m_port), "--json"};
            std::vector<char *> argv, envp;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto &e : m_env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ok = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
            posix_spawn_file_actions_destroy(&actions);
        }
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
        if (!ok)
            m_pid = -1;
        return ok;
    }

    std::string m_cli;
    std::uint16_t m_port;
    std::string m_out, m_err;
    std::vector<std::string> m_env;
    pid_t m_pid = -1;
    std::size_t m_errSeen = 0; // what of the errors file was read
    int m_starts = 0;
};

// ---- What one cell ran and saw ----

enum class Mode { plain, sealed };
enum class Scenario { net, kill, stop, chaos };

const char *nameOf(Mode m) { return m == Mode::plain ? "plain" : "sealed"; }
const char *nameOf(Scenario s)
{
    switch (s) {
    case Scenario::net: return "network faults only";
    case Scenario::kill: return "+ kills";
    case Scenario::stop: return "+ pauses";
    case Scenario::chaos: return "+ kills and pauses";
    }
    return "";
}

struct Sent {
    long id;
    std::int64_t calledUs, returnedUs; // wall clock
    int error;                         // VADUV_OK when it returned 0
};

struct Event {
    bool kill; // else a pause
    std::int64_t fromUs, toUs; // wall clock: the kill to the new listener's line, or STOP to CONT
};

struct Tally {
    long requests = 0, ok = 0, noAnswer = 0, restarted = 0, other = 0;
    long twice = 0, lost = 0, failedRun = 0, late = 0, past25 = 0;
    long downCalled = 0, downOk = 0, pausedCalled = 0, pausedOk = 0;
    long kills = 0, pauses = 0;
    long unsent = 0; // ids the listener printed that nobody sent
    std::map<int, long> otherReasons;
    LossyRelay::Counts relay;
    double seconds = 0;

    void add(const Tally &t)
    {
        for (auto [mine, theirs] : {std::pair{&requests, t.requests}, {&ok, t.ok}, {&noAnswer, t.noAnswer},
                                    {&restarted, t.restarted}, {&other, t.other}, {&twice, t.twice},
                                    {&lost, t.lost}, {&failedRun, t.failedRun}, {&late, t.late},
                                    {&past25, t.past25}, {&downCalled, t.downCalled}, {&downOk, t.downOk},
                                    {&pausedCalled, t.pausedCalled}, {&pausedOk, t.pausedOk},
                                    {&kills, t.kills}, {&pauses, t.pauses}, {&unsent, t.unsent}})
            *mine += theirs;
        for (const auto &[code, n] : t.otherReasons)
            otherReasons[code] += n;
        relay.received += t.relay.received;
        relay.dropped += t.relay.dropped;
        relay.duplicated += t.relay.duplicated;
        relay.delayed += t.relay.delayed;
        seconds += t.seconds;
    }
    double rate() const { return requests ? double(ok) / double(requests) : 0; }
};

// The listener's lines: recorder id -> the wall times its handler ran.
std::unordered_map<long, std::vector<std::int64_t>> handledTimes(const std::string &text)
{
    std::unordered_map<long, std::vector<std::int64_t>> handled;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto t = line.find("\"time\":\"");
        const auto r = line.find("\"recorder\":\"");
        if (t == std::string::npos || r == std::string::npos)
            continue;
        std::tm tm{};
        int micros = 0;
        if (std::sscanf(line.c_str() + t + 8, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const std::int64_t us = std::int64_t(::timegm(&tm)) * 1'000'000 + micros;
        handled[std::strtol(line.c_str() + r + 12, nullptr, 10)].push_back(us);
    }
    return handled;
}

struct Setup {
    std::string dir;
    std::string keyFile, stationId, stationPeers, controllerId, controllerPeers;
    std::array<std::uint8_t, VADUV_KEY_BYTES> key{};
};

// The deployment key and both identities, made by `vaduv keygen` as an operator would.
std::optional<Setup> makeSetup(const Options &opt)
{
    char dir[] = "/tmp/vaduv-chaos-XXXXXX";
    if (!::mkdtemp(dir))
        return std::nullopt;
    Setup s;
    s.dir = dir;
    s.keyFile = s.dir + "/deployment.key";
    s.stationId = s.dir + "/station.id";
    s.controllerId = s.dir + "/controller.id";
    s.stationPeers = s.dir + "/station.peers";
    s.controllerPeers = s.dir + "/controller.peers";
    if (bench::runQuietly({opt.cli, "keygen", s.keyFile}) != 0 || bench::runQuietly({opt.cli, "keygen", "--identity", s.stationId}) != 0
        || bench::runQuietly({opt.cli, "keygen", "--identity", s.controllerId}) != 0)
        return std::nullopt;
    const auto firstLine = [](const std::string &path) {
        std::string text = readFile(path);
        return text.substr(0, text.find('\n'));
    };
    // The station takes requests from the controller at any address (the relay's); the
    // controller sends to its one station wherever it is addressed (the relay).
    if (!bench::writePrivate(s.stationPeers, "controller " + firstLine(s.controllerId + ".pub") + " controller any\n")
        || !bench::writePrivate(s.controllerPeers, "station " + firstLine(s.stationId + ".pub") + " station any\n"))
        return std::nullopt;
    const std::string hex = firstLine(s.keyFile);
    if (hex.size() != 2 * s.key.size())
        return std::nullopt;
    for (std::size_t i = 0; i < s.key.size(); ++i)
        s.key[i] = std::uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return s;
}

std::vector<std::string> listenerEnvironment(const Setup &s, Mode mode, bool debug)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("VADUV_KEY_FILE=") && !v.starts_with("VADUV_IDENTITY_FILE=")
            && !v.starts_with("VADUV_PEERS_FILE=") && !v.starts_with("VADUV_DEBUG="))
            env.emplace_back(*e);
    }
    if (mode == Mode::sealed) {
        env.push_back("VADUV_KEY_FILE=" + s.keyFile);
        env.push_back("VADUV_IDENTITY_FILE=" + s.stationId);
        env.push_back("VADUV_PEERS_FILE=" + s.stationPeers);
    }
    if (debug)
        env.push_back("VADUV_DEBUG=1");
    return env;
}

// This process as the controller: plain, or with the key and its identity.
bool configure(const Setup &s, Mode mode)
{
    if (mode == Mode::plain)
        return vaduv_SetIdentity(nullptr, nullptr) == 0 && vaduv_SetKey(nullptr, nullptr) == 0;
    return vaduv_SetKey(s.key.data(), nullptr) == 0
        && vaduv_SetIdentity(s.controllerId.c_str(), s.controllerPeers.c_str()) == 0;
}

std::optional<Tally> runCell(const Options &opt, const Setup &setup, Scenario scenario, Mode mode,
                             int cell, std::uint32_t seed)
{
    if (!configure(setup, mode)) {
        std::fprintf(stderr, "%s: cannot configure this process: %s\n", nameOf(mode), vaduv_LastErrorDetail());
        return std::nullopt;
    }
    const std::uint16_t port = bench::freePort();
    const std::string out = setup.dir + "/cell-" + std::to_string(cell) + ".json";
    const std::string err = setup.dir + "/cell-" + std::to_string(cell) + ".err";
    Listener listener(opt.cli, port, out, err, listenerEnvironment(setup, mode, opt.listenerDebug));
    if (listener.start() == 0) {
        std::fprintf(stderr, "the listener did not start: %s\n", readFile(err).c_str());
        return std::nullopt;
    }
    auto relay = std::make_unique<LossyRelay>(port, opt.faults, seed);
    const std::string relayPort = std::to_string(relay->port());

    std::atomic<bool> stopSenders{false}, stopChaos{false};
    std::atomic<long> nextId{1};
    std::vector<std::vector<Sent>> sent(std::size_t(opt.threads));
    std::vector<Event> events;
    bool restartFailed = false;

    const std::int64_t began = wallUs();
    std::vector<std::thread> senders;
    for (int t = 0; t < opt.threads; ++t)
        senders.emplace_back([&, t] {
            std::mt19937 rng(seed + 1 + std::uint32_t(t));
            std::uniform_int_distribution<int> gap(0, opt.gapMs);
            while (!stopSenders.load()) {
                const long id = nextId.fetch_add(1);
                const std::string rec = std::to_string(id);
                const std::int64_t called = wallUs();
                const int r = vaduv_StartRec("127.0.0.1", relay->port(), rec.c_str(), 1, "222", "velkandor",
                                             "Um comentario qualquer", "3344551122", "3344559988", 0);
                const int error = r == 0 ? VADUV_OK : vaduv_LastError();
                sent[std::size_t(t)].push_back({id, called, wallUs(), error});
                std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
            }
        });
    std::thread chaos([&] {
        if (scenario == Scenario::net)
            return;
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> up(1000, 2000), down(50, 500), paused(100, 1500);
        std::bernoulli_distribution coin(0.5);
        const auto waitFor = [&](int ms) {
            for (const auto until = bench::Clock::now() + std::chrono::milliseconds(ms);
                 bench::Clock::now() < until && !stopChaos.load();)
                std::this_thread::sleep_for(5ms);
        };
        while (true) {
            waitFor(up(rng));
            if (stopChaos.load())
                return;
            const bool kill = scenario == Scenario::kill || (scenario == Scenario::chaos && coin(rng));
            Event e{kill, wallUs(), 0};
            if (kill) {
                listener.kill();
                std::this_thread::sleep_for(std::chrono::milliseconds(down(rng)));
                e.toUs = listener.start();
                if (e.toUs == 0) {
                    restartFailed = true;
                    return;
                }
            } else {
                listener.pause();
                std::this_thread::sleep_for(std::chrono::milliseconds(paused(rng)));
                listener.resume();
                e.toUs = wallUs();
            }
            events.push_back(e);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    stopChaos.store(true);
    chaos.join();
    stopSenders.store(true);
    for (auto &th : senders)
        th.join();
    const std::int64_t ended = wallUs();
    std::this_thread::sleep_for(3s); // past the freshness bound: whatever may still run, runs
    listener.end();
    Tally t;
    t.relay = relay->counts();
    relay.reset();
    if (restartFailed) {
        std::fprintf(stderr, "the listener did not start again: %s\n", readFile(err).c_str());
        return std::nullopt;
    }

    const auto handled = handledTimes(readFile(out));
    t.seconds = double(ended - began) / 1e6;
    for (const Event &e : events)
        ++(e.kill ? t.kills : t.pauses);
    const auto within = [&](std::int64_t at, bool kill) {
        return std::any_of(events.begin(), events.end(),
                           [&](const Event &e) { return e.kill == kill && at >= e.fromUs && at <= e.toUs; });
    };
    for (const auto &thread : sent) {
        for (const Sent &s : thread) {
            ++t.requests;
            const bool ok = s.error == VADUV_OK;
            if (ok)
                ++t.ok;
            else if (s.error == VADUV_ERR_NO_ANSWER || s.error == VADUV_ERR_NO_ANSWER_KEYED)
                ++t.noAnswer;
            else if (s.error == VADUV_ERR_RESTARTED)
                ++t.restarted;
            else {
                ++t.other;
                ++t.otherReasons[s.error];
            }
            if (within(s.calledUs, true)) {
                ++t.downCalled;
                t.downOk += ok;
            }
            if (within(s.calledUs, false)) {
                ++t.pausedCalled;
                t.pausedOk += ok;
            }
            const auto it = handled.find(s.id);
            const std::size_t runs = it == handled.end() ? 0 : it->second.size();
            t.twice += runs > 1;
            t.lost += ok && runs == 0;
            t.failedRun += !ok && runs > 0;
            if (runs == 0)
                continue;
            const std::int64_t last = *std::max_element(it->second.begin(), it->second.end());
            t.late += !ok && last > s.returnedUs + 500'000;
            t.past25 += last > s.calledUs + 2'500'000;
        }
    }
    // Ids printed that no sender sent would be forged or corrupted: none may be.
    for (const auto &[id, times] : handled)
        t.unsent += id < 1 || id >= nextId.load();
    return t;
}

void printTallyHeader()
{
    std::printf("%-22s %-6s %6s %7s %7s %6s %6s %5s %5s %5s %6s %5s %6s %11s %11s %5s\n", "scenario", "mode",
                "reqs", "ok %", "noans", "restrt", "other", "twice", "lost", "f.run", "late", ">2.5s",
                "events", "down: ok/n", "paused:ok/n", "s");
    std::printf("%s\n", std::string(130, '-').c_str());
}

void printTally(const char *scenario, const char *mode, const Tally &t)
{
    char down[32], paused[32], events[32];
    std::snprintf(down, sizeof down, "%ld/%ld", t.downOk, t.downCalled);
    std::snprintf(paused, sizeof paused, "%ld/%ld", t.pausedOk, t.pausedCalled);
    std::snprintf(events, sizeof events, "%ldk %ldp", t.kills, t.pauses);
    std::printf("%-22s %-6s %6ld %7.2f %7ld %6ld %6ld %5ld %5ld %5ld %6ld %5ld %6s %11s %11s %5.0f\n", scenario,
                mode, t.requests, 100.0 * t.rate(), t.noAnswer, t.restarted, t.other, t.twice, t.lost,
                t.failedRun, t.late, t.past25, events, down, paused, t.seconds);
    for (const auto &[code, n] : t.otherReasons)
        std::printf("    other: %ld x %s (%d)\n", n, vaduv_StrError(code), code);
    if (t.unsent)
        std::printf("    the listener printed %ld ids that nobody sent\n", t.unsent);
    std::fflush(stdout);
}

std::string loadAverage()
{
    std::string text = readFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--quick") { // a smoke run: every code path, tiny counts
            opt.seconds = 4;
            opt.rounds = 1;
            opt.threads = 4;
            opt.scenarios = "chaos";
        } else if (a == "--seconds" && more) {
            opt.seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rounds" && more) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && more) {
            opt.threads = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--gap-ms" && more) {
            opt.gapMs = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--loss" && more) {
            opt.faults.loss = std::atof(argv[++i]);
        } else if (a == "--duplicate" && more) {
            opt.faults.duplicate = std::atof(argv[++i]);
        } else if (a == "--delay" && more) {
            opt.faults.delay = std::atof(argv[++i]);
        } else if (a == "--scenarios" && more) {
            opt.scenarios = argv[++i];
        } else if (a == "--modes" && more) {
            opt.modes = argv[++i];
        } else if (a == "--seed" && more) {
            opt.seed = std::uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--cli" && more) {
            opt.cli = argv[++i];
        } else if (a == "--listener-debug") {
            opt.listenerDebug = true;
        } else if (a == "--keep") {
            opt.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--seconds N] [--rounds N] [--threads N] [--gap-ms N] [--loss P]"
                         " [--duplicate P] [--delay P] [--scenarios net,kill,stop,chaos] [--modes plain,sealed]"
                         " [--seed N] [--cli PATH] [--listener-debug] [--keep]\n",
                         argv[0]);
            return 2;
        }
    }
    const auto listed = [](const std::string &list, const char *name) {
        return ("," + list + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    std::vector<Scenario> scenarios;
    for (const auto &[name, s] : {std::pair{"net", Scenario::net}, {"kill", Scenario::kill},
                                  {"stop", Scenario::stop}, {"chaos", Scenario::chaos}})
        if (listed(opt.scenarios, name))
            scenarios.push_back(s);
    std::vector<Mode> modes;
    if (listed(opt.modes, "plain"))
        modes.push_back(Mode::plain);
    if (listed(opt.modes, "sealed"))
        modes.push_back(Mode::sealed);
    if (scenarios.empty() || modes.empty() || opt.cli.empty())
        return 2;

    const auto setup = makeSetup(opt);
    if (!setup) {
        std::fprintf(stderr, "cannot make the keys with %s\n", opt.cli.c_str());
        return 1;
    }
    std::printf("\n13. Chaos: %d sender threads (vaduv_StartRec, a recorder id each, 0-%d ms apart) through a relay "
                "(loss %.0f %%, doubled %.0f %%, held back 1-%d ms %.0f %%, both ways) to `vaduv listen --json`, "
                "killed (down 50-500 ms) or paused (100-1500 ms) every 1-2 s; %d s per cell, %d rounds, "
                "modes alternating; seed %u; load %s\n",
                opt.threads, opt.gapMs, 100 * opt.faults.loss, 100 * opt.faults.duplicate, opt.faults.maxDelayMs,
                100 * opt.faults.delay, opt.seconds, opt.rounds, opt.seed, loadAverage().c_str());
    std::printf("sealed: identities and a deployment key (IKpsk2), the controller's identity in this process, the "
                "station's in the listener\n");
    printTallyHeader();

    std::map<std::pair<Scenario, Mode>, Tally> totals;
    int cell = 0;
    for (int round = 0; round < opt.rounds; ++round) {
        for (const Scenario s : scenarios) {
            // Both modes of a round meet the same schedule of kills and pauses, and the relay
            // draws the same faults (the datagrams differ, so not for the same ones).
            const std::uint32_t seed = opt.seed + std::uint32_t(1000 * (round * 4 + int(s)));
            for (std::size_t k = 0; k < modes.size(); ++k) {
                // The order of the modes turns each round.
                const Mode m = modes[(k + std::size_t(round)) % modes.size()];
                const auto t = runCell(opt, *setup, s, m, ++cell, seed);
                if (!t)
                    return 1;
                printTally(nameOf(s), nameOf(m), *t);
                totals[{s, m}].add(*t);
            }
        }
    }
    configure(*setup, Mode::plain);

    std::printf("\n13. Chaos, all rounds (load at the end %s)\n", loadAverage().c_str());
    printTallyHeader();
    std::map<Mode, Tally> overall;
    for (const Scenario s : scenarios)
        for (const Mode m : modes) {
            printTally(nameOf(s), nameOf(m), totals[{s, m}]);
            overall[m].add(totals[{s, m}]);
        }
    for (const Mode m : modes)
        printTally("whole matrix", nameOf(m), overall[m]);
    bool sealedClean = true;
    if (overall.count(Mode::sealed)) {
        const Tally &sealed = overall[Mode::sealed];
        std::printf("sealed success over the whole matrix: %.2f %% (target >= 92 %%: %s)", 100 * sealed.rate(),
                    sealed.rate() >= 0.92 ? "met" : "NOT met");
        if (overall.count(Mode::plain))
            std::printf("; plain %.2f %%; sealed / plain %.3f", 100 * overall[Mode::plain].rate(),
                        overall[Mode::plain].rate() > 0 ? sealed.rate() / overall[Mode::plain].rate() : 0.0);
        std::printf("\nsealed: handled twice %ld, late %ld (both must be 0)\n", sealed.twice, sealed.late);
        sealedClean = sealed.twice == 0 && sealed.late == 0;
    }
    if (opt.keep)
        std::printf("files kept in %s\n", setup->dir.c_str());
    else
        std::filesystem::remove_all(setup->dir);
    // A sealed request run twice or late breaks a promise; a success rate below target does not.
    return sealedClean ? 0 : 1;
}
