// SPDX-License-Identifier: MIT
// What one `vaduv batch` saves a telephony hook that would run `vaduv start` once per call:
// 200 stations (the fleet bench's listener processes, `vaduv_bench_fleet --child vaduv`) x 10
// starts = 2,000 starts, sent by
//   a shell loop   2,000 `vaduv start` processes one after another (the anchor)
//   vaduv batch    one process, the same 2,000 requests as JSON lines (default --parallel,
//                  and --parallel 1 for the cost of the process starts alone)
// plain and with a pre-shared key (`vaduv keygen`; the stations get VADUV_KEY_FILE). Every
// station counts the recorder ids it was handed, so a start acknowledged but never handled
// (lost) or handled twice shows.
// Usage: vaduv_bench_batch [--quick] [--stations N] [--per-station N] [--rounds N]
#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;

struct Options {
    int stations = 200;
    int perStation = 10;
    int rounds = 1;
};

std::vector<std::string> environment(const std::string &keyFile)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "VADUV_KEY_FILE=", 15) != 0)
            env.emplace_back(*e);
    if (!keyFile.empty())
        env.push_back("VADUV_KEY_FILE=" + keyFile);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs a program to its end with stdin and stdout from and to files: its exit status.
int runToEnd(std::vector<std::string> args, std::vector<std::string> env, const std::string &in,
             const std::string &out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    auto argv = pointers(args);
    auto envp = pointers(env);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One listener process of the fleet bench: "ready PORT" once it listens; closing its input
// ends it, and it prints "ID COUNT" for every recorder id it was handed.
class Station {
public:
    Station(const std::string &program, std::vector<std::string> env)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {program, "--child", "vaduv"};
        auto argv = pointers(args);
        auto envp = pointers(env);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Station()
    {
        end();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Its port, 0 when it did not say within 20 s.
    std::uint16_t ready()
    {
        std::string line;
        const auto until = Clock::now() + std::chrono::seconds(20);
        char c = 0;
        while (Clock::now() < until && line.find('\n') == std::string::npos) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && ::read(m_out, &c, 1) == 1)
                line += c;
        }
        unsigned port = 0;
        return std::sscanf(line.c_str(), "ready %u", &port) == 1 ? std::uint16_t(port) : 0;
    }
    void end()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // After end(): what it handled, added to counts by recorder id.
    void addCounts(std::vector<int> &counts)
    {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(m_out, buf, sizeof buf)) > 0;)
            text.append(buf, std::size_t(n));
        std::istringstream lines(text);
        long id = 0;
        int n = 0;
        while (lines >> id >> n)
            if (id >= 0 && std::size_t(id) < counts.size())
                counts[std::size_t(id)] += n;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

struct Variant {
    std::string name;
    bool loop;            // a shell loop of `vaduv start`, else one `vaduv batch`
    const char *parallel; // for the batch
    std::vector<double> seconds;
    long failed = 0;
};

// The requests of one round: start i goes to station i % stations with recorder id base + i.
void writeInputs(const Options &opt, const std::vector<std::uint16_t> &ports, long base,
                 const std::string &loopFile, const std::string &batchFile)
{
    std::ofstream loop(loopFile), batch(batchFile);
    const int total = opt.stations * opt.perStation;
    for (int i = 0; i < total; ++i) {
        const long id = base + i;
        const unsigned port = ports[std::size_t(i) % ports.size()];
        loop << port << ' ' << id << '\n';
        batch << "{\"id\":" << id << ",\"cmd\":\"start\",\"host\":\"127.0.0.1\",\"port\":" << port
              << ",\"recorder\":\"" << id << "\"}\n";
    }
}

// The ids the sender reported as acknowledged, from its output.
void readAccepted(const std::string &file, bool loop, std::vector<char> &accepted)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        long id = -1;
        char word[8] = "";
        const bool parsed = loop ? std::sscanf(line.c_str(), "%ld %7s", &id, word) == 2
                                 : std::sscanf(line.c_str(), "{\"id\":%ld,\"line\":%*d,\"ok\":%4s", &id, word) == 2;
        if (parsed && id >= 0 && std::size_t(id) < accepted.size())
            accepted[std::size_t(id)] = std::strcmp(word, "ok") == 0 || std::strcmp(word, "true") == 0;
    }
}

// A shell loop as a hook would be written, one `vaduv start` per line "PORT ID".
constexpr const char *kLoop =
    "while read -r port id; do"
    "  if \"$1\" start 127.0.0.1 \"$port\" --recorder \"$id\" $2 >/dev/null 2>&1;"
    "  then echo \"$id ok\"; else echo \"$id failed\"; fi; "
    "done";

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") { // a smoke run: every code path, tiny counts
            opt.stations = 4;
            opt.perStation = 5;
        } else if (a == "--stations" && i + 1 < argc) {
            opt.stations = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--per-station" && i + 1 < argc) {
            opt.perStation = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--stations N] [--per-station N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    const std::string vaduv = VADUV_CLI_PATH;
    const std::string fleet = VADUV_FLEET_PATH;
    char dirTemplate[] = "/tmp/vaduv-batch-bench-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return 1;
    const std::string dir = dirTemplate;
    const std::string keyFile = dir + "/link.key";
    const bool canSeal = VADUV_BENCH_SEALED
        && runToEnd({vaduv, "keygen", keyFile}, environment(""), "/dev/null", "/dev/null") == 0;
    const int total = opt.stations * opt.perStation;

    std::printf("\n9. Batch: %d stations (listener processes) x %d starts = %d starts per round, %d round(s), loopback\n",
                opt.stations, opt.perStation, total, opt.rounds);
    bool clean = true;
    for (const bool keyed : {false, true}) {
        if (keyed && !canSeal) {
            std::printf("with a key: not measured (built without libsodium)\n");
            continue;
        }
        const auto env = environment(keyed ? keyFile : "");
        std::vector<std::unique_ptr<Station>> stations;
        for (int i = 0; i < opt.stations; ++i)
            stations.push_back(std::make_unique<Station>(fleet, env));
        std::vector<std::uint16_t> ports;
        for (auto &s : stations)
            if (const std::uint16_t p = s->ready())
                ports.push_back(p);
        if (ports.size() != stations.size()) {
            std::fprintf(stderr, "not every station started\n");
            return 1;
        }
        const std::string key = keyed ? "--key-file " + keyFile : "";
        std::vector<Variant> variants = {
            {"shell loop: " + std::to_string(total) + " `vaduv start` (anchor)", true, nullptr, {}, 0},
            {"one `vaduv batch` (--parallel 64)", false, "64", {}, 0},
            {"one `vaduv batch --parallel 1`", false, "1", {}, 0},
        };
        const long ids = long(total) * opt.rounds * long(variants.size());
        std::vector<char> accepted(std::size_t(ids), 0);
        long base = 0;
        for (int round = 0; round < opt.rounds; ++round) {
            for (Variant &v : variants) {
                const std::string loopFile = dir + "/loop.txt", batchFile = dir + "/batch.jsonl",
                                  outFile = dir + "/out.txt";
                writeInputs(opt, ports, base, loopFile, batchFile);
                const auto t0 = Clock::now();
                if (v.loop) {
                    runToEnd({"/bin/sh", "-c", kLoop, "sh", vaduv, key}, environment(""), loopFile, outFile);
                } else {
                    std::vector<std::string> args = {vaduv, "batch", "--parallel", v.parallel};
                    if (keyed)
                        args.insert(args.end(), {"--key-file", keyFile});
                    runToEnd(args, environment(""), batchFile, outFile);
                }
                v.seconds.push_back(bench::microsSince(t0) / 1e3);
                std::vector<char> got(std::size_t(ids), 0);
                readAccepted(outFile, v.loop, got);
                for (long i = base; i < base + total; ++i) {
                    accepted[std::size_t(i)] = got[std::size_t(i)];
                    v.failed += !got[std::size_t(i)];
                }
                base += total;
            }
        }
        std::vector<int> handled(std::size_t(ids), 0);
        for (auto &s : stations)
            s->end();
        for (auto &s : stations)
            s->addCounts(handled);
        stations.clear();

        bench::printHeader(keyed ? "9b. Batch with a key: wall time for all starts of a round (median of rounds), speed-up over the loop"
                                 : "9. Batch: wall time for all starts of a round (median of rounds), speed-up over the loop");
        const double anchor = bench::summarize(variants[0].seconds).median;
        for (std::size_t n = 0; n < variants.size(); ++n) {
            const Variant &v = variants[n];
            long lost = 0, twice = 0;
            const long first = long(n) * total;
            for (int round = 0; round < opt.rounds; ++round) {
                const long from = long(round) * total * long(variants.size()) + first;
                for (long i = from; i < from + total; ++i) {
                    lost += accepted[std::size_t(i)] && handled[std::size_t(i)] == 0;
                    twice += handled[std::size_t(i)] > 1;
                }
            }
            clean = clean && lost == 0 && twice == 0 && v.failed == 0;
            const bench::Stats s = bench::summarize(v.seconds);
            const std::string extra = std::to_string(long(total * 1e3 / s.median)) + " req/s, failed "
                + std::to_string(v.failed) + ", lost " + std::to_string(lost) + ", twice "
                + std::to_string(twice);
            bench::printRow({v.name, "ms", s, extra,
                             n > 0 ? std::optional(anchor / s.median) : std::nullopt,
                             // Sealed, each station's first request waits for a handshake.
                             n == 1 ? std::optional(keyed ? 30.0 : 10.0) : std::nullopt, false});
        }
    }
    std::filesystem::remove_all(dir);
    return clean ? 0 : 1;
}
