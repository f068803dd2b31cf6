// SPDX-License-Identifier: MIT
#include "uithread_p.h"
#include "handlers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <mutex>
#include <semaphore>

namespace desktop {

namespace {

std::mutex dispatcherMutex;
UiDispatcher *currentDispatcher = nullptr;

const QEvent::Type callEventType = QEvent::Type(QEvent::registerEventType());

// Runs its call when delivered; wakes a waiting caller when destroyed, whether
// it ran or was dropped with the dispatcher.
class CallEvent : public QEvent
{
public:
    CallEvent(std::function<void()> call, std::binary_semaphore *done)
        : QEvent(callEventType), m_call(std::move(call)), m_done(done) {}
    ~CallEvent() override
    {
        if (m_done)
            m_done->release();
    }
    void run() const { runHandler(m_call); }

private:
    std::function<void()> m_call;
    std::binary_semaphore *m_done;
};

bool post(std::function<void()> call, std::binary_semaphore *done)
{
    std::lock_guard lock(dispatcherMutex);
    if (!currentDispatcher)
        return false;
    // postEvent never waits for the UI thread, so holding the lock here cannot deadlock.
    QCoreApplication::postEvent(currentDispatcher, new CallEvent(std::move(call), done));
    return true;
}

} // namespace

UiDispatcher::UiDispatcher()
{
    std::lock_guard lock(dispatcherMutex);
    currentDispatcher = this;
}

UiDispatcher::~UiDispatcher()
{
    std::lock_guard lock(dispatcherMutex);
    currentDispatcher = nullptr;
    // QObject's destructor deletes the events still queued, which wakes their waiters.
}

bool UiDispatcher::event(QEvent *event)
{
    if (event->type() == callEventType) {
        static_cast<CallEvent *>(event)->run();
        return true;
    }
    return QObject::event(event);
}

bool isUiThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void postToUi(std::function<void()> call)
{
    post(std::move(call), nullptr);
}

void applyOnUi(std::function<void()> update)
{
    if (isUiThread())
        runHandler(update);
    else
        post(std::move(update), nullptr);
}

void runOnUi(std::function<void()> call)
{
    if (isUiThread()) {
        runHandler(call);
        return;
    }
    std::binary_semaphore done(0);
    if (post(std::move(call), &done))
        done.acquire();
}

} // namespace desktop
