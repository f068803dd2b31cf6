// SPDX-License-Identifier: MIT
#include "defines.h"

#include <gtest/gtest.h>
#include <string_view>
#include <type_traits>

extern "C" int definesCompileAsC(void);

// The calling convention is part of the type: __stdcall on 32-bit Windows, for the entry
// points and the handlers alike.
// decltype does not odr-use the functions, so nothing needs the library at link time.
static_assert(std::is_same_v<TCommandCallback,
        void (VADUV_CALL *)(const char *, const char *, int16_t, const char *, const char *,
                            const char *, const char *, const char *, int16_t)>);
static_assert(std::is_same_v<TStatusCallback,
        void (VADUV_CALL *)(const char *, const char *, int32_t, const char *, int16_t)>);
static_assert(std::is_same_v<decltype(vaduv_Enable), int16_t VADUV_CALL(uint16_t)>);
static_assert(std::is_same_v<decltype(vaduv_Disable), int16_t VADUV_CALL()>);
static_assert(std::is_same_v<decltype(vaduv_SetCallback),
        void VADUV_CALL(TCommandCallback, TStatusCallback)>);
static_assert(std::is_same_v<decltype(vaduv_Ping), int16_t VADUV_CALL(const char *, uint16_t)>);
static_assert(std::is_same_v<decltype(vaduv_SendStatus),
        int16_t VADUV_CALL(const char *, uint16_t, const char *, int32_t, const char *, int16_t)>);
using Request = int16_t VADUV_CALL(const char *, uint16_t, const char *, int32_t, const char *,
                                   const char *, const char *, const char *, const char *, int32_t);
static_assert(std::is_same_v<decltype(vaduv_StartRec), Request>);
static_assert(std::is_same_v<decltype(vaduv_StopRec), Request>);
static_assert(std::is_same_v<decltype(vaduv_SetFields), Request>);

// Peers built apart agree only through these values: the words and codes are part of the
// interface as much as the entry points' types are.
static_assert(std::string_view(VADUV_CMD_RECORD) == "record");
static_assert(std::string_view(VADUV_CMD_STOP_REC) == "stop_rec");
static_assert(std::string_view(VADUV_CMD_SET_FIELDS) == "set_fields");
static_assert(std::string_view(VADUV_CMD_STATUS) == "status");
static_assert(VADUV_CALL_INCOMING == 0 && VADUV_CALL_OUTGOING == 1);
static_assert(VADUV_STATUS_INITIAL == 0 && VADUV_STATUS_RECORDING == 1
              && VADUV_STATUS_DISABLED == 2 && VADUV_STATUS_NOT_RECORDING == 3
              && VADUV_STATUS_OFF == 4);

TEST(Defines, LinksFromCAndCpp)
{
    EXPECT_EQ(definesCompileAsC(), 1);
}
