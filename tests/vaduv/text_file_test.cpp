// SPDX-License-Identifier: MIT
// The cutting of the library's text files into lines, comments and fields, on its own.
#include "vaduv/text_file.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace vaduv::textfile;
using Pieces = std::vector<std::string_view>;

TEST(TextFile, SplitKeepsEveryPieceEmptyOnesIncluded)
{
    const struct {
        std::string_view text;
        char separator;
        Pieces pieces;
    } cases[] = {
        {"", ',', {""}},
        {"a", ',', {"a"}},
        {"a,,b", ',', {"a", "", "b"}},
        {",a,", ',', {"", "a", ""}},
        {"one\ntwo\n", '\n', {"one", "two", ""}},
        {"one\r\ntwo", '\n', {"one\r", "two"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text, c.separator), c.pieces) << c.text;
}

TEST(TextFile, FieldsAreTheRunsBetweenTheGivenBlanks)
{
    const struct {
        std::string_view line;
        std::string_view blanks;
        Pieces fields;
    } cases[] = {
        {"", " \t", {}},
        {" \t  ", " \t", {}},
        {"a", " \t", {"a"}},
        {"  a\tb   c ", " \t", {"a", "b", "c"}},
        {"a\r", " \t\r", {"a"}},
        {"a\r", " \t", {"a\r"}},                      // what is not a blank stays in the field
        {"a\vb", " \t\v", {"a", "b"}},
        {"key1\nkey2\n", " \t\r\n", {"key1", "key2"}}, // a whole text, when newlines are blanks
    };
    for (const auto &c : cases)
        EXPECT_EQ(fields(c.line, c.blanks), c.fields) << c.line;
}

TEST(TextFile, ACommentRunsFromTheFirstHashToTheEndOfTheLine)
{
    const struct {
        std::string_view line, kept;
    } cases[] = {
        {"", ""},
        {"no comment", "no comment"},
        {"# all comment", ""},
        {"a b # c", "a b "},
        {"a#b#c", "a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutComment(c.line), c.kept) << c.line;
}
