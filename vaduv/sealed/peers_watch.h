// SPDX-License-Identifier: MIT
// The peers file of a running process, kept current: a changed file takes effect at the first
// look after it changed, and looks are at most once a second, so a datagram costs a clock
// reading and no file access. The file is read like a key file (a regular file only its owner
// may use). A file that cannot be read or parsed fails closed: before any good read there is
// no table at all (nothing is sealed or opened); later the last good table stays in use and
// problem() says what is wrong, with the line, until the file is fixed.
#ifndef VADUV_SEALED_PEERS_WATCH_H
#define VADUV_SEALED_PEERS_WATCH_H

#include "identity.h"
#include "peer_keys.h"
#include "peers.h"
#include "seal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vaduv::peerswatch {

using Clock = std::chrono::steady_clock;

// The largest peers file read: some thousands of peers. A fleet of a few hundred fits the
// usual size, read without a larger buffer.
inline constexpr std::size_t kMaxFileSize = 1 << 20;
inline constexpr std::size_t kUsualFileSize = 64 << 10;

class PeersWatch {
public:
    PeersWatch(std::string path, identity::Identity own, std::optional<seal::KeyBytes> deploymentKey,
               Clock::duration interval = std::chrono::seconds(1));
    ~PeersWatch();
    PeersWatch(const PeersWatch &) = delete;
    PeersWatch &operator=(const PeersWatch &) = delete;

    // The table to use at now: reads the file first when interval has passed since the last
    // look (one caller reads; the others meanwhile use the table they had). Null when no good
    // table was ever read.
    std::shared_ptr<const peerkeys::KeyedTable> get(Clock::time_point now = Clock::now());

    // What is wrong with the file as last looked at; an empty reason when nothing is.
    peers::Problem problem() const;

    const std::string &path() const { return m_path; }

    // In a forked child, on the forking thread before fork() returns there: a lock another
    // thread of the parent held at the fork would never be released.
    void afterFork();

private:
    void look(Clock::time_point now);

    const std::string m_path;
    const identity::Identity m_own;
    const std::optional<secret::Bytes<seal::kKeySize>> m_deploymentKey;
    const Clock::duration m_interval;

    std::atomic<Clock::rep> m_nextLook; // time_since_epoch ticks
    std::mutex m_looking;               // held by the one caller reading the file

    mutable std::mutex m_mutex; // guards the three below
    std::shared_ptr<const peerkeys::KeyedTable> m_table;
    peers::Problem m_problem;
    std::optional<std::string> m_text; // the file as last parsed into m_table: unchanged, it is not parsed again
};

} // namespace vaduv::peerswatch

#endif // VADUV_SEALED_PEERS_WATCH_H
