// SPDX-License-Identifier: MIT
// The application's handlers: which are registered, and handing a request to one.
#ifndef VADUV_DELIVERY_H
#define VADUV_DELIVERY_H

#include "defines.h"
#include "protocol.h"

#include <array>
#include <mutex>

namespace vaduv {

// Either may be null; a null slot is never called. Any thread, any time.
void setCallbacks(TCommandCallback onCommand, TStatusCallback onStatus);

// The handlers registered at one moment (a datagram's arrival).
struct Handlers {
    static Handlers registered();
    // The one that takes a request of type t (null: nobody takes it).
    Handlers forType(proto::Type t) const;
    explicit operator bool() const { return onCommand || onStatus; }

    TCommandCallback onCommand = nullptr;
    TStatusCallback onStatus = nullptr;
};

// Calls handlers with a request's fields, texts as zero-terminated copies (a handler may keep
// nothing past its return, and the datagram holds no terminators).
class Delivery {
public:
    // oneAtATime is held while the handler runs: one handler at a time in the process,
    // whichever receiver delivers it.
    void deliver(const proto::Message &m, Handlers handlers, std::mutex &oneAtATime);

private:
    // Every text of a datagram fits, with its terminator, since the datagram held them.
    std::array<char, proto::kMaxDatagram + 8> m_texts{};
};

} // namespace vaduv

#endif // VADUV_DELIVERY_H
