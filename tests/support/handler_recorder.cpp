// SPDX-License-Identifier: MIT
#include "handler_recorder.h"

namespace vaduv::test {

// The static handlers append each delivered command or status report to vectors in one
// process-wide recorder and wake its waiters, while tests read copies or block in waitFor(). One
// mutex guards both vectors, so deliveries may arrive on another thread. Entries stay from test to
// test until clear() runs.
Recorder &Recorder::instance()
{
    static Recorder r;
    return r;
}

void VADUV_CALL Recorder::onCommand(const char *command, const char *recorderId, int16_t channel,
                                    const char *extension, const char *user, const char *comment,
                                    const char *dialedNumber, const char *callerId,
                                    int16_t callType)
{
    Recorder &r = instance();
    std::lock_guard lock(r.m_mutex);
    r.m_commands.push_back({command, recorderId, channel, extension, user, comment, dialedNumber,
                            callerId, callType});
    r.m_changed.notify_all();
}

void VADUV_CALL Recorder::onStatus(const char *command, const char *recorderId, int32_t channel,
                                   const char *extension, int16_t status)
{
    Recorder &r = instance();
    std::lock_guard lock(r.m_mutex);
    r.m_reports.push_back({command, recorderId, channel, extension, status});
    r.m_changed.notify_all();
}

void Recorder::clear()
{
    std::lock_guard lock(m_mutex);
    m_commands.clear();
    m_reports.clear();
}

std::vector<Command> Recorder::commands()
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::vector<StatusReport> Recorder::reports()
{
    std::lock_guard lock(m_mutex);
    return m_reports;
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Command> &,
                                                const std::vector<StatusReport> &)> &pred,
                       std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before the first sleep, so an earlier delivery counts, and its last
    // value is returned on timeout. It runs with m_mutex held: calling commands(), reports() or
    // clear() from it would lock that mutex twice.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_commands, m_reports); });
}

} // namespace vaduv::test
