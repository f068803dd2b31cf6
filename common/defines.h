/* SPDX-License-Identifier: MIT */
/*
 * vaduv: steering call recording over UDP.
 *
 * The C interface shared by the library and the programs that bind it.
 *
 * Texts are zero-terminated 8-bit strings in the ANSI code page (Windows-1252),
 * owned by the caller and read only for the duration of the call. A null text
 * counts as an empty one. Every int16_t result is -1 on failure.
 *
 * Handlers are called on the library's receiver thread, one at a time, in the
 * order the datagrams arrive. The texts they receive are never null and live
 * only until the handler returns: copy what you keep.
 */
#ifndef VADUV_DEFINES_H
#define VADUV_DEFINES_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#  define VADUV_CALL __stdcall
#else
#  define VADUV_CALL
#endif

#if defined(_WIN32)
#  if defined(VADUV_BUILDING)
#    define VADUV_API __declspec(dllexport)
#  else
#    define VADUV_API __declspec(dllimport)
#  endif
#elif defined(VADUV_BUILDING)
#  define VADUV_API __attribute__((visibility("default")))
#else
#  define VADUV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A start, stop or set-fields request arrived ("record", "stop_rec", "set_fields"). */
typedef void (VADUV_CALL *TCommandCallback)(const char *command, const char *recorderId,
    int16_t channel, const char *extension, const char *user, const char *comment,
    const char *dialedNumber, const char *callerId, int16_t callType);

/* A status report arrived (command "status"). */
typedef void (VADUV_CALL *TStatusCallback)(const char *command, const char *recorderId,
    int32_t channel, const char *extension, int16_t status);

/* Listens on localPort (IPv4 and IPv6); a second call moves the listener to the new port.
 * -1 when the port cannot be bound (in use, not permitted): then nothing listens. */
VADUV_API int16_t VADUV_CALL vaduv_Enable(uint16_t localPort);
/* Stops the listener; once it returns no handler runs. Harmless when nothing listens.
 * Called from inside a handler it returns at once; the listener stops when the handler does. */
VADUV_API int16_t VADUV_CALL vaduv_Disable(void);
/* Either handler may be null; a null slot is never called. Any thread, any time. */
VADUV_API void VADUV_CALL vaduv_SetCallback(TCommandCallback onCommand, TStatusCallback onStatus);

/* Round-trip time in milliseconds (0..32767), or -1 when no answer came. */
VADUV_API int16_t VADUV_CALL vaduv_Ping(const char *ip, uint16_t port);
VADUV_API int16_t VADUV_CALL vaduv_SendStatus(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, int16_t status);
/* 0 once the peer acknowledged the request, -1 when it was not sent or not acknowledged
 * (bad address, texts too long for one datagram: refused, never truncated, or no
 * acknowledgement within about 2 s). Any thread, any number at once. */
VADUV_API int16_t VADUV_CALL vaduv_StartRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);
VADUV_API int16_t VADUV_CALL vaduv_StopRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);
VADUV_API int16_t VADUV_CALL vaduv_SetFields(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);

#ifdef __cplusplus
}
#endif

#endif /* VADUV_DEFINES_H */
