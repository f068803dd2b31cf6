// SPDX-License-Identifier: MIT
#include "peers_watch.h"

#include "watcher.h"
#include "../debug.h"
#include "../platform_texts.h"

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

namespace vaduv::peerswatch {
namespace {

// A file that may be caught while it is written in place: its last line has no newline yet,
// or it is empty where a good file stood (truncated, not yet written).
bool mayBeHalfWritten(const std::string &text, bool hadTable)
{
    if (text.empty())
        return hadTable;
    return text.back() != '\n';
}

struct Read {
    std::optional<FileState> refused; // set: see problem
    peers::Problem problem;
    std::string text;
};

// A buffer of size bytes, on large pages where it is large: a 10 MB file read every time it
// changes then costs a few page faults, not thousands.
void makeRoom(std::string &buffer, std::size_t size)
{
    buffer = std::string();
    buffer.reserve(size);
    platform::preferLargePages(buffer.data(), size);
    buffer.resize(size);
}

// The file as a listener reads it; hint: the size it had last time. Read once into a buffer
// of its size (once more if it grew meanwhile): 10 MB are not copied around.
Read readFile(const std::string &path, std::size_t hint)
{
    Read r;
    if (path.empty())
        return {FileState::Closed, {0, "the name is empty"}, {}};
    makeRoom(r.text, std::max(kUsualFileSize, hint + 1));
    std::size_t size = 0;
    platform::FileStatus status;
    while ((status = platform::readPrivateFile(path.c_str(), r.text, size)) == platform::FileStatus::TooLarge
           && r.text.size() <= kMaxFileSize)
        makeRoom(r.text, std::min(std::max(size + size / 8 + 1, 2 * r.text.size()), kMaxFileSize + 1));
    switch (status) {
    case platform::FileStatus::Ok: r.text.resize(size); return r;
    case platform::FileStatus::Missing: return {FileState::Closed, {0, "missing or unreadable"}, {}};
    case platform::FileStatus::NotPrivate:
    case platform::FileStatus::NotOwned:
    case platform::FileStatus::UnsafeDirectory:
        return {FileState::Closed, {0, platform::refusalReason(status, path.c_str())}, {}};
    case platform::FileStatus::TooLarge:
        return {FileState::Refused, {0, "larger than 64 MiB"}, {}};
    }
    return r;
}

// The file checked as a whole, each peer built when it is used (the sender it routes to, the
// listener's initiator found by its key).
peertable::Built buildTable(const std::shared_ptr<const std::string> &text,
                           const std::shared_ptr<const peertable::Own> &own)
{
    auto scanned = peers::scan(text);
    if (!scanned.lines)
        return {nullptr, std::move(scanned.problem)};
    return peertable::build(std::move(scanned.lines), own);
}

} // namespace

PeersWatch::PeersWatch(std::string path, const identity::Identity &own, Clock::duration interval)
    : m_path(std::move(path)), m_own(peertable::makeOwn(own)), m_interval(interval)
{
    // The first look decides at once: nothing older could stay in force meanwhile. A file
    // that may be half-written is read once more a moment later.
    look(Clock::now());
    if (m_pending) {
        std::this_thread::sleep_for(kSettle);
        look(Clock::now());
    }
}

std::shared_ptr<PeersWatch> PeersWatch::watched(std::string path, const identity::Identity &own)
{
    auto w = std::make_shared<PeersWatch>(std::move(path), own);
    watcher::watch(w);
    return w;
}

std::shared_ptr<const peertable::PeerTable> PeersWatch::get()
{
    if (m_rewatch.load(std::memory_order_relaxed) && m_rewatch.exchange(false))
        watcher::watch(weak_from_this());
    std::lock_guard lock(m_mutex);
    return m_table;
}

Status PeersWatch::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void PeersWatch::afterFork()
{
    ::new (&m_looking) std::mutex;
    ::new (&m_mutex) std::mutex;
    if (!weak_from_this().expired())
        m_rewatch.store(true);
}

bool PeersWatch::settled(const std::string &text, Clock::time_point now)
{
    if (!m_pending || *m_pending != text) {
        m_pending = text;
        m_pendingSince = now;
    }
    return now - m_pendingSince >= kSettle;
}

Clock::time_point PeersWatch::look(Clock::time_point now)
{
    std::lock_guard looking(m_looking);
    // Tables that no sender or receiver holds any more go here, on this thread, never on the
    // receiver's: freeing a large one takes time.
    std::erase_if(m_retired, [](const auto &t) { return t.use_count() == 1; });

    Read r = readFile(m_path, m_text ? m_text->size() : 0);
    if (r.refused) {
        m_pending.reset();
        refuse(*r.refused, std::move(r.problem));
        return now + m_interval;
    }
    if (m_text && r.text == *m_text) { // unchanged since it was taken
        m_pending.reset();
        return now + m_interval;
    }
    std::shared_ptr<const peertable::PeerTable> previous = get();
    if (mayBeHalfWritten(r.text, bool(previous)) && !settled(r.text, now)) {
        if (!previous)
            refuse(FileState::Refused, {0, "being written (its last line has no newline yet)"});
        return now + kSettle;
    }
    m_pending.reset();

    auto text = std::make_shared<const std::string>(std::move(r.text));
    auto built = buildTable(text, m_own);
    if (!built.keyed) {
        refuse(FileState::Refused, std::move(built.problem));
        return now + m_interval;
    }
    take(std::move(built.keyed), std::move(text));
    if (previous)
        m_retired.push_back(std::move(previous));
    return now + m_interval;
}

void PeersWatch::refuse(FileState state, peers::Problem problem)
{
    std::shared_ptr<const peertable::PeerTable> dropped;
    bool report = false, kept = false;
    {
        std::lock_guard lock(m_mutex);
        report = m_status.state != state || m_status.problem.text() != problem.text();
        m_status = {state, problem};
        if (state == FileState::Closed)
            dropped = std::move(m_table);
        kept = bool(m_table);
    }
    m_text.reset(); // the last good text again is taken again
    if (dropped)
        m_retired.push_back(std::move(dropped));
    if (report && debugEnabled())
        debugLine("peers file %s: %s; %s", m_path.c_str(), problem.text().c_str(),
                  kept ? "keeping the last good one" : "nothing is sent or taken until it is fixed");
}

void PeersWatch::take(std::shared_ptr<const peertable::PeerTable> table, std::shared_ptr<const std::string> text)
{
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        report = m_status.state != FileState::Good && m_everTaken;
        m_status = {};
        m_table = std::move(table);
    }
    m_text = std::move(text);
    m_everTaken = true;
    if (report && debugEnabled())
        debugLine("peers file %s: in force again", m_path.c_str());
}

Status check(const std::string &path, const identity::Identity *own)
{
    Read r = readFile(path, 0);
    if (r.refused)
        return {*r.refused, std::move(r.problem)};
    // What a listener would make of it: the same checks as a sender's, which are quicker.
    auto scanned = peers::scan(std::make_shared<const std::string>(std::move(r.text)));
    if (!scanned.lines)
        return {FileState::Refused, std::move(scanned.problem)};
    if (own) {
        auto built = peertable::build(std::move(scanned.lines), peertable::makeOwn(*own));
        if (!built.keyed)
            return {FileState::Refused, std::move(built.problem)};
    }
    return {};
}

} // namespace vaduv::peerswatch
