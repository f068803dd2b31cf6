// SPDX-License-Identifier: MIT
#include "delivery.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vaduv {
namespace {

// Atomic because setCallbacks() may run while a receiver calls Handlers::registered(). Each
// pointer is stored and loaded on its own.
std::atomic<TCommandCallback> g_onCommand{nullptr};
std::atomic<TStatusCallback> g_onStatus{nullptr};

bool isCommand(proto::Type t)
{
    return t == proto::Type::Start || t == proto::Type::Stop || t == proto::Type::SetFields;
}

} // namespace

void setCallbacks(TCommandCallback onCommand, TStatusCallback onStatus)
{
    g_onCommand.store(onCommand);
    g_onStatus.store(onStatus);
}

// Returns a copy, so a later setCallbacks() does not change the handlers a caller already holds.
Handlers Handlers::registered()
{
    return {g_onCommand.load(), g_onStatus.load()};
}

// At most one slot survives. For a Status request with only onCommand registered both are null,
// and the result tests false.
Handlers Handlers::forType(proto::Type t) const
{
    return {isCommand(t) ? onCommand : nullptr, t == proto::Type::Status ? onStatus : nullptr};
}

// Expects handlers already narrowed by forType(): the command branch is tried first and treats any
// type but Start and Stop as a set-fields command. With both slots null nothing is called.
void Delivery::deliver(const proto::Message &m, Handlers handlers, std::mutex &oneAtATime)
{
    // Each text goes behind the previous terminator, so all the pointers stay valid together
    // during the call: "ab" moves used from 0 to 3, a following "c" to 5.
    std::size_t used = 0;
    auto copy = [&](std::string_view s) {
        char *p = m_texts.data() + used;
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        used += s.size() + 1;
        return static_cast<const char *>(p);
    };
    if (handlers.onCommand) {
        const char *command = m.header.type == proto::Type::Start ? VADUV_CMD_RECORD
            : m.header.type == proto::Type::Stop                   ? VADUV_CMD_STOP_REC
                                                                   : VADUV_CMD_SET_FIELDS;
        const proto::Call &c = m.call;
        const char *recorder = copy(c.recorderId);
        const char *extension = copy(c.extension);
        const char *user = copy(c.user);
        const char *comment = copy(c.comment);
        const char *dialed = copy(c.dialedNumber);
        const char *caller = copy(c.callerId);
        // Taken only now, so the copying above holds up no other receiver. m_texts is filled
        // without the lock, which means one Delivery must not be used by two threads at once.
        std::lock_guard one(oneAtATime);
        // The handler takes the low 16 bits, read as signed.
        handlers.onCommand(command, recorder, std::int16_t(std::uint16_t(std::uint32_t(c.channel))),
                           extension, user, comment, dialed, caller,
                           std::int16_t(std::uint16_t(std::uint32_t(c.callType))));
    } else if (handlers.onStatus) {
        const proto::Status &s = m.status;
        const char *recorder = copy(s.recorderId);
        const char *extension = copy(s.extension);
        std::lock_guard one(oneAtATime);
        handlers.onStatus(VADUV_CMD_STATUS, recorder, s.channel, extension, s.status);
    }
}

} // namespace vaduv
