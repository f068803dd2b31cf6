// SPDX-License-Identifier: MIT
#ifndef DESKTOP_HANDLERS_H
#define DESKTOP_HANDLERS_H

#include <QObject>
#include <functional>

namespace desktop {

// Every event handler runs through here: an error that escapes it ends the handler,
// what it did before stays done, and the error box shows the message. Nothing is
// ever thrown into Qt's event loop.
void runHandler(const std::function<void()> &handler) noexcept;

// Connects a signal to a handler method that runs through runHandler.
template <typename Sender, typename Signal, typename Receiver>
QMetaObject::Connection connectHandler(Sender *sender, Signal signal, Receiver *receiver,
                                       void (Receiver::*handler)())
{
    return QObject::connect(sender, signal, receiver, [receiver, handler] {
        runHandler([receiver, handler] { (receiver->*handler)(); });
    });
}

} // namespace desktop

#endif
