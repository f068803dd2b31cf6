// SPDX-License-Identifier: MIT
// Peers through a port forward as Docker's `-p` makes one: `vaduv` senders in one network
// namespace, a `vaduv listen` in another behind an nftables DNAT (tests/support/netns.h). Each
// mode is tried through the forward and directly at the listener's own address, with a station
// and with a controller behind the forward; and the harness itself is checked to leave nothing
// behind.
#include "cli_process.h"
#include "netns.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace vaduv::test;
using Side = NetnsPortForward::Side;

namespace {

// The host's port and where it leads. The namespaces are the test's own: fixed ports are free.
constexpr std::uint16_t kForwardedPort = 6001;
constexpr std::uint16_t kInnerPort = 7001;

enum class Mode { Plain, Key, Identity };
enum class Behind { Station, Controller }; // who listens behind the forward

struct Case {
    const char *name;
    Mode mode;
    Behind behind;
    bool worksThroughForward; // directly, every case works
};

const Case kCases[] = {
    {"Plain_StationBehindForward", Mode::Plain, Behind::Station, true},
    {"Plain_ControllerBehindForward", Mode::Plain, Behind::Controller, true},
    // A pre-shared key binds the address and port its sender used: through a forward the
    // request must keep failing closed.
    {"Key_StationBehindForward", Mode::Key, Behind::Station, false},
    {"Key_ControllerBehindForward", Mode::Key, Behind::Controller, false},
    // With identities the session binds the listener's identity, not the address its sender
    // used: a forward changes nothing.
    {"Identity_StationBehindForward", Mode::Identity, Behind::Station, true},
    {"Identity_ControllerBehindForward", Mode::Identity, Behind::Controller, true},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// What one attempt of the sender gave: the request (start to a station, status to a
// controller) and a ping, sent side by side.
struct Attempt {
    int requestStatus = -1;
    std::string requestOutput;
    int pingStatus = -1;
    std::string pingOutput;
};

class ThroughPortForward : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (const std::string why = NetnsPortForward::unavailable(); !why.empty())
            GTEST_SKIP() << "no network namespaces here: " << why;
        std::string error;
        net = NetnsPortForward::create(kForwardedPort, kInnerPort, &error);
        ASSERT_TRUE(net) << error;
        ASSERT_FALSE(files.path().empty());
        switch (GetParam().mode) {
        case Mode::Plain:
            break;
        case Mode::Key:
            makeKey();
            break;
        case Mode::Identity:
            makeIdentities();
            break;
        }
    }

    void makeKey()
    {
        const std::string key = files.file("link.key");
        std::string output;
        ASSERT_EQ(CliProcess::run({"keygen", key}, &output), 0) << output;
        listenerOptions = senderOptions = {"--key-file", key};
    }

    // The controller's and the station's identities, each peers file listing the other: the
    // listener its sender at the sender's address, the sender its listener at both ways to it.
    void makeIdentities()
    {
        std::string controller, station;
        if (!makeIdentity("ctl.id", controller))
            GTEST_SKIP() << "no identities in this build: " << controller;
        ASSERT_TRUE(makeIdentity("station.id", station)) << station;
        const bool stationListens = GetParam().behind == Behind::Station;
        const std::string listenerLine = stationListens ? "station " + station + " station "
                                                        : "ctl " + controller + " controller ";
        const std::string senderLine = stationListens ? "ctl " + controller + " controller "
                                                      : "station " + station + " station ";
        const std::string listenerPeers = files.write(
            "listener.peers", senderLine + net->senderAddress() + "\n", ScratchDir::Access::Private);
        const std::string senderPeers = files.write(
            "sender.peers",
            listenerLine + net->hostAddress() + ":" + std::to_string(kForwardedPort) + ","
                + net->innerAddress() + ":" + std::to_string(kInnerPort) + "\n",
            ScratchDir::Access::Private);
        ASSERT_FALSE(listenerPeers.empty() || senderPeers.empty());
        const std::string listenerId = files.file(stationListens ? "station.id" : "ctl.id");
        const std::string senderId = files.file(stationListens ? "ctl.id" : "station.id");
        listenerOptions = {"--identity", listenerId, "--peers", listenerPeers};
        senderOptions = {"--identity", senderId, "--peers", senderPeers};
    }

    // `vaduv keygen --identity NAME`: true with the public key in *token, else false with
    // what it said.
    bool makeIdentity(const std::string &name, std::string &token)
    {
        const int status = CliProcess::run({"keygen", "--identity", files.file(name)}, &token);
        token = token.substr(0, token.find('\n'));
        return status == 0;
    }

    // `vaduv listen` in the host namespace on the inner port, once it said it listens.
    std::unique_ptr<CliProcess> startListener()
    {
        const InNetns in = net->enter(Side::Host);
        EXPECT_TRUE(in.entered()) << net->name(Side::Host);
        return in.entered() ? CliProcess::listen(kInnerPort, listenerOptions) : nullptr;
    }

    // From the sender namespace to host:port, the request marked with channel.
    Attempt send(const std::string &host, std::uint16_t port, int channel)
    {
        const bool toStation = GetParam().behind == Behind::Station;
        std::vector<std::string> request{toStation ? "start" : "status", host,
                                         std::to_string(port), "--channel", std::to_string(channel)};
        std::vector<std::string> ping{"ping", host, std::to_string(port)};
        request.insert(request.end(), senderOptions.begin(), senderOptions.end());
        ping.insert(ping.end(), senderOptions.begin(), senderOptions.end());
        Attempt a;
        const InNetns in = net->enter(Side::Sender);
        if (!in.entered()) {
            ADD_FAILURE() << "cannot enter " << net->name(Side::Sender);
            return a;
        }
        CliProcess requester(request), pinger(ping);
        a.requestStatus = requester.finish(&a.requestOutput);
        a.pingStatus = pinger.finish(&a.pingOutput);
        return a;
    }

    // The line `vaduv listen` prints for the request send() makes with channel.
    std::string expectedLine(int channel) const
    {
        const std::string ch = std::to_string(channel);
        return GetParam().behind == Behind::Station
            ? "record recorder=\"001\" channel=" + ch + " extension=\"222\" user=\"velkandor\" "
              "comment=\"Um comentário qualquer\" dialed=\"3344551122\" caller=\"3344559988\" type=0"
            : "status recorder=\"001\" channel=" + ch + " extension=\"222\" status=1";
    }

    std::unique_ptr<NetnsPortForward> net;
    ScratchDir files;
    std::vector<std::string> listenerOptions, senderOptions;
};

void expectWorked(const Attempt &a, const char *route)
{
    EXPECT_EQ(a.requestStatus, 0) << route << ": " << a.requestOutput;
    EXPECT_EQ(a.requestOutput, "ok\n") << route;
    EXPECT_EQ(a.pingStatus, 0) << route << ": " << a.pingOutput;
    EXPECT_EQ(a.pingOutput.rfind("ok seq=1 ", 0), 0u) << route << ": " << a.pingOutput;
}

// Failing closed: no answer, so exit status 1 for the give-up and not for a file or an
// argument (the direct attempt with the same files shows they are good).
void expectFailedClosed(const Attempt &a, const char *route)
{
    EXPECT_EQ(a.requestStatus, 1) << route << ": " << a.requestOutput;
    EXPECT_NE(a.requestOutput.find("no answer"), std::string::npos) << route << ": " << a.requestOutput;
    EXPECT_EQ(a.pingStatus, 1) << route << ": " << a.pingOutput;
    EXPECT_EQ(a.pingOutput.rfind("no answer seq=1", 0), 0u) << route << ": " << a.pingOutput;
}

TEST_P(ThroughPortForward, ReachesTheListenerBehindItOnlyWhereTheModeAllows)
{
    const auto listener = startListener();
    ASSERT_TRUE(listener);

    const Attempt forwarded = send(net->hostAddress(), kForwardedPort, 11);
    // Whatever the outcome, the sender's datagrams went through the forward to the listener's
    // address and port: a refusal is the listener's, not the network's.
    const auto flows = net->forwardedFlows();
    const auto delivered = net->deliveredDatagrams();
    ASSERT_TRUE(flows && delivered);
    EXPECT_GT(*flows, 0u) << "nothing went through the forward";
    EXPECT_GE(*delivered, *flows) << "the forward did not lead to the listener";
    if (GetParam().worksThroughForward) {
        expectWorked(forwarded, "through the forward");
        EXPECT_EQ(listener->readLine(), expectedLine(11));
    } else {
        expectFailedClosed(forwarded, "through the forward");
        // The sender gave up after the listener had every copy: whatever it ran, it printed.
        EXPECT_EQ(listener->readLine(200ms), "") << "the listener ran a request sealed for another address";
    }

    const Attempt direct = send(net->innerAddress(), kInnerPort, 12);
    expectWorked(direct, "directly");
    EXPECT_EQ(listener->readLine(), expectedLine(12));
    EXPECT_EQ(net->forwardedFlows(), flows) << "the direct way went through the forward";
    EXPECT_GT(net->deliveredDatagrams(), delivered);

    listener->signal(SIGTERM);
    EXPECT_EQ(listener->finish(), 0) << "listen must end cleanly on SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Modes, ThroughPortForward, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The harness: what it builds goes when it goes, also when its process was killed outright.
class Harness : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = NetnsPortForward::unavailable(); !why.empty())
            GTEST_SKIP() << "no network namespaces here: " << why;
    }

    static bool exists(const std::string &netns)
    {
        return std::filesystem::exists("/run/netns/" + netns);
    }

    // Whether any process still runs in the network namespace whose nsfs inode is inode.
    static bool anyProcessIn(ino_t inode)
    {
        const std::string wanted = "net:[" + std::to_string(inode) + "]";
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::error_code linkError;
            const auto target = std::filesystem::read_symlink(entry.path() / "ns" / "net", linkError);
            if (!linkError && target.string() == wanted)
                return true;
        }
        return false;
    }

    // The calling thread's network namespace as /proc names it: net:[INODE].
    static std::string threadNamespace()
    {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/thread-self/ns/net", ec).string();
    }

    static ino_t inodeOf(const std::string &netns)
    {
        struct stat st{};
        return ::stat(("/run/netns/" + netns).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(Harness, TeardownKillsWhatStillRunsInsideAndRemovesBothNamespaces)
{
    std::string error;
    auto net = NetnsPortForward::create(kForwardedPort, kInnerPort, &error);
    ASSERT_TRUE(net) << error;
    const std::string sender = net->name(Side::Sender), host = net->name(Side::Host);
    EXPECT_NE(sender, host);
    std::unique_ptr<CliProcess> listener;
    {
        const InNetns in = net->enter(Side::Host);
        ASSERT_TRUE(in.entered());
        listener = CliProcess::listen(kInnerPort);
    }
    ASSERT_TRUE(listener);
    ASSERT_TRUE(exists(sender) && exists(host));

    net.reset(); // with the listener still running inside
    EXPECT_FALSE(exists(sender));
    EXPECT_FALSE(exists(host));
    EXPECT_EQ(listener->finish(nullptr, 2s), 128 + SIGKILL);
}

// Entering is for one thread and one scope: afterwards the thread is back in its own namespace,
// and a namespace that is not there is refused without moving it.
TEST_F(Harness, AThreadIsBackInItsOwnNamespaceAfterEntering)
{
    std::string error;
    const auto net = NetnsPortForward::create(kForwardedPort, kInnerPort, &error);
    ASSERT_TRUE(net) << error;
    const auto own = threadNamespace();
    ASSERT_FALSE(own.empty());
    for (const Side side : {Side::Sender, Side::Host}) {
        const InNetns in = net->enter(side);
        ASSERT_TRUE(in.entered());
        EXPECT_NE(threadNamespace(), own);
        EXPECT_EQ(threadNamespace(), "net:[" + std::to_string(inodeOf(net->name(side))) + "]");
    }
    EXPECT_EQ(threadNamespace(), own);
    {
        const InNetns in("vaduv-fwd-no-such-namespace");
        EXPECT_FALSE(in.entered());
        EXPECT_EQ(threadNamespace(), own);
    }
    EXPECT_EQ(threadNamespace(), own);
}

// A process killed between steps cannot tear down: the next pair built on the machine removes
// what it left, the `vaduv` it started inside included.
TEST_F(Harness, LeftoversOfAKilledProcessGoWithTheNextPair)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Forked before this process starts any thread: the child runs only what is below.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::string error;
        auto net = NetnsPortForward::create(kForwardedPort, kInnerPort, &error);
        std::unique_ptr<CliProcess> listener;
        if (net) {
            const InNetns in = net->enter(Side::Host);
            listener = in.entered() ? CliProcess::listen(kInnerPort) : nullptr;
        }
        const std::string said = net && listener
            ? net->name(Side::Sender) + " " + net->name(Side::Host) + "\n"
            : "failed: " + error + "\n";
        if (::write(fds[1], said.data(), said.size()) < 0)
            ::_exit(1);
        ::pause(); // until killed, holding everything
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    pollfd p{fds[0], POLLIN, 0};
    while (said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        said.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto blank = said.find(' ');
    ASSERT_TRUE(blank != std::string::npos && said.back() == '\n') << said;
    const std::string sender = said.substr(0, blank);
    const std::string host = said.substr(blank + 1, said.size() - blank - 2);
    const ino_t hostInode = inodeOf(host);
    ASSERT_TRUE(exists(sender) && hostInode != 0) << "the killed process left nothing to remove";
    ASSERT_TRUE(anyProcessIn(hostInode)) << "its listener did not outlive it";

    std::string error;
    const auto next = NetnsPortForward::create(kForwardedPort, kInnerPort, &error);
    ASSERT_TRUE(next) << error;
    EXPECT_FALSE(exists(sender));
    EXPECT_FALSE(exists(host));
    EXPECT_FALSE(anyProcessIn(hostInode)) << "the killed process's listener still runs";
    EXPECT_TRUE(exists(next->name(Side::Sender)) && exists(next->name(Side::Host)))
        << "a live process's pair was taken for a leftover";
}

// Without the capabilities, every case is skipped and says why; nothing is built.
TEST_F(Harness, SkipsWithTheReasonWhenTheProcessLacksTheCapabilities)
{
    std::string output;
    if (runProgram({"setpriv", "--version"}, &output) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is needed to drop capabilities: " << output;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(self.empty());
    const int status = runProgram({"setpriv", "--bounding-set", "-net_admin,-sys_admin", "--", self,
                                   "--gtest_filter=Modes/ThroughPortForward.*"},
                                  &output, 30s);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  SKIPPED ] " + std::to_string(std::size(kCases)) + " tests"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("this process lacks CAP_NET_ADMIN and CAP_SYS_ADMIN"), std::string::npos)
        << output;
}

} // namespace
