// SPDX-License-Identifier: MIT
// The peers file of a running process, kept current off the receiver thread: a thread of the
// library (watcher.h) looks at it once a second, idle or not, parses it and swaps the new
// table in; senders and the receiver only take the table in force (get()), which never reads
// the file. The file is read like a key file (a regular file only its owner may use).
//
// What a look finds decides what is in force:
//   good        the new table;
//   malformed   the last good table stays (a typo must not stop a call centre); status() says
//               which line is wrong until the file is mended;
//   missing or unsafe (mode, owner, folder)
//               no table at all: nothing is sealed or opened until the file is mended, so an
//               operator notices at once;
//   possibly half-written (a last line without its newline, or empty after a good file)
//               taken only once it is unchanged a moment later.
// Before the first good look there is no table either.
#ifndef VADUV_SEALED_PEERS_WATCH_H
#define VADUV_SEALED_PEERS_WATCH_H

#include "identity.h"
#include "peer_table.h"
#include "peers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vaduv::peerswatch {

using Clock = std::chrono::steady_clock;

// The largest peers file read: about half a million peers. Most fit the usual size, read
// without a larger buffer.
inline constexpr std::size_t kMaxFileSize = 64 << 20;
inline constexpr std::size_t kUsualFileSize = 64 << 10;
// How long a possibly half-written file must stay unchanged before it is taken.
inline constexpr Clock::duration kSettle = std::chrono::milliseconds(200);

enum class FileState {
    Good,    // the file as it stands is in force
    Refused, // malformed: the last good table (if any) stays in force
    Closed,  // missing or unsafe: no table, everyone refused
};

struct Status {
    FileState state = FileState::Good;
    peers::Problem problem; // an empty reason when Good
};

class PeersWatch : public std::enable_shared_from_this<PeersWatch> {
public:
    // Looks at the file once, now, on the caller's thread.
    PeersWatch(std::string path, const identity::Identity &own,
               Clock::duration interval = std::chrono::seconds(1));
    PeersWatch(const PeersWatch &) = delete;
    PeersWatch &operator=(const PeersWatch &) = delete;

    // The same, and looked at again by the library's watcher thread while it lives.
    static std::shared_ptr<PeersWatch> watched(std::string path, const identity::Identity &own);

    // The table in force; null when none (see above). Never reads the file.
    std::shared_ptr<const peertable::PeerTable> get();

    // Reads the file and puts what it says in force. Returns when to look next: now plus the
    // interval, or sooner while a possibly half-written file settles.
    Clock::time_point look(Clock::time_point now = Clock::now());

    Status status() const;
    peers::Problem problem() const { return status().problem; }
    const std::string &path() const { return m_path; }
    const identity::Identity &own() const { return m_own->identity; }

    // In a forked child, on the forking thread before fork() returns there: a lock another
    // thread of the parent held at the fork would never be released, and the watcher thread
    // is the parent's.
    void afterFork();

private:
    bool settled(const std::string &text, Clock::time_point now);
    void refuse(FileState state, peers::Problem problem);
    void take(std::shared_ptr<const peertable::PeerTable> table, std::shared_ptr<const std::string> text);

    const std::string m_path;
    const std::shared_ptr<const peertable::Own> m_own;
    const Clock::duration m_interval;
    std::atomic<bool> m_rewatch{false}; // set in a forked child: register with its watcher

    std::mutex m_looking; // one look at a time

    // Only the looking caller touches these.
    std::shared_ptr<const std::string> m_text; // the file as last taken: unchanged, it is not parsed again
    std::optional<std::string> m_pending; // a possibly half-written text, and since when
    Clock::time_point m_pendingSince{};
    bool m_everTaken = false; // a table was in force once: its return is reported
    std::vector<std::shared_ptr<const peertable::PeerTable>> m_retired; // released by the looker

    mutable std::mutex m_mutex; // guards the two below
    std::shared_ptr<const peertable::PeerTable> m_table;
    Status m_status{FileState::Closed, {0, "not read yet"}};
};

// What a listener would make of the file at path now (own: this peer's identity, whose key the
// file must not list; may be null), without waiting for a half-written file to settle.
Status check(const std::string &path, const identity::Identity *own);

} // namespace vaduv::peerswatch

#endif // VADUV_SEALED_PEERS_WATCH_H
