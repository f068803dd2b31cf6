// SPDX-License-Identifier: MIT
// Shared pieces of the benchmarks: timing, percentiles, the printed table, and the raw UDP
// anchors (a blocking echo thread and its clients) that every figure is compared with.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Order statistics of one set of samples (microseconds, or whatever unit the row says).
struct Stats {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double mean = 0;
};
Stats summarize(std::vector<double> samples);

// One row of the table. ratio and target are printed only when set; "met" compares
// ratio with target in the direction given (lowerIsBetter: ratio <= target).
struct Row {
    Row(std::string figure_, std::string unit_, Stats stats_, std::string extra_ = {},
        std::optional<double> ratio_ = {}, std::optional<double> target_ = {}, bool lowerIsBetter_ = true)
        : figure(std::move(figure_)), unit(std::move(unit_)), stats(stats_), extra(std::move(extra_)),
          ratio(ratio_), target(target_), lowerIsBetter(lowerIsBetter_)
    {
    }
    std::string figure;
    std::string unit = "us";
    Stats stats;
    std::string extra;                 // e.g. "41 000 req/s" or "lost 0, doubled 0"
    std::optional<double> ratio;       // ours / anchor, at the median (or throughput)
    std::optional<double> target;
    bool lowerIsBetter = true;
};

// Keeps this process on the core it runs on now: the ratios then show what each call costs,
// not how the scheduler spreads threads over two cores. False (said on stderr) if refused.
bool pinToOneCore();

void printHeader(const char *section);
void printRow(const Row &row);

// Writes samples one a line, for the plots; does nothing when dir is empty.
void writeSamples(const std::string &dir, const std::string &name, const std::vector<double> &s);

// A UDP socket on 127.0.0.1 (AF_INET), blocking unless nonBlocking; port 0 picks one.
int udpSocket(std::uint16_t port = 0, bool nonBlocking = false);
std::uint16_t localPort(int fd);
// A port that was free a moment ago (bound, read, closed): for libraries that want a number.
std::uint16_t freePort();
void sendTo(int fd, std::uint16_t port, const void *data, std::size_t size);

// The raw anchor's server: one blocking thread that answers every datagram with a reply
// of replySize bytes, as a receiver that acknowledges would. A one-byte "Q" from the
// owner ends it.
class EchoServer {
public:
    explicit EchoServer(std::size_t replySize = 16);
    ~EchoServer();
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::size_t m_replySize;
    std::thread m_thread;
};

// Bounds every blocking receive on fd, so a lost datagram cannot hang a run.
void setReceiveTimeout(int fd, int ms);

// One raw round trip: send size bytes to port and wait (blocking) for the reply on fd.
// A fresh client opens and closes its own socket around it. False when no reply came.
bool rawRoundTrip(int fd, std::uint16_t port, std::size_t size);
bool rawRoundTripFresh(std::uint16_t port, std::size_t size);

// Writes text to path for its owner alone (0600), as key, identity and peers files must be;
// false when it could not.
bool writePrivate(const std::string &path, const std::string &text);

// Runs args (args[0] a path) to its end, its standard output and error to /dev/null: its exit
// status, or -1 when it could not run or did not exit.
int runQuietly(const std::vector<std::string> &args);

} // namespace bench

#endif
