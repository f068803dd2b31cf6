// SPDX-License-Identifier: MIT
#ifndef TESTS_FAKE_VADUV_H
#define TESTS_FAKE_VADUV_H

// A test double of the vaduv library: it records every call with its arguments, answers
// with the result a test sets, and delivers commands and status reports from a thread of
// its own, as the real library does.

#include "defines.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace fake {

struct Call
{
    QString function;           // "vaduv_StartRec", ...
    QByteArray ip;              // texts exactly as the window passed them (Windows-1252)
    int port = -1;              // the uint16_t port as received
    QByteArray recorderId, extension, user, comment, dialedNumber, callerId;
    int32_t channel = 0;
    int32_t callType = 0;
    int16_t status = 0;
    TCommandCallback onCommand = nullptr;
    TStatusCallback onStatus = nullptr;
    bool busyCursor = false;    // an override cursor was set while the call ran
};

// Resets the record, the results and the registered handlers.
void reset();

// Forgets the calls recorded so far; results and handlers stay.
void clearCalls();

QList<Call> calls();
QList<QString> functionNames();

// What the next calls of a function return (default 0). A ping may also be given a
// delay, to hold the caller like a slow peer.
void setResult(const QString &function, int16_t result);
void setPingDelay(int milliseconds);

// Called from within the fake entry point when a call arrives (e.g. to count or block).
void setOnCall(std::function<void(const Call &)> hook);

TCommandCallback commandHandler();
TStatusCallback statusHandler();

struct Command
{
    QByteArray command, recorderId;
    int16_t channel = 0;
    QByteArray extension, user, comment, dialedNumber, callerId;
    int16_t callType = 0;
};

// Calls the registered command/status handler from a new thread and waits for that thread.
// Returns false when no handler is registered.
bool deliverCommand(const Command &command);
bool deliverStatus(const QByteArray &command, const QByteArray &recorderId, int32_t channel,
                   const QByteArray &extension, int16_t status);

} // namespace fake

#endif
