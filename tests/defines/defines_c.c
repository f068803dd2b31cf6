/* SPDX-License-Identifier: MIT */
/* The header must be plain C: this unit checks the entry points' types from C.
 * _Generic does not evaluate its operand, so nothing needs the library at link time. */
#include "defines.h"

#define HAS_TYPE(expr, type) _Generic((expr), type: 1, default: 0)

typedef int16_t (VADUV_CALL *Request)(const char *, uint16_t, const char *, int32_t,
    const char *, const char *, const char *, const char *, const char *, int32_t);

_Static_assert(HAS_TYPE((TCommandCallback)0, void (VADUV_CALL *)(const char *, const char *,
    int16_t, const char *, const char *, const char *, const char *, const char *, int16_t)),
    "TCommandCallback");
_Static_assert(HAS_TYPE((TStatusCallback)0,
    void (VADUV_CALL *)(const char *, const char *, int32_t, const char *, int16_t)),
    "TStatusCallback");
_Static_assert(HAS_TYPE(&vaduv_Enable, int16_t (VADUV_CALL *)(uint16_t)), "vaduv_Enable");
_Static_assert(HAS_TYPE(&vaduv_Disable, int16_t (VADUV_CALL *)(void)), "vaduv_Disable");
_Static_assert(HAS_TYPE(&vaduv_SetCallback,
    void (VADUV_CALL *)(TCommandCallback, TStatusCallback)), "vaduv_SetCallback");
_Static_assert(HAS_TYPE(&vaduv_Ping, int16_t (VADUV_CALL *)(const char *, uint16_t)), "vaduv_Ping");
_Static_assert(HAS_TYPE(&vaduv_SendStatus, int16_t (VADUV_CALL *)(const char *, uint16_t,
    const char *, int32_t, const char *, int16_t)), "vaduv_SendStatus");
_Static_assert(HAS_TYPE(&vaduv_StartRec, Request), "vaduv_StartRec");
_Static_assert(HAS_TYPE(&vaduv_StopRec, Request), "vaduv_StopRec");
_Static_assert(HAS_TYPE(&vaduv_SetFields, Request), "vaduv_SetFields");

/* The named values are constant expressions in C too (usable in a switch). */
_Static_assert(sizeof VADUV_CMD_RECORD == sizeof "record", "VADUV_CMD_RECORD");
_Static_assert(VADUV_CALL_OUTGOING == 1 && VADUV_STATUS_OFF == 4, "named values");

int definesCompileAsC(void)
{
    return 1;
}
