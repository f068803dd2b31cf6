// SPDX-License-Identifier: MIT
// 11: large peers files. A `vaduv ping` process with a peers file of 1,000 / 10,000 / 100,000
// lines against one with a 1-line file (the runs alternating); a `vaduv listen` station of a
// controller that lists 100,000 stations: its start-up and RSS, and the longest round trip
// while a one-line change to its file is applied, against a plain round trip of the same run.
#include "common.h"

#include <vaduv/defines.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace bench;

std::string g_cli = VADUV_CLI_PATH;
std::string g_dir;

std::string path(const std::string &name) { return g_dir + "/" + name; }

// Written aside and renamed into place, so a listener that watches the file never reads it
// half-written.
void replacePrivate(const std::string &name, const std::string &text)
{
    const std::string tmp = path(name + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
    }
    ::chmod(tmp.c_str(), 0600);
    std::filesystem::rename(tmp, path(name));
}

std::string firstLine(const std::string &file)
{
    std::ifstream in(file);
    std::string l;
    std::getline(in, l);
    return l;
}

// A process of the command-line peer, its standard error read through a pipe.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &args)
    {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all{g_cli};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, g_cli.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        m_err = err[0];
    }
    ~Peer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_err >= 0)
            ::close(m_err);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Waits for it to end: its exit status, -1 when it did not end within 30 s.
    int finish()
    {
        for (int i = 0; i < 30000; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }
    // Waits until its standard error holds text; false after timeout.
    bool waitFor(const std::string &text, std::chrono::seconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (m_said.find(text) == std::string::npos && Clock::now() < until) {
            pollfd p{m_err, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(m_err, buf, sizeof buf);
                if (n <= 0)
                    return false;
                m_said.append(buf, std::size_t(n));
            }
        }
        return m_said.find(text) != std::string::npos;
    }
    // Resident memory now, in KiB.
    long rssKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string l; std::getline(in, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::atol(l.c_str() + 6);
        return 0;
    }

private:
    pid_t m_pid = -1;
    int m_err = -1;
    std::string m_said;
};

std::string randomHex(std::mt19937_64 &rng)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char b[17];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(rng()));
        s += b;
    }
    return s;
}

// A controller's peers file: the real station first, then lines - 1 made-up stations.
std::string controllerPeers(std::size_t lines, const std::string &station, std::uint16_t port)
{
    std::mt19937_64 rng(lines);
    std::string text = "st " + station + " station 127.0.0.1:" + std::to_string(port) + "\n";
    for (std::size_t i = 1; i < lines; ++i)
        text += "s" + std::to_string(i) + " " + randomHex(rng) + " station 10." + std::to_string((i >> 16) & 255)
            + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":6001 "
            + std::to_string(10000 + i) + "\n";
    return text;
}

double pingProcess(const std::string &peers, std::uint16_t port)
{
    const auto t0 = Clock::now();
    Peer p({"ping", "127.0.0.1", std::to_string(port), "--count", "1", "--identity", path("ctl.id"),
            "--peers", peers});
    const int status = p.finish();
    const double us = microsSince(t0);
    return status == 0 ? us : -1;
}

void senderRows(int runs)
{
    // A station that hears the controller; the controller's file grows.
    const std::uint16_t port = freePort();
    Peer station({"listen", std::to_string(port), "--identity", path("st.id"), "--peers", path("st.peers")});
    if (!station.waitFor("listening", std::chrono::seconds(20))) {
        std::printf("the station did not start\n");
        return;
    }
    const std::string stationKey = firstLine(path("st.id.pub"));
    const std::size_t sizes[] = {1, 1000, 10000, 100000};
    for (const std::size_t n : sizes)
        replacePrivate("ctl" + std::to_string(n) + ".peers", controllerPeers(n, stationKey, port));
    std::vector<std::vector<double>> samples(std::size(sizes));
    for (int r = 0; r < runs; ++r)
        for (std::size_t i = 0; i < std::size(sizes); ++i) // alternating within each run
            samples[i].push_back(pingProcess(path("ctl" + std::to_string(sizes[i]) + ".peers"), port) / 1000.0);
    const Stats anchor = summarize(samples[0]);
    printRow(Row("11 `vaduv ping` process, 1-line peers file (anchor)", "ms", anchor));
    for (std::size_t i = 1; i < std::size(sizes); ++i) {
        const Stats s = summarize(samples[i]);
        const bool failed = std::count(samples[i].begin(), samples[i].end(), -1 / 1000.0) > 0;
        printRow(Row("11 `vaduv ping` process, " + std::to_string(sizes[i]) + "-line peers file", "ms", s,
                     failed ? "some runs failed" : "", s.median / anchor.median,
                     sizes[i] == 100000 ? std::optional<double>(3.0) : std::nullopt));
    }
}

void listenerRows(int seconds)
{
    // The controller listens with 100,000 stations listed; one real station reports to it.
    const std::uint16_t port = freePort();
    const std::string stationKey = firstLine(path("st.id.pub"));
    std::string text = controllerPeers(100000, stationKey, 1);
    text.replace(0, text.find('\n'), "st " + stationKey + " station 127.0.0.1");
    replacePrivate("big.peers", text);

    // Ready: from the process's start to the first request of a station answered (its
    // handshake included): the listener finds the station by its key in the file's index.
    if (vaduv_SetIdentity(path("st.id").c_str(), path("st.peers").c_str()) != 0) {
        std::printf("identity: %s\n", vaduv_LastErrorDetail());
        return;
    }
    const auto t0 = Clock::now();
    Peer controller({"listen", std::to_string(port), "--identity", path("ctl.id"), "--peers", path("big.peers")});
    if (!controller.waitFor("listening", std::chrono::seconds(120))) {
        std::printf("the controller did not start\n");
        return;
    }
    const double listeningMs = microsSince(t0) / 1000.0;
    const bool answered = vaduv_SendStatus("127.0.0.1", port, "001", 1, "", 1) == 0;
    const double readyMs = microsSince(t0) / 1000.0;
    vaduv_SetIdentity(nullptr, nullptr);
    printRow(Row("11 `vaduv listen` with 100,000 peers: start-up to listening", "ms",
                 Stats{1, listeningMs, listeningMs, listeningMs},
                 "RSS " + std::to_string(controller.rssKiB() / 1024) + " MiB (for reference)"));
    printRow(Row("11 the same: start-up to a station's first request answered (ratio to 0.5 s)", "ms",
                 Stats{1, readyMs, readyMs, readyMs}, answered ? "" : "the request failed", readyMs / 500.0, 1.0));

    // The anchor: plain round trips to a plain listener of this run.
    const std::uint16_t plainPort = freePort();
    std::vector<double> plain;
    {
        Peer plainListener({"listen", std::to_string(plainPort)});
        plainListener.waitFor("listening", std::chrono::seconds(20));
        for (int i = 0; i < 2000; ++i) {
            const auto t = Clock::now();
            if (vaduv_Ping("127.0.0.1", plainPort) >= 0)
                plain.push_back(microsSince(t));
        }
    }
    const Stats anchor = summarize(plain);
    printRow(Row("11 plain `vaduv_Ping` round trip (anchor)", "us", anchor));

    // Status reports from the station's identity while one line of the file changes.
    if (vaduv_SetIdentity(path("st.id").c_str(), path("st.peers").c_str()) != 0) {
        std::printf("identity: %s\n", vaduv_LastErrorDetail());
        return;
    }
    // Two windows of the same length: one without a change (how long the machine itself
    // stalls a round trip), then one that starts with the change written.
    std::string changed = text;
    changed.replace(changed.find("\ns1 ") + 1, 2, "z1");
    const auto window = std::chrono::milliseconds(seconds * 1000 / 2);
    auto reports = [&](int &lost) {
        std::vector<double> us;
        for (const auto start = Clock::now(); Clock::now() - start < window;) {
            const auto t = Clock::now();
            if (vaduv_SendStatus("127.0.0.1", port, "001", 1, "", 1) == 0)
                us.push_back(microsSince(t));
            else
                ++lost;
        }
        return us;
    };
    int lostBefore = 0, lostDuring = 0;
    const auto quiet = reports(lostBefore);
    replacePrivate("big.peers", changed);
    const auto during = reports(lostDuring);
    vaduv_SetIdentity(nullptr, nullptr);
    auto longest = [](const std::vector<double> &v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    printRow(Row("11 sealed status reports, no change: longest", "us", summarize(quiet),
                 "longest " + std::to_string(long(longest(quiet))) + " us; lost " + std::to_string(lostBefore),
                 longest(quiet) / anchor.median));
    printRow(Row("11 the same while a one-line change is applied: longest", "us", summarize(during),
                 "longest " + std::to_string(long(longest(during))) + " us; lost " + std::to_string(lostDuring),
                 longest(during) / anchor.median, 10.0));
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    char tmpl[] = "/tmp/vaduv-bench-peers-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    for (const char *name : {"ctl", "st"})
        Peer({"keygen", "--identity", path(std::string(name) + ".id")}).finish();
    replacePrivate("st.peers", "ctl " + firstLine(path("ctl.id.pub")) + " controller any\n");
    printHeader("11 large peers files");
    senderRows(quick ? 1 : 7);
    if (!quick)
        listenerRows(6);
    std::filesystem::remove_all(g_dir);
    return 0;
}
