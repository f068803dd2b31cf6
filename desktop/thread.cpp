// SPDX-License-Identifier: MIT
#include "thread.h"
#include "errors.h"
#include "uithread.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace desktop {

namespace {

// The system's id of the calling thread, as its tools show it (ps -L, Task Manager).
uint32_t systemThreadId()
{
#ifdef _WIN32
    return uint32_t(GetCurrentThreadId());
#else
    return uint32_t(gettid());
#endif
}

std::mutex liveMutex;
std::condition_variable liveChanged;
int liveThreads = 0;

void countThread(int delta)
{
    std::lock_guard lock(liveMutex);
    liveThreads += delta;
    liveChanged.notify_all();
}

} // namespace

Thread::Thread()
{
    try {
        m_thread = std::thread(&Thread::run, this);
    } catch (const std::system_error &e) {
        throw ThreadError(creationErrorMessage(e.code()));
    }
    // Counted before the constructor returns, so before Resume can be called; the worker is still
    // suspended and its matching -1 cannot come first.
    countThread(+1);
    std::unique_lock lock(m_mutex);
    // Waits until run() has stored the thread id, so ThreadID() can read it without the lock once
    // construction is done.
    m_wake.wait(lock, [this] { return m_started; });
}

Thread::~Thread()
{
    // A free-on-terminate thread deletes itself from its own thread, after detaching.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            // Cancels just a thread that was not resumed; without this, run() would wait forever
            // and the join below with it.
            if (m_state == State::Suspended)
                m_state = State::Cancelled;
        }
        m_wake.notify_all();
        m_thread.join();
    }
}

void Thread::run()
{
    {
        std::unique_lock lock(m_mutex);
        m_threadId = systemThreadId();
        m_started = true;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_state != State::Suspended; });
        if (m_state == State::Cancelled) {
            lock.unlock();
            countThread(-1);
            return;
        }
    }

    Execute();

    if (FreeOnTerminate) {
        m_thread.detach();
        delete this;
    }
    // Touches namespace state only, because the object may already be deleted here.
    countThread(-1);
}

void Thread::Resume()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Suspended)
            throw ThreadError(resumeErrorMessage(std::make_error_code(std::errc::invalid_argument)));
        m_state = State::Resumed;
    }
    m_wake.notify_all();
}

void Thread::Synchronize(const std::function<void()> &call)
{
    runOnUi(call);
}

bool Thread::waitForAll(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(liveMutex);
    // False means the time ran out with threads still counted; one that is neither resumed nor
    // destroyed keeps the count above zero.
    return liveChanged.wait_for(lock, timeout, [] { return liveThreads == 0; });
}

QString Thread::creationErrorMessage(const std::error_code &code)
{
    QString text = QString::fromLocal8Bit(code.message());
    // Strips any mix of blanks and full stops from the end: "Access is denied.\r\n" loses the line
    // break, then the stop, and gives "Access is denied". The test for empty comes first because
    // back() needs at least one character.
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == u'.'))
        text.chop(1);
    return QStringLiteral("Thread creation error: %1").arg(text);
}

QString Thread::resumeErrorMessage(const std::error_code &code)
{
    return QStringLiteral("Thread Error: %1 (%2)")
            .arg(QString::fromLocal8Bit(code.message()))
            .arg(code.value());
}

} // namespace desktop
