// SPDX-License-Identifier: MIT
#include "fake_vaduv.h"

#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

namespace fake {

namespace {

// Implements the vaduv_ C functions by recording their arguments instead of contacting anyone.
// Each function fills a Call and passes it to enter(), which stores it, runs the test's hook and
// returns the result chosen with setResult(), or 0. In the other direction, deliverCommand() and
// deliverStatus() call the handlers last given to vaduv_SetCallback, from a thread of their own.
// The mutex guards record, results and onCall, while the handler slots and the ping delay are
// atomics; reset() puts all of them back to their initial state.
std::mutex mutex;
QList<Call> record;
std::map<QString, int16_t> results;
std::function<void(const Call &)> onCall;
std::atomic<TCommandCallback> commandSlot{nullptr};
std::atomic<TStatusCallback> statusSlot{nullptr};
std::atomic<int> pingDelayMs{0};

// Copies the characters, so a recorded call outlives the caller's buffers. A null pointer is
// recorded as an empty string, so a test cannot tell the two apart.
QByteArray text(const char *s)
{
    return QByteArray(s ? s : "");
}

int16_t enter(Call call)
{
    // Only the UI thread may look at the override cursor.
    if (QGuiApplication::instance() && QThread::currentThread() == qApp->thread())
        call.busyCursor = QGuiApplication::overrideCursor() != nullptr;
    // The hook is copied under the lock and run after it is released. It may therefore call
    // calls(), setResult() or even another vaduv_ function; with the non-recursive mutex held,
    // that would deadlock.
    std::function<void(const Call &)> hook;
    int16_t result = 0;
    {
        std::lock_guard lock(mutex);
        record.append(call);
        hook = onCall;
        // The result is settled before the hook runs, so a setResult() made inside the hook counts
        // from the next call on. After setResult("vaduv_Ping", -1) each ping returns -1 until the
        // entry is changed or reset() clears it.
        if (auto it = results.find(call.function); it != results.end())
            result = it->second;
    }
    if (hook)
        hook(call);
    return result;
}

// Builds the Call for the three functions that share this parameter list; function is the exported
// name, the key by which enter() looks up the result.
Call request(const char *function, const char *ip, uint16_t port, const char *recorderId,
             int32_t channel, const char *extension, const char *user, const char *comment,
             const char *dialedNumber, const char *callerId, int32_t callType)
{
    Call c;
    c.function = QString::fromLatin1(function);
    c.ip = text(ip);
    c.port = port;
    c.recorderId = text(recorderId);
    c.channel = channel;
    c.extension = text(extension);
    c.user = text(user);
    c.comment = text(comment);
    c.dialedNumber = text(dialedNumber);
    c.callerId = text(callerId);
    c.callType = callType;
    return c;
}

} // namespace

// Also forgets the handlers, so deliverCommand() and deliverStatus() return false until
// vaduv_SetCallback is called again. It does not wait for a call or delivery still running on
// another thread.
void reset()
{
    std::lock_guard lock(mutex);
    record.clear();
    results.clear();
    onCall = nullptr;
    commandSlot = nullptr;
    statusSlot = nullptr;
    pingDelayMs = 0;
}

// Drops only the record: results, hook, handlers and ping delay stay, so a test can set up first
// and then look at the calls of one step.
void clearCalls()
{
    std::lock_guard lock(mutex);
    record.clear();
}

// Returns a copy taken under the lock, which later calls do not change.
QList<Call> calls()
{
    std::lock_guard lock(mutex);
    return record;
}

QList<QString> functionNames()
{
    // Takes no lock itself, since calls() does; holding it here would deadlock. The names come in
    // the order the calls were recorded, repeats included.
    QList<QString> names;
    for (const Call &c : calls())
        names.append(c.function);
    return names;
}

void setResult(const QString &function, int16_t result)
{
    std::lock_guard lock(mutex);
    // The key must be the full exported name, such as "vaduv_StopRec"; a later value for the same
    // name replaces the earlier one.
    results[function] = result;
}

void setPingDelay(int milliseconds)
{
    pingDelayMs = milliseconds;
}

// The hook runs on whichever thread made the vaduv_ call, after that call has been recorded. An
// empty function removes it.
void setOnCall(std::function<void(const Call &)> hook)
{
    std::lock_guard lock(mutex);
    onCall = std::move(hook);
}

TCommandCallback commandHandler()
{
    return commandSlot;
}

TStatusCallback statusHandler()
{
    return statusSlot;
}

bool deliverCommand(const Command &c)
{
    // Read once, so the pointer tested is the one called even if the slot changes meanwhile.
    const TCommandCallback handler = commandSlot;
    if (!handler)
        return false;
    // Temporary buffers that die with the thread: a handler that keeps a pointer is caught
    // by ASan.
    std::thread([&c, handler] {
        const QByteArray command = c.command, recorderId = c.recorderId, extension = c.extension,
                user = c.user, comment = c.comment, dialed = c.dialedNumber, caller = c.callerId;
        // constData() is never null, so the handler sees "" for an empty field. The join keeps c
        // alive for the thread and means the handler has returned before this function does. A
        // handler that waits for the delivering thread would therefore hang.
        handler(command.constData(), recorderId.constData(), c.channel, extension.constData(),
                user.constData(), comment.constData(), dialed.constData(), caller.constData(),
                c.callType);
    }).join();
    return true;
}

bool deliverStatus(const QByteArray &command, const QByteArray &recorderId, int32_t channel,
                   const QByteArray &extension, int16_t status)
{
    const TStatusCallback handler = statusSlot;
    if (!handler)
        return false;
    // Capturing by reference is sound only because the join comes before the parameters go out of
    // scope.
    std::thread([&] {
        const QByteArray cmd = command, rec = recorderId, ext = extension;
        handler(cmd.constData(), rec.constData(), channel, ext.constData(), status);
    }).join();
    return true;
}

} // namespace fake

extern "C" {

int16_t vaduv_Enable(uint16_t localPort)
{
    fake::Call c;
    c.function = QStringLiteral("vaduv_Enable");
    c.port = localPort;
    return fake::enter(c);
}

int16_t vaduv_Disable(void)
{
    fake::Call c;
    c.function = QStringLiteral("vaduv_Disable");
    return fake::enter(c);
}

void vaduv_SetCallback(TCommandCallback onCommand, TStatusCallback onStatus)
{
    // The slots are filled before enter(), so a hook run by this very call can already deliver to
    // the new handlers. A null handler makes the matching deliver function return false.
    fake::commandSlot = onCommand;
    fake::statusSlot = onStatus;
    fake::Call c;
    c.function = QStringLiteral("vaduv_SetCallback");
    c.onCommand = onCommand;
    c.onStatus = onStatus;
    fake::enter(c);
}

int16_t vaduv_Ping(const char *ip, uint16_t port)
{
    fake::Call c;
    c.function = QStringLiteral("vaduv_Ping");
    c.ip = fake::text(ip);
    c.port = port;
    // The ping is recorded and the hook run before the delay, and the sleep holds no lock. With a
    // delay of 200, another thread can see the ping in calls() while the caller still waits its
    // 200 ms. The delay is read after the hook, which may thus set it for this same ping.
    const int16_t result = fake::enter(c);
    if (const int delay = fake::pingDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return result;
}

int16_t vaduv_SendStatus(const char *ip, uint16_t port, const char *recorderId, int32_t channel,
                         const char *extension, int16_t status)
{
    fake::Call c;
    c.function = QStringLiteral("vaduv_SendStatus");
    c.ip = fake::text(ip);
    c.port = port;
    c.recorderId = fake::text(recorderId);
    c.channel = channel;
    c.extension = fake::text(extension);
    // Fields this function has no parameter for, such as user and comment, keep the defaults of
    // Call.
    c.status = status;
    return fake::enter(c);
}

int16_t vaduv_StartRec(const char *ip, uint16_t port, const char *recorderId, int32_t channel,
                       const char *extension, const char *user, const char *comment,
                       const char *dialedNumber, const char *callerId, int32_t callType)
{
    return fake::enter(fake::request("vaduv_StartRec", ip, port, recorderId, channel, extension,
                                     user, comment, dialedNumber, callerId, callType));
}

int16_t vaduv_StopRec(const char *ip, uint16_t port, const char *recorderId, int32_t channel,
                      const char *extension, const char *user, const char *comment,
                      const char *dialedNumber, const char *callerId, int32_t callType)
{
    return fake::enter(fake::request("vaduv_StopRec", ip, port, recorderId, channel, extension,
                                     user, comment, dialedNumber, callerId, callType));
}

int16_t vaduv_SetFields(const char *ip, uint16_t port, const char *recorderId, int32_t channel,
                        const char *extension, const char *user, const char *comment,
                        const char *dialedNumber, const char *callerId, int32_t callType)
{
    return fake::enter(fake::request("vaduv_SetFields", ip, port, recorderId, channel, extension,
                                     user, comment, dialedNumber, callerId, callType));
}

} // extern "C"
