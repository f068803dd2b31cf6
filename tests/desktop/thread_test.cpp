// SPDX-License-Identifier: MIT
#include "desktop/errors.h"
#include "desktop/thread.h"
#include "desktop/uithread.h"
#include "modal_closer.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Waits, running the UI thread's queue, until done() holds or a generous limit passes.
bool processUntil(const std::function<bool()> &done)
{
    // Each round sleeps 2 ms and handles events for at most about 10 ms, so the limit lies between
    // roughly 2 and 12 seconds. Handling events is essential: a worker inside Synchronize waits
    // for this thread to run its call.
    for (int i = 0; i < 1000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return done();
}

// What a ProbeThread leaves behind for the test to read. It is kept apart from the thread object
// because that object may delete itself, and it must outlive the thread. The flags are atomic
// because the worker writes them while the test polls.
struct Probe
{
    std::atomic<bool> executed{false};
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> tidInside{0};
    std::vector<int> uiOrder;                    // touched on the UI thread only
};

class ProbeThread : public desktop::Thread
{
public:
    ProbeThread(Probe &probe, int synchronizedCalls = 0)
        : m_probe(probe), m_calls(synchronizedCalls) {}
    // Runs before the base class destructor, so destroyed can be true while the base is still
    // finishing. That is why tests call waitForAll after seeing it.
    ~ProbeThread() override { m_probe.destroyed = true; }

protected:
    void Execute() override
    {
        m_probe.tidInside = uint32_t(gettid());
        for (int i = 0; i < m_calls; ++i)
            Synchronize([this, i] { m_probe.uiOrder.push_back(i); });
        // Set after the last Synchronize call, so executed also means that all the synchronized
        // calls were made.
        m_probe.executed = true;
    }

private:
    Probe &m_probe;
    int m_calls;
};

TEST(Thread, IdentifierIsKnownBeforeResumeAndIsTheKernelsOne)
{
    Probe probe;
    auto thread = std::make_unique<ProbeThread>(probe);
    // The identifier is read before Resume and later compared with what gettid() returns inside
    // Execute.
    const uint32_t id = thread->ThreadID();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, uint32_t(gettid()));
    EXPECT_FALSE(probe.executed);
    thread->Resume();
    ASSERT_TRUE(processUntil([&] { return probe.executed.load(); }));
    EXPECT_EQ(probe.tidInside, id);
    thread.reset();                              // joins
    EXPECT_TRUE(desktop::Thread::waitForAll(5s));
}

TEST(Thread, NeverResumedEndsWithoutRunning)
{
    Probe probe;
    {
        ProbeThread thread(probe);
        // Leaving the scope destroys a thread that was never resumed; this must neither hang nor
        // run Execute.
        EXPECT_NE(thread.ThreadID(), 0u);
    }
    EXPECT_FALSE(probe.executed);
    EXPECT_TRUE(desktop::Thread::waitForAll(5s)) << "a thread was left behind";
}

TEST(Thread, FreeOnTerminateDeletesItselfAfterItsSynchronousCallsRanInOrder)
{
    Probe probe;
    auto thread = std::make_unique<ProbeThread>(probe, 50);
    // Must be set before Resume, since afterwards the worker may finish at any time.
    thread->FreeOnTerminate = true;
    thread->Resume();
    // The object may already be deleted here. release() only forgets the pointer and does not
    // touch the object, and until Resume has succeeded the unique_ptr still owns it.
    thread.release();                            // it owns itself now
    ASSERT_TRUE(processUntil([&] { return probe.destroyed.load(); }));
    EXPECT_TRUE(desktop::Thread::waitForAll(5s));
    ASSERT_EQ(probe.uiOrder.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(probe.uiOrder[i], i);
}

TEST(Thread, SynchronousCallsRunWhileAModalDialogIsOpen)
{
    Probe probe;
    ModalCloser closer;
    closer.onOpen = [&](QMessageBox *) {
        auto thread = std::make_unique<ProbeThread>(probe, 20);
        thread->FreeOnTerminate = true;
        thread->Resume();
        thread.release();
    };
    // Close the box only once the worker's calls have run inside its exec().
    closer.closeWhen = [&] { return probe.destroyed.load(); };
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("aguarde"),
                    QMessageBox::Ok);
    box.exec();
    EXPECT_TRUE(probe.destroyed);
    EXPECT_EQ(probe.uiOrder.size(), 20u);
    EXPECT_TRUE(desktop::Thread::waitForAll(5s));
}

TEST(Thread, ResumingTwiceIsAThreadError)
{
    Probe probe;
    ProbeThread thread(probe);
    thread.Resume();
    try {
        thread.Resume();
        FAIL() << "resumed twice";
    } catch (const desktop::ThreadError &e) {
        // 22 is EINVAL on Linux.
        EXPECT_EQ(e.message(), QStringLiteral("Thread Error: Invalid argument (22)"));
    }
    // The refused second call must not disturb the run that the first one started.
    ASSERT_TRUE(processUntil([&] { return probe.executed.load(); }));
}

TEST(Thread, CreationErrorDropsTrailingBlanksAndFullStops)
{
    // This is EAGAIN, which pthread_create reports when the system lacks the resources for another
    // thread.
    const auto code = std::make_error_code(std::errc::resource_unavailable_try_again);
    EXPECT_EQ(desktop::Thread::creationErrorMessage(code),
              QStringLiteral("Thread creation error: Resource temporarily unavailable"));
}

} // namespace
