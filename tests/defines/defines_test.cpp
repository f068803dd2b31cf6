// SPDX-License-Identifier: MIT
#include "defines.h"

#include <gtest/gtest.h>
#include <type_traits>

extern "C" int definesCompileAsC(void);

// decltype does not odr-use the functions, so nothing needs the library at link time.
static_assert(std::is_same_v<TCommandCallback,
        void (*)(const char *, const char *, int16_t, const char *, const char *, const char *,
                 const char *, const char *, int16_t)>);
static_assert(std::is_same_v<TStatusCallback,
        void (*)(const char *, const char *, int32_t, const char *, int16_t)>);
static_assert(std::is_same_v<decltype(vaduv_Enable), int16_t(uint16_t)>);
static_assert(std::is_same_v<decltype(vaduv_Disable), int16_t()>);
static_assert(std::is_same_v<decltype(vaduv_SetCallback), void(TCommandCallback, TStatusCallback)>);
static_assert(std::is_same_v<decltype(vaduv_Ping), int16_t(const char *, uint16_t)>);
static_assert(std::is_same_v<decltype(vaduv_SendStatus),
        int16_t(const char *, uint16_t, const char *, int32_t, const char *, int16_t)>);
using Request = int16_t(const char *, uint16_t, const char *, int32_t, const char *,
                        const char *, const char *, const char *, const char *, int32_t);
static_assert(std::is_same_v<decltype(vaduv_StartRec), Request>);
static_assert(std::is_same_v<decltype(vaduv_StopRec), Request>);
static_assert(std::is_same_v<decltype(vaduv_SetFields), Request>);

TEST(Defines, LinksFromCAndCpp)
{
    EXPECT_EQ(definesCompileAsC(), 1);
}
