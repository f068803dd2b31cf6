// SPDX-License-Identifier: MIT
#ifndef DESKTOP_THREAD_H
#define DESKTOP_THREAD_H

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace desktop {

// A worker thread in the manner of a classic desktop thread class: the system thread
// exists, suspended, as soon as the object does, so its identifier is known before it
// runs; resume() lets execute() run. With free-on-terminate set the object deletes
// itself when execute() returns, and the owner must let go of it once resumed.
// A thread that is destroyed without being resumed ends without running execute().
class Thread
{
public:
    // Raises ThreadError "Thread creation error: %s" when the system refuses a thread.
    Thread();
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // The system's thread id (the kernel's on Linux, GetCurrentThreadId on Windows).
    uint32_t ThreadID() const { return m_threadId; }

    bool FreeOnTerminate = false;

    // Raises ThreadError "Thread Error: %s (%d)" when the thread cannot be resumed.
    void Resume();

    // Runs call on the UI thread and waits until it has run.
    static void Synchronize(const std::function<void()> &call);

    // Waits until every Thread of the process has ended, at most for timeout.
    static bool waitForAll(std::chrono::milliseconds timeout);

    // The message of a creation failure: the system's text without trailing blanks,
    // line breaks or full stops.
    static QString creationErrorMessage(const std::error_code &code);
    static QString resumeErrorMessage(const std::error_code &code);

protected:
    virtual void Execute() = 0;

private:
    enum class State { Suspended, Resumed, Cancelled };
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    State m_state = State::Suspended;
    bool m_started = false;
    uint32_t m_threadId = 0;
    std::thread m_thread;
};

} // namespace desktop

#endif
