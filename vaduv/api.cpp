// SPDX-License-Identifier: MIT
// The exported C entry points: argument checks and the mapping onto the internal pieces.
// Nothing here may throw across the C boundary.
#include "defines.h"
#include <vaduv/version.h>

#include "delivery.h"
#include "error.h"
#include "sealed/keys.h"
#include "listener.h"
#include "protocol.h"
#include "sealed/seal.h"
#include "sender.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// Turns each exported C call into a call on the internal pieces and its outcome into a plain
// number. The requesting calls clear the last error, build a message where one is sent, and record
// a failure through fail, so that the caller can read it afterwards with vaduv_LastError. The
// recording calls go through sendCall, and the two peers file calls share report. Exceptions
// caught on the way become VADUV_ERR_SYSTEM.
static_assert(VADUV_SEAL_OVERHEAD == vaduv::seal::kOverhead, "the header states the seal's size");

std::string_view text(const char *s)
{
    return s ? std::string_view(s) : std::string_view(); // a null text counts as empty
}

// Folds every negative value into -1. Other values pass through a 16-bit cast, so a caller of this
// helper must hand it a number that fits.
int16_t result(int r)
{
    return r < 0 ? -1 : int16_t(r);
}

// When a request did not fit, names the first text (in wire order) at which the room ran out.
int tooLongAt(std::size_t room, std::initializer_list<std::pair<std::string_view, int>> texts)
{
    // The lengths add up until they exceed the room. With room 10 and texts of 4, 5 and 3 bytes,
    // used goes 4, 9, 12, so the third text's code is returned, although the first two took most
    // of the space. A sum equal to the room still fits.
    std::size_t used = 0;
    for (const auto &[t, code] : texts) {
        used += t.size();
        if (used > room)
            return code;
    }
    // Reached when the texts alone fit the room, so no single one can be named and the general
    // code stays.
    return VADUV_ERR_TOO_LONG;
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
        // Cleared before the exchange, so that the code read after a failure belongs to this call
        // and not to an earlier one.
        vaduv::clearError();
        // Any non-negative outcome is reported as 0; the number itself is passed on only by
        // vaduv_Ping.
        if (vaduv::exchange(ip, port, m) >= 0)
            return 0;
        // The general code is replaced by one naming a field. The room is reduced by
        // keys::overhead() first, so the same texts can fit or not depending on the keys in use.
        // The list must keep the wire order, since tooLongAt blames the text at which the sum
        // passes the limit.
        if (vaduv::lastError() == VADUV_ERR_TOO_LONG)
            vaduv::fail(tooLongAt(VADUV_CALL_TEXT_ROOM - vaduv::keys::overhead(),
                                  {{m.call.recorderId, VADUV_ERR_TOO_LONG_RECORDER_ID},
                                   {m.call.extension, VADUV_ERR_TOO_LONG_EXTENSION},
                                   {m.call.user, VADUV_ERR_TOO_LONG_USER},
                                   {m.call.comment, VADUV_ERR_TOO_LONG_COMMENT},
                                   {m.call.dialedNumber, VADUV_ERR_TOO_LONG_DIALED_NUMBER},
                                   {m.call.callerId, VADUV_ERR_TOO_LONG_CALLER_ID}}));
        return -1;
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

} // namespace

extern "C" {

VADUV_API int16_t VADUV_CALL vaduv_Enable(uint16_t localPort)
{
    try {
        vaduv::clearError();
        return result(vaduv::enable(localPort));
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

VADUV_API int16_t VADUV_CALL vaduv_Disable(void)
{
    try {
        vaduv::clearError();
        return result(vaduv::disable());
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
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
        vaduv::clearError();
        // The exchange's non-negative number reaches the caller here, so a result of 0 or more
        // means success, not just 0.
        return result(vaduv::exchange(ip, port, m));
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

VADUV_API int16_t VADUV_CALL vaduv_SendStatus(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, int16_t status)
{
    try {
        vaduv::proto::Message m;
        m.header.type = vaduv::proto::Type::Status;
        m.status = {channel, status, text(recorderId), text(extension)};
        vaduv::clearError();
        if (vaduv::exchange(ip, port, m) >= 0)
            return 0;
        // A status message has its own room and only two texts, hence a separate list from the one
        // in sendCall.
        if (vaduv::lastError() == VADUV_ERR_TOO_LONG)
            vaduv::fail(tooLongAt(VADUV_STATUS_TEXT_ROOM - vaduv::keys::overhead(),
                                  {{m.status.recorderId, VADUV_ERR_TOO_LONG_RECORDER_ID},
                                   {m.status.extension, VADUV_ERR_TOO_LONG_EXTENSION}}));
        return -1;
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

// This call, vaduv_StopRec and vaduv_SetFields take the same arguments and differ only in the
// message type given to sendCall.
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

VADUV_API int16_t VADUV_CALL vaduv_SetKey(const uint8_t *key, const uint8_t *nextKey)
{
    try {
        vaduv::clearError();
        // keys::set returns an error code, not a negative result, so it is compared with VADUV_OK
        // and has to be recorded through fail here.
        const int err = vaduv::keys::set(key, nextKey);
        return err == VADUV_OK ? 0 : int16_t(vaduv::fail(err));
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

VADUV_API int16_t VADUV_CALL vaduv_SetIdentity(const char *identityFile, const char *peersFile)
{
    try {
        vaduv::clearError();
        // Filled by setIdentity and handed to fail together with the code, so the failure carries
        // a text beyond the code's own.
        std::string detail;
        const int err = vaduv::keys::setIdentity(identityFile, peersFile, detail);
        return err == VADUV_OK ? 0 : int16_t(vaduv::fail(err, std::move(detail)));
    } catch (...) {
        return int16_t(vaduv::fail(VADUV_ERR_SYSTEM));
    }
}

namespace {

int32_t report(const vaduv::keys::PeersReport &r, uint32_t *line, char *reason, uint32_t reasonSize)
{
    // A negative state is a failure: it is recorded with its detail, and the caller's line and
    // reason are left unwritten.
    if (r.state < 0)
        return vaduv::fail(r.error, r.detail);
    if (line)
        *line = r.problem.line;
    // Both outputs are optional. The size test also guards the subtraction below, because 0 - 1 in
    // unsigned arithmetic would wrap to a huge limit.
    if (reason && reasonSize > 0) {
        // One byte is kept for the terminator, and a longer reason is cut. With reasonSize 8 and a
        // reason of 12 bytes, 7 are copied and the zero goes to index 7.
        const std::size_t n = std::min<std::size_t>(r.problem.reason.size(), reasonSize - 1);
        std::memcpy(reason, r.problem.reason.data(), n);
        reason[n] = '\0';
    }
    return r.state;
}

} // namespace

VADUV_API int32_t VADUV_CALL vaduv_PeersFileState(uint32_t *line, char *reason, uint32_t reasonSize)
{
    try {
        vaduv::clearError();
        return report(vaduv::keys::peersReport(), line, reason, reasonSize);
    } catch (...) {
        return vaduv::fail(VADUV_ERR_SYSTEM);
    }
}

VADUV_API int32_t VADUV_CALL vaduv_CheckPeersFile(const char *peersFile, uint32_t *line, char *reason,
                                                  uint32_t reasonSize)
{
    try {
        vaduv::clearError();
        // Unlike vaduv_PeersFileState, which passes on the report keys already offers, this one
        // asks for a report on the file named by the caller.
        return report(vaduv::keys::checkPeersFile(peersFile), line, reason, reasonSize);
    } catch (...) {
        return vaduv::fail(VADUV_ERR_SYSTEM);
    }
}

VADUV_API int VADUV_CALL vaduv_LastError(void)
{
    // No clearError here or in vaduv_LastErrorDetail: it would wipe what the caller is asking for.
    return vaduv::lastError();
}

VADUV_API const char *VADUV_CALL vaduv_LastErrorDetail(void)
{
    return vaduv::lastErrorDetail();
}

VADUV_API const char *VADUV_CALL vaduv_StrError(int code)
{
    return vaduv::errorText(code);
}

VADUV_API uint32_t VADUV_CALL vaduv_Version(void)
{
    return VADUV_VERSION_HEX;
}

VADUV_API const char *VADUV_CALL vaduv_VersionString(void)
{
    return VADUV_VERSION_STRING;
}

} // extern "C"
