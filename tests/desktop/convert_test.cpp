// SPDX-License-Identifier: MIT
#include "desktop/convert.h"
#include "desktop/errors.h"

#include <gtest/gtest.h>

namespace {

// Checks the conversions between text and 32-bit integers with two tables of inputs. Each accepted
// text is paired with its value, and each rejected one must fail both through the optional result
// and through the exception. Hexadecimal input is taken as a 32-bit pattern, while decimal input
// is held to the signed range.
struct Accepted
{
    const char16_t *text;
    int32_t value;
};

class StrToIntAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, Value)
{
    const QString text = QString::fromUtf16(GetParam().text);
    EXPECT_EQ(desktop::StrToInt(text), GetParam().value) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Forms, StrToIntAccepts, testing::Values(
    Accepted{u"0", 0},
    Accepted{u"6001", 6001},
    Accepted{u"   42", 42},
    Accepted{u"+7", 7},
    Accepted{u"-7", -7},
    Accepted{u"  -0012", -12},
    Accepted{u"010", 10},                       // leading zeros are decimal, never octal
    Accepted{u"70000", 70000},
    Accepted{u"2147483647", 2147483647},
    Accepted{u"-2147483648", INT32_MIN},
    Accepted{u"00000000000000000002147483647", 2147483647},
    Accepted{u"$1A", 26},
    Accepted{u"x1a", 26},
    Accepted{u"X1A", 26},
    Accepted{u"0x1a", 26},
    Accepted{u"0XaBcD", 0xABCD},
    Accepted{u"$7FFFFFFF", 2147483647},
    Accepted{u"$FFFFFFFF", -1},                 // eight digits, top bit set: negative
    Accepted{u"0x80000000", INT32_MIN},
    Accepted{u"$000000000001", 1},              // leading zeros are not significant
    Accepted{u"-$10", -16},                     // "-" before the prefix negates
    Accepted{u"-0xFFFFFFFF", 1},
    Accepted{u"+0x10", 16},
    Accepted{u"  $0", 0}));

class StrToIntRejects : public testing::TestWithParam<const char16_t *> {};

TEST_P(StrToIntRejects, WithTheFieldsWholeText)
{
    // The message must quote the text untrimmed: u" 1 " gives "' 1 ' is not a valid integer
    // value".
    const QString text = QString::fromUtf16(GetParam());
    EXPECT_FALSE(desktop::tryStrToInt(text).has_value()) << text.toStdString();
    try {
        desktop::StrToInt(text);
        // Reached only if nothing was thrown; it then fails the test and returns.
        FAIL() << "accepted " << text.toStdString();
    } catch (const desktop::ConvertError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

// The limits sit one step past the accepted table: 2147483648 is one above the largest value, and
// $100000000 needs a ninth significant digit, where $FFFFFFFF still fits and gives -1.
INSTANTIATE_TEST_SUITE_P(Forms, StrToIntRejects, testing::Values(
    u"", u"   ", u"+", u"-", u"$", u"x", u"0x", u"-0x", u"+$",
    u"\t1", u"1 ", u"1\t", u" 1 ", u"1.0", u"1,0", u"1e3", u"--1", u"+-1", u"- 1",
    u"2147483648", u"-2147483649", u"99999999999999999999",
    u"$100000000", u"0x123456789", u"0xG", u"$-1", u"0x 1", u"abc", u"\u00a01",
    u"\uff11",                                  // a full-width digit is not a digit here
    u"0b101"));

TEST(IntToStr, PlainSignedDecimal)
{
    EXPECT_EQ(desktop::IntToStr(-32768), QStringLiteral("-32768"));
    // The largest unsigned 32-bit value must not pass through a signed 32-bit type on the way, or
    // it would print as -1.
    EXPECT_EQ(desktop::IntToStr(4294967295u), QStringLiteral("4294967295"));
    EXPECT_EQ(desktop::IntToStr(1234567), QStringLiteral("1234567"));
}

} // namespace
