// SPDX-License-Identifier: MIT
// Records what the library hands to its handlers, for tests that wait for deliveries.
#ifndef TESTS_SUPPORT_HANDLER_RECORDER_H
#define TESTS_SUPPORT_HANDLER_RECORDER_H

#include "defines.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vaduv::test {

using namespace std::chrono_literals;

struct Command {
    std::string command, recorderId;
    std::int16_t channel = 0;
    std::string extension, user, comment, dialedNumber, callerId;
    std::int16_t callType = 0;
};

struct StatusReport {
    std::string command, recorderId;
    std::int32_t channel = 0;
    std::string extension;
    std::int16_t status = 0;
};

// Collects what the handlers receive; register onCommand and onStatus with vaduv_SetCallback.
class Recorder {
public:
    static Recorder &instance();
    static void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                                     const char *extension, const char *user, const char *comment,
                                     const char *dialedNumber, const char *callerId,
                                     int16_t callType);
    static void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                                    const char *extension, int16_t status);

    void clear();
    std::vector<Command> commands();
    std::vector<StatusReport> reports();
    // Waits until pred(commands, reports) holds, at most timeout.
    bool waitFor(const std::function<bool(const std::vector<Command> &,
                                          const std::vector<StatusReport> &)> &pred,
                 std::chrono::milliseconds timeout = 3s);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Command> m_commands;
    std::vector<StatusReport> m_reports;
};

} // namespace vaduv::test

#endif
