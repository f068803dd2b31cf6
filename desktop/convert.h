// SPDX-License-Identifier: MIT
#ifndef DESKTOP_CONVERT_H
#define DESKTOP_CONVERT_H

#include <QString>
#include <cstdint>
#include <optional>

namespace desktop {

// Strict text-to-integer conversion: leading spaces, an optional sign, then decimal digits
// or a hex prefix ($, x, X, 0x, 0X) with up to eight significant hex digits read as a
// 32-bit two's-complement value. Nothing may follow the number.
std::optional<int32_t> tryStrToInt(QStringView text);

// As tryStrToInt, raising ConvertError "'text' is not a valid integer value" on failure.
int32_t StrToInt(const QString &text);

QString IntToStr(int64_t value);

} // namespace desktop

#endif
