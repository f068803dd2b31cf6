// SPDX-License-Identifier: MIT
#include "convert.h"
#include "errors.h"

namespace desktop {

namespace {

// Turns text into 32-bit integers and back. A single left-to-right scan takes spaces, a sign and a
// prefix, then picks the hex or the decimal loop; any character neither accepts yields an empty
// result, which the throwing variant turns into a ConvertError quoting the text.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

std::optional<int32_t> tryStrToInt(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;

    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    qsizetype prefix = 0;
    if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X'))
        prefix = 1;
    else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X'))
        prefix = 2;

    if (prefix) {
        i += prefix;
        if (i == n)
            return std::nullopt;
        uint32_t value = 0;
        int significant = 0;
        for (; i < n; ++i) {
            const int d = hexDigit(text[i]);
            if (d < 0)
                return std::nullopt;
            // Leading zeros don't count towards the eight-digit limit, so "$000000001" is still 1.
            if (value != 0 || d != 0)
                ++significant;
            if (significant > 8)
                return std::nullopt;
            value = (value << 4) | uint32_t(d);
        }
        // Two's complement: eight digits with the top bit set read as negative.
        const int32_t signedValue = int32_t(value);
        // Negating in unsigned arithmetic avoids signed overflow: "-$FFFFFFFF" gives 1, and
        // "-$80000000" stays INT32_MIN.
        return negative ? int32_t(0u - value) : signedValue;
    }

    if (i == n)
        return std::nullopt;
    int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < '0' || u > '9')
            return std::nullopt;
        value = value * 10 + (u - '0');
        // Lets 2147483648 through because "-2147483648" is valid; the range check after the sign
        // is applied rejects it when positive. Stopping here also keeps long digit strings from
        // overflowing the 64-bit value.
        if (value > int64_t(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return int32_t(value);
}

int32_t StrToInt(const QString &text)
{
    if (const auto value = tryStrToInt(text))
        return *value;
    throw ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

QString IntToStr(int64_t value)
{
    return QString::number(value);
}

} // namespace desktop
