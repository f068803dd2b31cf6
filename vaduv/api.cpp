// SPDX-License-Identifier: MIT
// The exported C entry points: argument checks and the mapping onto the internal pieces.
// Nothing here may throw across the C boundary.
#include "defines.h"

#include "listener.h"
#include "protocol.h"
#include "sender.h"

namespace {

std::string_view text(const char *s)
{
    return s ? std::string_view(s) : std::string_view(); // a null text counts as empty
}

int16_t result(int r)
{
    return r < 0 ? -1 : int16_t(r);
}

int16_t sendCall(vaduv::proto::Type type, const char *ip, uint16_t port, const char *recorderId,
                 int32_t channel, const char *extension, const char *user, const char *comment,
                 const char *dialedNumber, const char *callerId, int32_t callType) noexcept
{
    try {
        vaduv::proto::Message m;
        m.header.type = type;
        m.call = {channel, callType, text(recorderId), text(extension), text(user),
                  text(comment), text(dialedNumber), text(callerId)};
        return vaduv::exchange(ip, port, m) < 0 ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

VADUV_API int16_t VADUV_CALL vaduv_Enable(uint16_t localPort)
{
    try {
        return result(vaduv::enable(localPort));
    } catch (...) {
        return -1;
    }
}

VADUV_API int16_t VADUV_CALL vaduv_Disable(void)
{
    try {
        return result(vaduv::disable());
    } catch (...) {
        return -1;
    }
}

VADUV_API void VADUV_CALL vaduv_SetCallback(TCommandCallback onCommand, TStatusCallback onStatus)
{
    vaduv::setCallbacks(onCommand, onStatus);
}

VADUV_API int16_t VADUV_CALL vaduv_Ping(const char *ip, uint16_t port)
{
    try {
        vaduv::proto::Message m;
        m.header.type = vaduv::proto::Type::Ping;
        return result(vaduv::exchange(ip, port, m));
    } catch (...) {
        return -1;
    }
}

VADUV_API int16_t VADUV_CALL vaduv_SendStatus(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, int16_t status)
{
    try {
        vaduv::proto::Message m;
        m.header.type = vaduv::proto::Type::Status;
        m.status = {channel, status, text(recorderId), text(extension)};
        return vaduv::exchange(ip, port, m) < 0 ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

VADUV_API int16_t VADUV_CALL vaduv_StartRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType)
{
    return sendCall(vaduv::proto::Type::Start, ip, port, recorderId, channel, extension, user,
                    comment, dialedNumber, callerId, callType);
}

VADUV_API int16_t VADUV_CALL vaduv_StopRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType)
{
    return sendCall(vaduv::proto::Type::Stop, ip, port, recorderId, channel, extension, user,
                    comment, dialedNumber, callerId, callType);
}

VADUV_API int16_t VADUV_CALL vaduv_SetFields(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType)
{
    return sendCall(vaduv::proto::Type::SetFields, ip, port, recorderId, channel, extension,
                    user, comment, dialedNumber, callerId, callType);
}

} // extern "C"
