// SPDX-License-Identifier: MIT
// Two network namespaces joined by a veth pair, with a UDP port forward in one of them as
// Docker's `-p` makes it (Linux only):
//
//   sender (A)  senderAddress() ---- hostAddress():forwardedPort()  host (B)
//                                        | nft prerouting dnat
//                                        v
//                                    innerAddress():innerPort()  (on B's loopback)
//
// A peer in the host namespace listens on innerPort(); a sender in the sender namespace reaches
// it through the forward at hostAddress():forwardedPort(), or directly at innerAddress() (A
// routes it through B), so both ways to one listener can be compared. Answers come back through
// the forward's connection tracking, from the address and port the sender used.
//
// The namespaces are named vaduv-fwd-PID-N-a and -b (PID this process's id, N counting its
// pairs), so parallel test processes never share one; their addresses exist only inside the
// two namespaces. The destructor kills whatever still runs inside them and removes both, which
// takes the veth pair and the nft table with them. A process killed outright (SIGKILL, a ctest
// timeout) cannot do that: its namespaces, and any `vaduv` it started in them, stay until the
// next pair is built on this machine, which first removes every pair whose process is gone.
#ifndef TESTS_SUPPORT_NETNS_H
#define TESTS_SUPPORT_NETNS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vaduv::test {

// Runs argv (argv[0] a path, or a name looked up in PATH) to its end with no input, its output
// and errors together in *output: the exit status, 128 + the signal that ended it, or -1 when
// it did not start or did not end within timeout (it is then killed).
int runProgram(const std::vector<std::string> &argv, std::string *output,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The calling thread inside a network namespace until destroyed: the processes it starts (a
// CliProcess) and the sockets it opens meanwhile live there, and stay there afterwards.
class InNetns {
public:
    explicit InNetns(const std::string &name);
    ~InNetns(); // back in the thread's own namespace (or the process ends: see netns.cpp)
    InNetns(const InNetns &) = delete;
    InNetns &operator=(const InNetns &) = delete;

    // False when the namespace could not be entered; the thread is then where it was.
    bool entered() const { return m_entered; }

private:
    int m_home = -1; // the thread's own namespace
    bool m_entered = false;
};

class NetnsPortForward {
    struct Private { // only create() builds one
        explicit Private() = default;
    };

public:
    enum class Side { Sender, Host };

    // Why this process cannot build a pair (it lacks CAP_NET_ADMIN or CAP_SYS_ADMIN, or `ip`
    // or `nft` is not installed), or "" when it can.
    static std::string unavailable();

    // Both namespaces, the link and the forward of forwardedPort to innerPort; null with the
    // failing step and its output in *error when one failed (what was built is removed).
    static std::unique_ptr<NetnsPortForward> create(std::uint16_t forwardedPort,
                                                    std::uint16_t innerPort, std::string *error);
    NetnsPortForward(Private, std::uint16_t forwardedPort, std::uint16_t innerPort);
    ~NetnsPortForward();
    NetnsPortForward(const NetnsPortForward &) = delete;
    NetnsPortForward &operator=(const NetnsPortForward &) = delete;

    const std::string &name(Side side) const { return side == Side::Sender ? m_sender : m_host; }
    // This thread inside one side's namespace, for as long as the result lives.
    InNetns enter(Side side) const { return InNetns(name(side)); }
    // `ip netns exec NAME ARGV...` run to its end, as runProgram() says.
    int run(Side side, const std::vector<std::string> &argv, std::string *output) const;

    const std::string &senderAddress() const { return m_senderAddress; }
    const std::string &hostAddress() const { return m_hostAddress; }
    const std::string &innerAddress() const { return m_innerAddress; }
    std::uint16_t forwardedPort() const { return m_forwardedPort; }
    std::uint16_t innerPort() const { return m_innerPort; }

    // How many flows (a sender's address and port) the forward has sent on to the inner
    // address so far; nullopt when nft could not tell. A NAT rule sees only the first
    // datagram of each; connection tracking carries the rest and the answers.
    std::optional<std::uint64_t> forwardedFlows() const { return counter("forwarded"); }
    // How many datagrams reached innerAddress():innerPort() so far, through the forward or
    // directly: what a socket bound there was handed, whatever it made of them.
    std::optional<std::uint64_t> deliveredDatagrams() const { return counter("delivered"); }

private:
    // The packets an nft counter of the pair's table counted.
    std::optional<std::uint64_t> counter(const char *name) const;
    // Runs the steps that build the pair; false with *error at the first that failed.
    bool build(std::string *error);

    std::string m_sender, m_host;
    std::string m_senderAddress, m_hostAddress, m_innerAddress;
    std::uint16_t m_forwardedPort, m_innerPort;
    bool m_senderMade = false, m_hostMade = false; // what the destructor removes
};

} // namespace vaduv::test

#endif
