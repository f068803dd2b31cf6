// SPDX-License-Identifier: MIT
// The pair is built with `ip` and `nft` as an administrator would build it, so that what the
// tests exercise is the kernel's own forward; entering a namespace is setns(2) on one thread.
#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace vaduv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vaduv-fwd-";
constexpr char kNetnsDir[] = "/run/netns";
constexpr char kLink[] = "fwd0"; // the veth end's name in each namespace (each has its own)
constexpr int kCapNetAdmin = 12, kCapSysAdmin = 21;

// The full path of an administration tool: PATH first, then the sbin folders a user's PATH
// may lack; "" when it is not installed.
std::string findTool(const std::string &name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty())
            continue;
        const std::string path = dir + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

const std::string &ipTool()
{
    static const std::string path = findTool("ip");
    return path;
}

const std::string &nftTool()
{
    static const std::string path = findTool("nft");
    return path;
}

// `ip ARGS...`: true, or false with the command and what it said in *error.
bool ip(const std::vector<std::string> &args, std::string *error)
{
    std::vector<std::string> argv{ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    if (runProgram(argv, &output) == 0)
        return true;
    std::string command = "ip";
    for (const auto &a : args)
        command += " " + a;
    *error = command + ": " + output;
    return false;
}

// Kills whatever runs in the namespace (only what a test started there can), then removes it.
void removeNamespace(const std::string &name)
{
    std::string output;
    runProgram({ipTool(), "netns", "pids", name}, &output);
    std::istringstream pids(output);
    for (pid_t pid; pids >> pid;)
        if (pid > 1 && pid != ::getpid())
            ::kill(pid, SIGKILL);
    runProgram({ipTool(), "netns", "delete", name}, &output);
}

// The process id in one of our namespace names, or 0 for any other name.
pid_t ownerOf(std::string_view name)
{
    if (!name.starts_with(kPrefix))
        return 0;
    name.remove_prefix(kPrefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return ec == std::errc{} && end != name.data() + name.size() && *end == '-' ? pid : 0;
}

// Removes the pairs that killed processes left behind. A live owner's are never touched, so
// parallel test processes keep theirs.
void removeLeftovers()
{
    std::error_code ec;
    std::vector<std::string> stale;
    for (const auto &entry : fs::directory_iterator(kNetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        const pid_t owner = ownerOf(name);
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    for (const auto &name : stale)
        removeNamespace(name);
}

// The effective capability set of this process, from /proc/self/status.
std::uint64_t effectiveCapabilities()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:"))
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

} // namespace

int runProgram(const std::vector<std::string> &argv, std::string *output,
               std::chrono::milliseconds timeout)
{
    output->clear();
    if (argv.empty())
        return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn, not fork: a test may run threads, and the child execs at once.
    const int spawned = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        *output = "cannot start " + argv[0];
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool late = false;
    for (char buf[4096];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            late = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // its output is closed: it ended (or closed it and goes on; waited for below)
        output->append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(pid, &status, late ? 0 : WNOHANG)) != pid;) {
        if (ended < 0 && errno != EINTR)
            return -1;
        if (!late && std::chrono::steady_clock::now() > until) {
            late = true;
            ::kill(pid, SIGKILL);
        } else if (!late) {
            std::this_thread::sleep_for(1ms);
        }
    }
    if (late)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

InNetns::InNetns(const std::string &name)
{
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    m_entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

InNetns::~InNetns()
{
    // A thread left in a test's namespace would run every later test's traffic there, and that
    // namespace is about to go: ending the process is the one safe outcome.
    if (m_entered && ::setns(m_home, CLONE_NEWNET) != 0) {
        std::perror("setns back to this thread's own network namespace");
        std::abort();
    }
    if (m_home >= 0)
        ::close(m_home);
}

std::string NetnsPortForward::unavailable()
{
    std::string why;
    const std::uint64_t caps = effectiveCapabilities();
    std::string lacking;
    for (const auto &[bit, cap] : {std::pair{kCapNetAdmin, "CAP_NET_ADMIN"},
                                   std::pair{kCapSysAdmin, "CAP_SYS_ADMIN"}})
        if (!(caps & (std::uint64_t(1) << bit)))
            lacking += std::string(lacking.empty() ? "" : " and ") + cap;
    if (!lacking.empty())
        why = "this process lacks " + lacking + " (network namespaces need both: run as root)";
    if (ipTool().empty())
        why += std::string(why.empty() ? "" : "; ") + "`ip` is not installed (Debian: iproute2)";
    if (nftTool().empty())
        why += std::string(why.empty() ? "" : "; ") + "`nft` is not installed (Debian: nftables; "
            "scripts/setup.sh --tests installs it)";
    return why;
}

NetnsPortForward::NetnsPortForward(Private, std::uint16_t forwardedPort, std::uint16_t innerPort)
    : m_forwardedPort(forwardedPort), m_innerPort(innerPort)
{
    static std::atomic<int> counter{0};
    const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "-"
        + std::to_string(counter++);
    m_sender = base + "-a";
    m_host = base + "-b";
    // Private /30 and /32 networks; they exist only inside this pair, so any other pair may
    // use the same ones. The third byte varies with the process to tell pairs apart in a capture.
    const std::string x = std::to_string(::getpid() % 254 + 1);
    m_senderAddress = "10.200." + x + ".1";
    m_hostAddress = "10.200." + x + ".2";
    m_innerAddress = "10.201." + x + ".1";
}

std::unique_ptr<NetnsPortForward> NetnsPortForward::create(std::uint16_t forwardedPort,
                                                           std::uint16_t innerPort,
                                                           std::string *error)
{
    if (const std::string why = unavailable(); !why.empty()) {
        *error = why;
        return nullptr;
    }
    removeLeftovers();
    auto pair = std::make_unique<NetnsPortForward>(Private(), forwardedPort, innerPort);
    if (!pair->build(error))
        return nullptr; // its destructor removes what was built
    return pair;
}

bool NetnsPortForward::build(std::string *error)
{
    m_senderMade = ip({"netns", "add", m_sender}, error);
    if (!m_senderMade)
        return false;
    m_hostMade = ip({"netns", "add", m_host}, error);
    if (!m_hostMade)
        return false;
    const std::string &a = m_sender, &b = m_host;
    const std::string inner = m_innerAddress + " udp dport " + std::to_string(m_innerPort);
    // Two named counters: the flows the forward took, and the datagrams that reached the inner
    // address and port (through the forward or not) just before a socket there gets them.
    const std::string forward = "add table ip vaduv_test; "
        "add counter ip vaduv_test forwarded; add counter ip vaduv_test delivered; "
        "add chain ip vaduv_test prerouting { type nat hook prerouting priority dstnat; policy accept; }; "
        "add rule ip vaduv_test prerouting iifname \"" + std::string(kLink) + "\" ip daddr "
        + m_hostAddress + " udp dport " + std::to_string(m_forwardedPort)
        + " counter name forwarded dnat to " + m_innerAddress + ":" + std::to_string(m_innerPort) + "; "
        "add chain ip vaduv_test input { type filter hook input priority filter; policy accept; }; "
        "add rule ip vaduv_test input ip daddr " + inner + " counter name delivered";
    // Created inside the two namespaces at once: no interface name is ever taken outside them.
    return ip({"link", "add", kLink, "netns", a, "type", "veth", "peer", "name", kLink, "netns", b}, error)
        && ip({"-n", a, "address", "add", m_senderAddress + "/30", "dev", kLink}, error)
        && ip({"-n", b, "address", "add", m_hostAddress + "/30", "dev", kLink}, error)
        && ip({"-n", b, "address", "add", m_innerAddress + "/32", "dev", "lo"}, error)
        && ip({"-n", a, "link", "set", "lo", "up"}, error)
        && ip({"-n", b, "link", "set", "lo", "up"}, error)
        && ip({"-n", a, "link", "set", kLink, "up"}, error)
        && ip({"-n", b, "link", "set", kLink, "up"}, error)
        && ip({"-n", a, "route", "add", m_innerAddress + "/32", "via", m_hostAddress}, error)
        && ip({"netns", "exec", b, nftTool(), forward}, error);
}

int NetnsPortForward::run(Side side, const std::vector<std::string> &argv, std::string *output) const
{
    std::vector<std::string> all{ipTool(), "netns", "exec", name(side)};
    all.insert(all.end(), argv.begin(), argv.end());
    return runProgram(all, output);
}

std::optional<std::uint64_t> NetnsPortForward::counter(const char *name) const
{
    std::string output;
    if (run(Side::Host, {nftTool(), "list", "counter", "ip", "vaduv_test", name}, &output) != 0)
        return std::nullopt;
    // "... counter NAME { packets N bytes M } ..."
    const auto at = output.find("packets ");
    if (at == std::string::npos)
        return std::nullopt;
    const char *digits = output.c_str() + at + std::strlen("packets ");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits, output.c_str() + output.size(), n);
    return ec == std::errc{} && end != digits ? std::optional(n) : std::nullopt;
}

NetnsPortForward::~NetnsPortForward()
{
    if (m_hostMade)
        removeNamespace(m_host);
    if (m_senderMade)
        removeNamespace(m_sender);
}

} // namespace vaduv::test
