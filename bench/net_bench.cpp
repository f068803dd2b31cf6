// SPDX-License-Identifier: MIT
// Network figures of the library beside their anchors, all on loopback in one process:
//   1. ping round trip            vs a raw blocking UDP ping-pong (reused and fresh socket)
//   2. acknowledged requests      vs the same raw loop with a request-sized datagram
//   3. the same with ENet         (reliable packet and reliable reply, 1 ms service loop)
//   4. 64 threads at once         vs 64 threads of the raw ping-pong
//   7. 1, 2 and 4 with a pre-shared key: every datagram sealed (5 and 6 are other binaries);
//      7a the sealed calls against the plain ones, alternating in one process; 7c the
//      crypto of one sealed round trip alone
// Usage: vaduv_bench [--quick] [--samples DIR] [--load-only] [--sealed-only] [--one-core] [--load-threads N]
#include "common.h"

#include "defines.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/platform.h"
#include "vaduv/sealed/session.h"

#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bench::Clock;
using bench::Row;

// Defaults give the full run, and main() overwrites fields from the command line. A sample count
// of 0 switches off the figures measured by one sender in sequence. The load figures depend on the
// three load fields instead: 64 threads times 200 operations make 12800 operations per round,
// repeated for 7 rounds.
struct Options {
    int samples = 20000;  // round trips per figure, after the warm-up
    int warmup = 2000;
    int rounds = 10;      // the variants alternate in rounds, so drift hits them alike
    int loadThreads = 64;
    int loadEach = 200;
    int loadRounds = 7;   // throughput is the median round's: one stalled round says little
    std::string sampleDir;
    bool sealedOnly = false;
    bool oneCore = false;
};

// The sample call the server window sends; its datagram size sizes the raw anchor's.
constexpr const char *kRecorder = "001";
constexpr const char *kExtension = "222";
constexpr const char *kUser = "velkandor";
constexpr const char *kComment = "Um comentario qualquer";
constexpr const char *kDialed = "3344551122";
constexpr const char *kCaller = "3344559988";

// Encodes the same call that the StartRec lambdas send, with the same constants, and keeps just
// the length; the bytes in the stack buffer are dropped. The raw anchors send datagrams of this
// length, so both sides of a ratio move an equal payload. Changing a constant above changes the
// two together, but an argument changed in a lambda must be changed here too.
std::size_t requestSize()
{
    vaduv::proto::Message m;
    m.header.type = vaduv::proto::Type::Start;
    m.call = {1, 0, kRecorder, kExtension, kUser, kComment, kDialed, kCaller};
    std::array<std::uint8_t, vaduv::proto::kMaxDatagram> out;
    return vaduv::proto::encode(m, out);
}

// Requests that reached the handler, counted by recorder id "<n>" (load test ids are
// numbers); other ids are counted together.
constexpr int kMaxIds = 64 * 1024;
// Written by countingHandler while callers run, read and cleared by load(). The ids there run from
// 0 to threads * each - 1, which is 12799 with the defaults and so fits below 65536.
std::array<std::atomic<int>, kMaxIds> g_seen{};
// Runs on for the whole process and is not cleared between figures. A figure that wants its own
// count notes the value before it starts and subtracts it afterwards.
std::atomic<long> g_handled{0};

// The listener acknowledges before it calls the handler, so a sender may return a moment
// before its request is counted: wait until the count reaches want or stops moving.
long settledCount(const std::atomic<long> &counter, long want)
{
    // A count cannot be negative, so -1 keeps the first pass from mistaking its first reading for
    // a settled one. With want 100 and readings of 97, 97, the second pass, 10 ms later, returns
    // 97. If the count keeps moving below want, the loop gives up after 200 sleeps of 10 ms, about
    // 2 s.
    long last = -1;
    for (int i = 0; i < 200; ++i) {
        const long now = counter.load();
        if (now >= want || now == last)
            return now;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return counter.load();
}

// Counts a delivered request twice over: in the running total, and by id where the recorder id is
// a plain number in range. Both counters are atomic because the benchmark threads read them while
// requests may still be arriving. Relaxed order is enough, since the counts guard no other data.
extern "C" void VADUV_CALL countingHandler(const char *, const char *recorderId, int16_t,
    const char *, const char *, const char *, const char *, const char *, int16_t)
{
    g_handled.fetch_add(1, std::memory_order_relaxed);
    char *end = nullptr;
    const long id = std::strtol(recorderId, &end, 10);
    // The first test refuses a string with no digits, the second one with trailing text such as
    // "12a", and the range test protects the array index. The fixed recorder "001" does parse, as
    // 1, and lands in g_seen[1]; load() clears the array before its own counting, so that does not
    // disturb it.
    if (end != recorderId && *end == '\0' && id >= 0 && id < kMaxIds)
        g_seen[std::size_t(id)].fetch_add(1, std::memory_order_relaxed);
}

// Runs each variant for opt.samples round trips in alternating rounds, after a warm-up.
std::vector<std::vector<double>> alternate(const Options &opt,
                                           const std::vector<std::function<bool()>> &variants,
                                           std::vector<long> &failures)
{
    // The outer vector keeps the order of the variants, and callers pick results by that index. A
    // failed call leaves no latency behind, only a count, so a timeout of 2 s does not distort the
    // medians.
    std::vector<std::vector<double>> samples(variants.size());
    // Resets the caller's vector, so one vector can serve several figures in turn; texts that use
    // its counts must be built before the next call.
    failures.assign(variants.size(), 0);
    for (std::size_t v = 0; v < variants.size(); ++v)
        for (int i = 0; i < opt.warmup; ++i)
            variants[v]();
    // 20000 samples in 10 rounds make 2000 calls per variant and round. The division drops a
    // remainder, and fewer samples than rounds still give one call per round.
    const int perRound = std::max(1, opt.samples / opt.rounds);
    for (int r = 0; r < opt.rounds; ++r) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            for (int i = 0; i < perRound; ++i) {
                const auto t0 = Clock::now();
                const bool ok = variants[v]();
                // The clock is read before the result is examined, so storing the sample is not
                // part of the measured time.
                const double us = bench::microsSince(t0);
                if (ok)
                    samples[v].push_back(us);
                else
                    ++failures[v];
            }
        }
    }
    return samples;
}

// Empty text for zero keeps the note column clear when nothing failed.
std::string failuresText(long n)
{
    return n ? "failed " + std::to_string(n) : std::string();
}

// The raw ping-pong again, each time with one trait of the library's sockets, to show
// which of them costs what: the caller waiting in poll() before reading, the receiver
// waiting in poll() on its socket and a wake-up eventfd and answering with recvmsg/sendmsg
// carrying IP_PKTINFO, and dual-stack IPv6 sockets with v4-mapped addresses.
class ListenerLikeEcho {
public:
    // Binds to port 0, so the kernel picks a free port, and reads the number back for port(). The
    // thread starts last because run() uses the socket and the eventfd at once. With pktinfo false
    // the option is set to 0 explicitly, and the echo then answers without control data.
    ListenerLikeEcho(bool dualStack, bool pktinfo)
    {
        m_fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = pktinfo ? 1 : 0, off = 0;
        // IPV6_V6ONLY has to be cleared before bind(), otherwise the socket could be limited to
        // IPv6 and the v4-mapped datagrams of polledRoundTrip() would not arrive.
        if (dualStack) {
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
            m_port = ntohs(a.sin6_port);
        } else {
            ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            m_port = bench::localPort(m_fd);
        }
        // Gives the destructor something to signal: poll() in run() waits without a timeout, so
        // the stop flag alone would go unnoticed until the next datagram.
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~ListenerLikeEcho()
    {
        // The flag is set before the eventfd is written, so the thread finds it true when poll()
        // returns. Joining comes before the closes, because until then the thread may still be
        // using both descriptors.
        m_stop.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_fd);
        ::close(m_wake);
    }
    std::uint16_t port() const { return m_port; }

private:
    void run()
    {
        // One buffer set serves the whole life of the thread. The control buffer is aligned for
        // cmsghdr because the CMSG macros read headers directly from it. The reply is 16 bytes, as
        // long as the answer of the plain echo it is compared with.
        std::array<unsigned char, 2048> buf;
        alignas(cmsghdr) std::array<unsigned char, 256> control;
        std::array<unsigned char, 16> reply{};
        while (!m_stop.load()) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            // A wake-up through the eventfd alone, or an interrupted poll(), goes back to the loop
            // condition, where a set stop flag ends the thread. The eventfd is not read, as it is
            // signalled just once, at the end.
            if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN))
                continue;
            // Drains the socket: one poll() may stand for several queued datagrams, and recvmsg()
            // fails with nothing left to read, which leads back to poll().
            for (;;) {
                sockaddr_storage from{};
                iovec iov{buf.data(), buf.size()};
                // The header is built anew for each datagram because recvmsg() overwrites the name
                // and control lengths with what it actually stored. Reusing it would shrink the
                // room offered to the next datagram.
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control.data();
                msg.msg_controllen = control.size();
                if (::recvmsg(m_fd, &msg, MSG_DONTWAIT) < 0)
                    break;
                iovec out{reply.data(), reply.size()};
                msghdr answer{};
                answer.msg_name = &from;
                answer.msg_namelen = msg.msg_namelen;
                answer.msg_iov = &out;
                answer.msg_iovlen = 1;
                answer.msg_control = control.data(); // the same pktinfo back: answer from that address
                // This is the length recvmsg() reported, not the size of the buffer. Without the
                // pktinfo option it is 0, and the answer goes out with no control data.
                answer.msg_controllen = msg.msg_controllen;
                // On receive, ipi_addr holds the address the datagram was sent to; on send, the
                // kernel takes the source address from ipi_spec_dst, so it is copied across.
                // Interface index 0 leaves the choice of interface to routing. An IPv6 control
                // message does not match this test and is returned unchanged, since in6_pktinfo
                // uses one address field for both directions.
                if (cmsghdr *c = CMSG_FIRSTHDR(&msg); c && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    info.ipi_spec_dst = info.ipi_addr;
                    info.ipi_ifindex = 0;
                    std::memcpy(CMSG_DATA(c), &info, sizeof info);
                }
                ::sendmsg(m_fd, &answer, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
    }

    // Both descriptors belong to this object: the constructor opens them and the destructor closes
    // them after the thread has ended.
    int m_fd = -1, m_wake = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A round trip from a non-blocking socket that waits in poll() and then reads, as the
// library's caller does. dualStack: the socket is IPv6 and the address v4-mapped.
bool polledRoundTrip(int fd, bool dualStack, std::uint16_t port)
{
    std::array<unsigned char, 16> out{};
    if (dualStack) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        // Bytes 10 and 11 set to FF mark a v4-mapped address; 127 in byte 12 and 1 in byte 15,
        // with the zeros between them, make ::ffff:127.0.0.1. The braces above have already
        // cleared the other bytes.
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xFF;
        a.sin6_addr.s6_addr[12] = 127;
        a.sin6_addr.s6_addr[15] = 1;
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        bench::sendTo(fd, port, out.data(), out.size());
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is limited to 2000 ms, the same figure the blocking sockets get as their receive
    // timeout, so a lost datagram counts as a failure after the same time in either variant.
    if (::poll(&p, 1, 2000) <= 0)
        return false;
    std::array<unsigned char, 2048> in;
    // poll() has reported the socket readable, so this read does not need to wait; MSG_DONTWAIT
    // makes it fail at once if there is nothing to take after all.
    return ::recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0;
}

// Hands the descriptor to the caller, who closes it. The receive timeout matters for the blocking
// variant; a non-blocking read returns at once, and its limit is the one in polledRoundTrip().
// Clearing IPV6_V6ONLY lets an IPv6 socket send to a v4-mapped address.
int clientSocket(bool dualStack, bool nonBlocking)
{
    const int fd = ::socket(dualStack ? AF_INET6 : AF_INET,
                            SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (dualStack) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    bench::setReceiveTimeout(fd, 2000);
    return fd;
}

// Puts seven variants through alternate() together, so they are interleaved on the same machine
// state and can be divided by the first. Comparing neighbouring rows isolates a trait: row 3
// against row 4, for example, shows what answering with IP_PKTINFO adds.
void pingBreakdown(const Options &opt, std::uint16_t listenPort)
{
    bench::EchoServer echo(16);
    // The first flag is dual stack, the second IP_PKTINFO. The three echoes run side by side for
    // the whole figure, each idle in poll() while another variant is measured.
    ListenerLikeEcho pollOnly(false, false), likeListener(false, true), likeListener6(true, true);
    const int blocking = clientSocket(false, false), polled = clientSocket(false, true),
              polled6 = clientSocket(true, true);
    std::vector<long> fails;
    auto s = alternate(opt,
        {[&] { return bench::rawRoundTrip(blocking, echo.port(), 16); },
         [&] { return polledRoundTrip(polled, false, echo.port()); },
         [&] { return bench::rawRoundTrip(blocking, pollOnly.port(), 16); },
         [&] { return bench::rawRoundTrip(blocking, likeListener.port(), 16); },
         [&] { return polledRoundTrip(polled, false, likeListener.port()); },
         [&] { return polledRoundTrip(polled6, true, likeListener6.port()); },
         [&] { return vaduv_Ping("127.0.0.1", listenPort) != -1; }},
        fails);
    const auto anchor = bench::summarize(s[0]);
    bench::printHeader("1b. What each socket trait costs: the raw ping-pong with one trait at a time (the library once waited in poll())");
    // The order must match the lambdas given to alternate() above, because s, fails and names
    // share one index.
    const char *names[] = {"raw: blocking recv on both sides (anchor)",
                           "caller: poll() then non-blocking recv",
                           "echo: poll(socket, eventfd) then recvmsg",
                           "echo: the same, answering with IP_PKTINFO",
                           "caller poll + echo with IP_PKTINFO",
                           "the same on dual-stack IPv6 sockets",
                           "vaduv_Ping"};
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto st = bench::summarize(s[i]);
        // Row 0 is the anchor itself and carries no ratio; the others show their median divided by
        // its median.
        bench::printRow({names[i], "us", st, failuresText(fails[i]),
                         i ? std::optional(st.median / anchor.median) : std::nullopt});
    }
    ::close(blocking);
    ::close(polled);
    ::close(polled6);
}

// Measures figures 1 to 3 one after another with a single caller. The raw echo and the reused
// socket serve the first two, and the ENet part sets up its own hosts on a port of its own. The
// library's calls go to the listener that main() has already enabled on listenPort.
void pingAndRequests(const Options &opt, std::uint16_t listenPort)
{
    bench::EchoServer echo(16); // a pong or an ack is one 16-byte header
    const int reused = bench::udpSocket();
    bench::setReceiveTimeout(reused, 2000);
    const std::size_t reqSize = requestSize();
    const std::uint16_t rawPort = echo.port();

    // 1. Ping.
    std::vector<long> fails;
    // The positions 0, 1 and 2 here are the indexes used for the summaries, the failure notes and
    // the sample files below.
    auto ping = alternate(opt,
        {[&] { return bench::rawRoundTrip(reused, rawPort, 16); },
         [&] { return bench::rawRoundTripFresh(rawPort, 16); },
         [&] { return vaduv_Ping("127.0.0.1", listenPort) != -1; }},
        fails);
    const auto rawPing = bench::summarize(ping[0]);
    const auto freshPing = bench::summarize(ping[1]);
    const auto libPing = bench::summarize(ping[2]);
    bench::printHeader("1. Ping round trip on loopback (listener and caller in one process)");
    bench::printRow({"raw UDP ping-pong, reused socket (anchor)", "us", rawPing, failuresText(fails[0])});
    bench::printRow({"raw UDP ping-pong, fresh socket per request", "us", freshPing,
                     failuresText(fails[1]), freshPing.median / rawPing.median});
    bench::printRow({"vaduv_Ping", "us", libPing, failuresText(fails[2]),
                     libPing.median / rawPing.median, 1.1});
    bench::writeSamples(opt.sampleDir, "ping_raw_reused", ping[0]);
    bench::writeSamples(opt.sampleDir, "ping_raw_fresh", ping[1]);
    bench::writeSamples(opt.sampleDir, "ping_vaduv", ping[2]);

    // 2. Acknowledged requests, one sender in sequence.
    const long handledBefore = g_handled.load();
    // Both variants send the same number of bytes: reqSize comes from encoding the very call made
    // in the second lambda.
    auto req = alternate(opt,
        {[&] { return bench::rawRoundTrip(reused, rawPort, reqSize); },
         [&] {
             return vaduv_StartRec("127.0.0.1", listenPort, kRecorder, 1, kExtension, kUser,
                                   kComment, kDialed, kCaller, 0) != -1;
         }},
        fails);
    // Warm-up calls reach the handler too but leave no samples, so they are added back. With the
    // defaults and no failures that is 20000 + 0 + 2000 = 22000 expected calls. A request reported
    // as failed is included because it was sent, so the handled figure may fall short of this one
    // or match it.
    const long sent = long(req[1].size()) + fails[1] + opt.warmup;
    const long handled = settledCount(g_handled, handledBefore + sent) - handledBefore;
    const auto rawReq = bench::summarize(req[0]);
    const auto libReq = bench::summarize(req[1]);
    // With one sender in sequence the rate is the inverse of the mean latency: a mean of 25 us
    // gives 40000 req/s. The mean is used rather than the median because the total time is the sum
    // of the latencies, slow ones included.
    auto perSecond = [](const bench::Stats &s) {
        return std::to_string(long(1e6 / s.mean)) + " req/s";
    };
    bench::printHeader("2. Acknowledged request (StartRec), one sender in sequence");
    bench::printRow({"raw UDP request/reply, " + std::to_string(reqSize) + " B (anchor)", "us",
                     rawReq, perSecond(rawReq) + (fails[0] ? ", " + failuresText(fails[0]) : "")});
    bench::printRow({"vaduv_StartRec, handler counts", "us", libReq,
                     perSecond(libReq) + ", handled " + std::to_string(handled) + "/" + std::to_string(sent),
                     libReq.median / rawReq.median, 1.1});
    bench::writeSamples(opt.sampleDir, "request_raw", req[0]);
    bench::writeSamples(opt.sampleDir, "request_vaduv", req[1]);
    ::close(reused);

    // 3. ENet, compared with the library's request figure just taken.
    if (enet_initialize() != 0) {
        // Figures 1 and 2 are printed and the reused socket is closed by now, so returning here
        // leaves out figure 3 and nothing else.
        std::printf("ENet could not be initialised\n");
        return;
    }
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = bench::freePort();
    // Room for one peer and one channel; the two zeros mean no bandwidth limit in either
    // direction.
    ENetHost *server = enet_host_create(&address, 1, 1, 0, 0);
    std::atomic<bool> stop{false};
    // An ENet host must not be used from two threads at once, so this thread has the server host
    // to itself until it is joined. The thread has to be running before the client connects, as
    // ENet answers the handshake from inside enet_host_service().
    std::thread serverThread([&] {
        ENetEvent ev;
        std::vector<unsigned char> reply(16, 0x55);
        while (!stop.load()) {
            // The 1 ms wait also bounds how long a set stop flag goes unnoticed when no packets
            // arrive.
            if (enet_host_service(server, &ev, 1) <= 0)
                continue;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                // A received packet belongs to the receiver and has to be destroyed here. The
                // reply needs no such call, as a successful enet_peer_send() hands the packet over
                // to ENet.
                enet_packet_destroy(ev.packet);
                enet_peer_send(ev.peer, 0,
                               enet_packet_create(reply.data(), reply.size(), ENET_PACKET_FLAG_RELIABLE));
                // enet_peer_send() merely queues the packet. Flushing sends it now instead of on
                // the next service call, which would otherwise add to the measured round trip.
                enet_host_flush(server);
            }
        }
    });
    ENetHost *client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetPeer *peer = enet_host_connect(client, &address, 1, 0);
    ENetEvent ev;
    bool connected = false;
    // Up to 2000 waits of 1 ms, so about 2 s for the connection. The event is looked at only if
    // the service call returned more than 0, because otherwise it describes nothing new.
    for (int i = 0; i < 2000 && !connected; ++i)
        connected = enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT;
    std::vector<unsigned char> request(reqSize, 0xAA);
    // Sends one reliable packet and services the client host until the reply arrives. Those
    // service calls also handle ENet's own acknowledgements, which are not reported as events;
    // events other than a received packet are passed over. After 2 s without a reply the round
    // trip counts as failed.
    auto enetRoundTrip = [&] {
        enet_peer_send(peer, 0, enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(client);
        const auto giveUp = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < giveUp) {
            if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(ev.packet);
                return true;
            }
        }
        return false;
    };
    if (connected) {
        // The library's call is measured again next to ENet rather than taken from figure 2, so
        // the ratio compares numbers from the same rounds.
        auto en = alternate(opt,
            {enetRoundTrip,
             [&] {
                 return vaduv_StartRec("127.0.0.1", listenPort, kRecorder, 1, kExtension, kUser,
                                       kComment, kDialed, kCaller, 0) != -1;
             }},
            fails);
        const auto enetStats = bench::summarize(en[0]);
        const auto libStats = bench::summarize(en[1]);
        bench::printHeader("3. Reliable request and reply: ENet (libenet 1.3, 1 ms service loop) vs vaduv");
        bench::printRow({"ENet reliable packet + reliable reply (anchor)", "us", enetStats,
                         perSecond(enetStats) + (fails[0] ? ", " + failuresText(fails[0]) : "")});
        bench::printRow({"vaduv_StartRec", "us", libStats, perSecond(libStats),
                         libStats.median / enetStats.median, 0.8});
        bench::writeSamples(opt.sampleDir, "request_enet", en[0]);
    } else {
        std::printf("ENet did not connect on loopback\n");
    }
    // Tells the server at once and resets the peer without waiting for an answer. The server
    // thread is then stopped and joined before its host is destroyed, since it may be inside
    // enet_host_service() until that moment. enet_deinitialize() comes after both hosts are gone.
    enet_peer_disconnect_now(peer, 0);
    stop.store(true);
    serverThread.join();
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
}

// 4. Many threads at once: each alternates a ping and a StartRec whose recorder id is
// unique, so the handler's counts show any request lost or delivered twice.
void load(const Options &opt, std::uint16_t listenPort, const char *section, double target,
          bool plot)
{
    // Rounds alternate between a raw run and a library run with equal thread and operation counts,
    // so both see similar machine conditions. Latencies are pooled over the rounds, while
    // throughput and CPU time are kept per round so that a median can be taken.
    const int threads = opt.loadThreads, each = opt.loadEach;
    struct Result {
        std::vector<double> latencies;
        double seconds = 0;
        double cpuSeconds = 0; // of this whole process (listener, echo and callers alike)
        long failed = 0;
    };
    // CPU time is less at the mercy of other programs on the machine than wall time is.
    auto cpuNow = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
            + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // Runs op on a fresh pool of threads and returns when the last of them is done. Each thread
    // writes to its own latency vector, so these need no lock; they are merged after the joins.
    // The failure count is shared and therefore atomic.
    auto run = [&](const std::function<bool(int thread, int i)> &op) {
        Result r;
        std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
        std::atomic<long> failed{0};
        // One place more than there are threads, for the thread that measures. Nobody passes until
        // the whole pool exists, which keeps thread creation out of the timing and puts the full
        // load on from the start.
        std::barrier start(threads + 1);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // Room is reserved before the barrier, so that growing the vector does not cost
                // time inside the measured part.
                lat[std::size_t(t)].reserve(std::size_t(each));
                start.arrive_and_wait();
                for (int i = 0; i < each; ++i) {
                    const auto t0 = Clock::now();
                    if (op(t, i))
                        lat[std::size_t(t)].push_back(bench::microsSince(t0));
                    else
                        failed.fetch_add(1);
                }
            });
        }
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        const double cpu0 = cpuNow();
        for (auto &th : pool)
            th.join();
        // Runs from the barrier to the last join, so the slowest thread decides the throughput of
        // a round.
        r.seconds = bench::microsSince(t0) / 1e6;
        r.cpuSeconds = cpuNow() - cpu0;
        for (auto &l : lat)
            r.latencies.insert(r.latencies.end(), l.begin(), l.end());
        r.failed = failed.load();
        return r;
    };

    bench::EchoServer echo(16);
    const std::uint16_t rawPort = echo.port();
    const std::size_t reqSize = requestSize();
    // With a socket per thread each reply returns to the thread that asked, and no two callers
    // compete for one receive queue.
    std::vector<int> rawSockets;
    for (int t = 0; t < threads; ++t) {
        rawSockets.push_back(bench::udpSocket());
        bench::setReceiveTimeout(rawSockets.back(), 2000);
    }

    std::vector<double> rawLat, libLat, rawRates, libRates, rawCpu, libCpu; // CPU: us per op
    long rawFailed = 0, libFailed = 0, lost = 0, doubled = 0, requests = 0;
    for (int round = 0; round < opt.loadRounds; ++round) {
        const Result raw = run([&](int t, int i) {
            // Even steps send 16 bytes and odd steps a request-sized datagram, mirroring the ping
            // and StartRec pattern of the library run below.
            return bench::rawRoundTrip(rawSockets[std::size_t(t)], rawPort, i % 2 ? reqSize : 16);
        });
        rawLat.insert(rawLat.end(), raw.latencies.begin(), raw.latencies.end());
        // 64 threads times 200 operations are 12800; done in 0.5 s, that is 25600 operations per
        // second. Failed operations are in the numerator too, and the time they took is in the
        // denominator.
        rawRates.push_back(double(threads) * each / raw.seconds);
        // Microseconds of CPU per operation: 1.28 s of CPU time over 12800 operations is 100 us.
        rawCpu.push_back(raw.cpuSeconds * 1e6 / (double(threads) * each));
        rawFailed += raw.failed;

        // Ids repeat from round to round, so the counts must start from zero or the second round
        // would look like double deliveries.
        for (auto &s : g_seen)
            s.store(0);
        // Has a slot for each id, including those of pings, which stay 0. The vector is created at
        // its final size because atomics can be neither copied nor moved.
        std::vector<std::atomic<int>> accepted(std::size_t(threads * each));
        const Result lib = run([&](int t, int i) {
            if (i % 2 == 0)
                return vaduv_Ping("127.0.0.1", listenPort) != -1;
            // Unique within the round: thread 3 at step 5 with 200 operations each gets 3 * 200 +
            // 5 = 605.
            const int id = t * each + i;
            const std::string rec = std::to_string(id);
            const bool ok = vaduv_StartRec("127.0.0.1", listenPort, rec.c_str(), 1, kExtension,
                                           kUser, kComment, kDialed, kCaller, 0) != -1;
            accepted[std::size_t(id)].store(ok ? 1 : 0);
            return ok;
        });
        libLat.insert(libLat.end(), lib.latencies.begin(), lib.latencies.end());
        libRates.push_back(double(threads) * each / lib.seconds);
        libCpu.push_back(lib.cpuSeconds * 1e6 / (double(threads) * each));
        libFailed += lib.failed;
        settledCount(g_handled, g_handled.load() + 1); // the last handlers may still be running
        for (int id = 0; id < threads * each; ++id) {
            // Undoes the id formula to find the step within the thread, then skips even steps,
            // which were pings. Id 605 gives 605 % 200 = 5, an odd step and so a request. Taking
            // the remainder by each first keeps this right when each is odd.
            if (id % each % 2 == 0)
                continue;
            ++requests;
            const int seen = g_seen[std::size_t(id)].load();
            // Lost means acknowledged to the caller and yet not seen by the handler. A call that
            // failed is already in the failure count and is not counted here. Double delivery is
            // checked whether or not the caller got its acknowledgement.
            if (accepted[std::size_t(id)].load() && seen == 0)
                ++lost;
            if (seen > 1)
                ++doubled;
        }
    }
    for (const int fd : rawSockets)
        ::close(fd);

    const double rawRate = bench::summarize(rawRates).median, libRate = bench::summarize(libRates).median;
    auto slow = [](const std::vector<double> &l) { // a retransmission or a long stall
        return std::to_string(std::count_if(l.begin(), l.end(), [](double us) { return us > 100000; }));
    };
    char title[160];
    std::snprintf(title, sizeof title, "%s: %d threads x %d operations (ping and StartRec alternating), median of %d rounds",
                  section, threads, each, opt.loadRounds);
    bench::printHeader(title);
    bench::printRow({"raw UDP ping-pong, one socket per thread (anchor)", "us", bench::summarize(rawLat),
                     std::to_string(long(rawRate)) + " ops/s, >100ms " + slow(rawLat) + (rawFailed ? ", " + failuresText(rawFailed) : "")});
    // The ratio in this row is throughput, library over raw, so a higher value is better; the
    // latency rows elsewhere work the other way round.
    bench::printRow({"vaduv_Ping + vaduv_StartRec", "us", bench::summarize(libLat),
                     std::to_string(long(libRate)) + " ops/s, >100ms " + slow(libLat) + ", failed " + std::to_string(libFailed),
                     libRate / rawRate, target, false});
    std::printf("   requests %ld: lost %ld, delivered twice %ld (throughput ratio above; latencies for reference)\n",
                requests, lost, doubled);
    // The median round again, for the same reason as with throughput. A raw figure of 0 prints a
    // ratio of 0.00 instead of dividing by it.
    const double rawCpuPerOp = bench::summarize(rawCpu).median, libCpuPerOp = bench::summarize(libCpu).median;
    std::printf("   CPU per operation, all threads of the process, median round: raw %.1f us, vaduv %.1f us (%.2fx)\n",
                rawCpuPerOp, libCpuPerOp, rawCpuPerOp > 0 ? libCpuPerOp / rawCpuPerOp : 0.0);
    // Figure 7b comes through here as well but passes false, so its samples do not replace those
    // that figure 4 stored under the same names.
    if (plot) {
        bench::writeSamples(opt.sampleDir, "load_raw", rawLat);
        bench::writeSamples(opt.sampleDir, "load_vaduv", libLat);
    }
}
// 7c. The crypto of one sealed round trip in a session, CPU only: the request sealed and
// opened, its answer sealed and opened (a pair of sessions made from random keys).
void sealingCpu(const Options &opt)
{
    namespace sealed = vaduv::sealed;
    vaduv::noise::Key a{}, b{};
    vaduv::platform::randomBytes(std::span(a.data(), a.size()));
    vaduv::platform::randomBytes(std::span(b.data(), b.size()));
    // The two sessions mirror each other: the same keys in the same order, opposite sides, and the
    // numbers 1 and 2 swapped. That is what lets one open what the other sealed, without a
    // handshake or a socket.
    const sealed::Session sender(sealed::Session::Side::Initiator, 1, 2,
                                 {vaduv::noise::CipherState(a), vaduv::noise::CipherState(b)}, 0);
    const sealed::Session listener(sealed::Session::Side::Responder, 2, 1,
                                   {vaduv::noise::CipherState(a), vaduv::noise::CipherState(b)}, 0);
    const std::vector<std::uint8_t> request(requestSize(), 0x5a), answer(16, 0xa5);
    std::array<std::uint8_t, sealed::kMaxTransport> wire{}, opened{};
    std::int64_t stamp = 0;
    // seal() returns the number of bytes written, and 0 counts as a failure. Only those n bytes of
    // the buffer are passed to open(). The wire buffer is reused for the answer, which works
    // because the request has been opened by then.
    auto roundTrip = [&] {
        ++stamp;
        std::size_t n = sender.seal(stamp, request, wire);
        bool ok = n && listener.open(std::span(wire.data(), n), opened, 0);
        n = listener.seal(stamp, answer, wire);
        ok = ok && n && sender.open(std::span(wire.data(), n), opened, 0);
        return ok;
    };
    std::vector<double> samples;
    long failed = 0;
    for (int i = 0; i < opt.warmup; ++i)
        roundTrip();
    for (int i = 0; i < opt.samples; ++i) {
        const auto t0 = Clock::now();
        if (roundTrip())
            samples.push_back(bench::microsSince(t0));
        else
            ++failed;
    }
    bench::printHeader("7c. The four AEAD operations of one sealed StartRec round trip, CPU only");
    bench::printRow({"seal + open request, seal + open answer (ChaCha20-Poly1305)", "us",
                     bench::summarize(samples), failuresText(failed)});
}

// 7a. What the key costs: the same calls with and without it, alternating in rounds within
// each of 5 runs (the key is set and taken back between rounds), so that both see the same
// machine; the ratio is the median of the runs' ratios of medians.
void sealedVsPlain(const Options &opt, std::uint16_t listenPort,
                   const vaduv::seal::KeyBytes &key)
{
    // Leaves the key set when it returns, whatever the state before, so a caller that wants plain
    // traffic afterwards has to clear it.
    constexpr int kRuns = 5;
    const auto ping = [&] { return vaduv_Ping("127.0.0.1", listenPort) != -1; };
    const auto start = [&] {
        return vaduv_StartRec("127.0.0.1", listenPort, kRecorder, 1, kExtension, kUser, kComment,
                              kDialed, kCaller, 0) != -1;
    };
    struct Variant {
        std::function<bool()> call;
        bool keyed;
    };
    // Even positions are plain and odd ones sealed, in pairs of the same call. The ratios below
    // rely on this: 1 over 0 for the ping and 3 over 2 for StartRec.
    const Variant variants[] = {{ping, false}, {ping, true}, {start, false}, {start, true}};
    std::vector<double> all[4];
    std::vector<double> ratios[2];
    long failed[4] = {};
    // With the defaults 20000 / 5 / 10 = 400 calls per variant and round, which over 5 runs of 10
    // rounds adds up to 20000 again. A sample count of 0 still yields one call, so the runs have
    // something to summarize.
    const int perRound = std::max(1, opt.samples / kRuns / opt.rounds);
    // Starting from true forces a vaduv_SetKey() call for the first variant, which is plain. The
    // state is therefore known from there on, whether or not the caller had set a key.
    bool keyed = true;
    // Touches the key only when the wanted state differs, because a change ends the sessions. It
    // is called before a block of timed calls, so the change itself is not measured, though the
    // handshake it leads to falls into the first sealed call.
    auto keyAs = [&](bool want) {
        if (want != keyed)
            vaduv_SetKey(want ? key.data() : nullptr, nullptr);
        keyed = want;
    };
    for (std::size_t v = 0; v < 4; ++v) {
        keyAs(variants[v].keyed);
        for (int i = 0; i < opt.warmup; ++i)
            variants[v].call();
    }
    for (int run = 0; run < kRuns; ++run) {
        std::vector<double> runSamples[4];
        for (int r = 0; r < opt.rounds; ++r)
            for (std::size_t v = 0; v < 4; ++v) {
                keyAs(variants[v].keyed);
                for (int i = 0; i < perRound; ++i) {
                    const auto t0 = Clock::now();
                    if (variants[v].call())
                        runSamples[v].push_back(bench::microsSince(t0));
                    else
                        ++failed[v];
                }
            }
        for (std::size_t v = 0; v < 4; ++v)
            all[v].insert(all[v].end(), runSamples[v].begin(), runSamples[v].end());
        // Each run yields its own ratio of medians. A disturbance during one run then shifts one
        // of five values, and the median of the five hardly moves.
        ratios[0].push_back(bench::summarize(runSamples[1]).median
                            / bench::summarize(runSamples[0]).median);
        ratios[1].push_back(bench::summarize(runSamples[3]).median
                            / bench::summarize(runSamples[2]).median);
    }
    // Variant 3 is sealed, so the key is normally still set here; the call makes the state on
    // return explicit, as the figures that follow in sealed() depend on it.
    keyAs(true);
    // Takes the vector by value, so sorting does not reorder the caller's ratios. Ratios of 1.21,
    // 1.35 and 1.18 give "runs 1.18-1.35x". It needs at least one value, which the five runs
    // provide.
    auto range = [](std::vector<double> r) {
        std::sort(r.begin(), r.end());
        char text[64];
        std::snprintf(text, sizeof text, "runs %.2f-%.2fx", r.front(), r.back());
        return std::string(text);
    };
    auto withFailures = [](std::string text, long n) {
        return n ? text + ", " + failuresText(n) : text;
    };
    // Each change of key ends the sessions: every sealed round starts with one handshake.
    bench::printHeader("7a. Sealed against plain: the same calls alternating with and without the key, median of 5 runs");
    bench::printRow({"vaduv_Ping, plain (anchor)", "us", bench::summarize(all[0]),
                     failuresText(failed[0])});
    bench::printRow({"vaduv_Ping, sealed", "us", bench::summarize(all[1]),
                     withFailures(range(ratios[0]), failed[1]), bench::summarize(ratios[0]).median,
                     1.40});
    bench::printRow({"vaduv_StartRec, plain (anchor)", "us", bench::summarize(all[2]),
                     failuresText(failed[2])});
    bench::printRow({"vaduv_StartRec, sealed", "us", bench::summarize(all[3]),
                     withFailures(range(ratios[1]), failed[3]), bench::summarize(ratios[1]).median,
                     1.40});
}

// 7. The same figures with a pre-shared key: the listener and the senders of this process
// seal every datagram (the listener reads the key for each datagram, so it is sealed at once).
void sealed(const Options &opt, std::uint16_t listenPort)
{
    // Without sealing there is nothing to compare, so this return also leaves out 7a, 7b and 7c.
    if (!vaduv::seal::available()) {
        std::printf("\n7. Sealed: not measured, the library was built without libsodium\n");
        return;
    }
    const auto key = vaduv::seal::randomKey();
    // Must come before the first library call below. Listener and callers live in one process, so
    // this one call gives the key to both ends.
    vaduv_SetKey(key.data(), nullptr);
    bench::EchoServer echo(16);
    const int reused = bench::udpSocket();
    bench::setReceiveTimeout(reused, 2000);
    const std::size_t reqSize = requestSize();
    std::vector<long> fails;
    // A sample count of 0 skips the sequential figures; the key stays set for the parts after this
    // block.
    if (opt.samples > 0) {
        const long handledBefore = g_handled.load();
        // First contact: each request to a loopback address not used before, so the sender
        // holds no session for it and makes one (a handshake: an extra round trip).
        unsigned fresh = 0;
        auto freshAddress = [&fresh] {
            const unsigned n = fresh++;
            return "127." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250) + "."
                + std::to_string(n % 250 + 1);
        };
        auto s = alternate(opt,
            {[&] { return bench::rawRoundTrip(reused, echo.port(), 16); },
             [&] { return vaduv_Ping("127.0.0.1", listenPort) != -1; },
             [&] { return bench::rawRoundTrip(reused, echo.port(), reqSize); },
             [&] {
                 return vaduv_StartRec("127.0.0.1", listenPort, kRecorder, 1, kExtension, kUser,
                                       kComment, kDialed, kCaller, 0) != -1;
             },
             [&] {
                 return vaduv_StartRec(freshAddress().c_str(), listenPort, kRecorder, 1, kExtension,
                                       kUser, kComment, kDialed, kCaller, 0) != -1;
             }},
            fails);
        // Two of the five variants reach the handler, the StartRec to the usual address and the
        // one to fresh addresses, and each had its own warm-up. With the defaults that is 2 *
        // 20000 + 2 * 2000 = 44000.
        const long sent = long(s[3].size()) + fails[3] + long(s[4].size()) + fails[4] + 2 * opt.warmup;
        const long handled = settledCount(g_handled, handledBefore + sent) - handledBefore;
        const auto rawPing = bench::summarize(s[0]), ping = bench::summarize(s[1]);
        const auto rawReq = bench::summarize(s[2]), req = bench::summarize(s[3]);
        const auto first = bench::summarize(s[4]);
        bench::printHeader("7. Sealed with a pre-shared key (sessions of NNpsk0), one sender in sequence");
        bench::printRow({"raw UDP ping-pong, 16 B (anchor)", "us", rawPing, failuresText(fails[0])});
        bench::printRow({"vaduv_Ping, sealed (" + std::to_string(16 + vaduv::sealed::kTransportOverhead)
                             + " B each way)", "us", ping, failuresText(fails[1]),
                         ping.median / rawPing.median, 1.35});
        bench::printRow({"raw UDP request/reply, " + std::to_string(reqSize) + " B (anchor)", "us",
                         rawReq, failuresText(fails[2])});
        bench::printRow({"vaduv_StartRec, sealed (" + std::to_string(reqSize + vaduv::sealed::kTransportOverhead)
                             + " B), handler counts",
                         "us", req,
                         "handled " + std::to_string(handled) + "/" + std::to_string(sent)
                             + (fails[3] ? ", " + failuresText(fails[3]) : ""),
                         req.median / rawReq.median, 1.35});
        bench::printRow({"vaduv_StartRec, sealed, first contact (a handshake first)", "us", first,
                         failuresText(fails[4]), first.median / rawReq.median});
    }
    ::close(reused);
    // The order matters: this call switches the key on and off but ends with it on, and the load
    // figure further down needs it on. sealingCpu() in between uses sessions of its own.
    sealedVsPlain(opt, listenPort, key);
    sealingCpu(opt);
    load(opt, listenPort, "7b. Load with a key", 0.9, false);
    // Puts the process back to plain traffic for whatever runs next.
    vaduv_SetKey(nullptr, nullptr);
}

} // namespace

// Reads the options, starts one listener in this process and runs the figures against it. The exit
// code is 2 for a wrong argument and 1 if pinning or starting the listener fails.
int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options apply from left to right, so a thread count given after --quick replaces its 8,
        // while one given before it is overwritten. Options that take a value check that one
        // follows; without it they fall through to the usage text.
        if (a == "--quick") { // a smoke run: every code path, tiny counts
            opt.samples = 200;
            opt.warmup = 20;
            opt.rounds = 2;
            opt.loadThreads = 8;
            opt.loadEach = 10;
            opt.loadRounds = 1;
        } else if (a == "--samples" && i + 1 < argc) {
            opt.sampleDir = argv[++i];
        } else if (a == "--load-only") { // just figure 4, e.g. to try a change to the library
            opt.samples = 0;
        } else if (a == "--sealed-only") { // 4 and 7 only: the plain and sealed costs
            opt.sealedOnly = true;
        } else if (a == "--one-core") { // 1, 2, 3 and 7a with every thread on one core
            opt.oneCore = true;
        } else if (a == "--load-threads" && i + 1 < argc) {
            opt.loadThreads = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--samples DIR] [--load-only] [--sealed-only] [--one-core] [--load-threads N]\n", argv[0]);
            return 2;
        }
    }
    // Pinning comes before vaduv_Enable() and before the echo threads exist, because on Linux a
    // new thread inherits the CPU mask of the thread that creates it.
    if (opt.oneCore) {
        // On a machine of few cores the scheduler puts the listener's thread, which does the
        // most work per datagram, on a core of its own: every round trip then waits for a core
        // to wake, while the lighter raw echo shares the caller's core. On one core every
        // figure pays the same switches, and the ratios show what each call costs.
        if (!bench::pinToOneCore())
            return 1;
    }
    // The handler is in place before the listener starts, so no request can arrive uncounted.
    vaduv_SetCallback(countingHandler, nullptr);
    std::uint16_t port = 0;
    // freePort() names a port that was free a moment ago, and another program may take it before
    // the listener binds. Up to 20 ports are tried, and the loop stops at the first that works.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const std::uint16_t p = bench::freePort();
        if (vaduv_Enable(p) != -1)
            port = p;
    }
    if (port == 0) {
        std::fprintf(stderr, "vaduv_Enable failed\n");
        return 1;
    }
    std::printf("vaduv benchmarks: %d round trips per figure after %d warm-up, loopback, %u cores, load %s\n",
                opt.samples, opt.warmup, std::thread::hardware_concurrency(), [] {
                    // Static because the pointer is used by printf() after the lambda has
                    // returned. The "?" stays if the file cannot be opened, and an unreadable line
                    // leaves the text empty. strcspn() finds the newline, or the end of the text
                    // if there is none, so the write stays inside the buffer.
                    static char buf[64] = "?";
                    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(buf, sizeof buf, f))
                            buf[0] = '\0';
                        std::fclose(f);
                        buf[std::strcspn(buf, "\n")] = '\0';
                    }
                    return buf;
                }());
    // A shorter path with its own shutdown: the load figures are left out, since many threads on
    // one core would measure the scheduler.
    if (opt.oneCore) {
        std::printf("\nThe single round trips again, every thread of the process on one core (--one-core)\n");
        pingAndRequests(opt, port);
        if (vaduv::seal::available())
            sealedVsPlain(opt, port, vaduv::seal::randomKey());
        // sealedVsPlain() returns with the key set, so it is cleared here before the listener is
        // shut down.
        vaduv_SetKey(nullptr, nullptr);
        vaduv_Disable();
        return 0;
    }
    if (opt.samples > 0 && !opt.sealedOnly) {
        pingAndRequests(opt, port);
        pingBreakdown(opt, port);
    }
    // Runs before sealed(), while no key is set, so this is the plain load figure that 7b can be
    // read against.
    load(opt, port, "4. Load", 0.95, true);
    sealed(opt, port);
    vaduv_Disable();
    return 0;
}
