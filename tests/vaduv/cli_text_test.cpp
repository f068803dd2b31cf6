// SPDX-License-Identifier: MIT
// The command-line peer's one-pass escaping against the conversion and quoting it stands for,
// and its timestamps, without a process.
#include "../../vaduv/cli/listen_format.h"
#include "../../vaduv/cli/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace vaduv::cli;

// Every byte alone and beside its neighbours, against quoted() and jsonString() of the
// converted text.
TEST(CliText, OnePassEscapingMatchesConvertingThenQuoting)
{
    // Grows by one byte a round, so the last round converts all 256 values in one string, the zero
    // byte included.
    std::string every;
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, char(b));
        every += one;
        // For byte 0x22 the second input is a""b, two quotes in a row, so each needs its own
        // escape.
        for (const std::string &in : {one, "a" + one + "\"b", every}) {
            // The prefix must survive, since both functions add to the string they are given.
            std::string text = "keep:", json = "keep:";
            appendQuotedCp1252(text, in);
            appendJsonCp1252(json, in);
            EXPECT_EQ(text, "keep:" + vaduv::cli::quoted(cp1252ToUtf8(in))) << "byte " << b;
            EXPECT_EQ(json, "keep:" + jsonString(cp1252ToUtf8(in))) << "byte " << b;
        }
    }
}

TEST(CliText, TimestampIsUtcWithMicrosecondsAcrossSecondsAndDays)
{
    using namespace std::chrono;
    // Order matters: the first two share a second and differ only in microseconds, and the last
    // returns to that second after other days, so a result carried over from an earlier call would
    // show.
    const struct {
        sys_time<microseconds> t;
        const char *text;
    } cases[] = {
        {sys_days{2024y / 5 / 1} + 12h + 0s + 123456us, "2024-05-01T12:00:00.123456Z"},
        {sys_days{2024y / 5 / 1} + 12h + 0s + 999999us, "2024-05-01T12:00:00.999999Z"},
        {sys_days{2024y / 5 / 1} + 12h + 1s + 42us, "2024-05-01T12:00:01.000042Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59.000000Z"},
        {sys_days{2024y / 3 / 1} + 0us, "2024-03-01T00:00:00.000000Z"},
        {sys_days{2024y / 5 / 1} + 12h + 0s + 7us, "2024-05-01T12:00:00.000007Z"},
    };
    for (const auto &c : cases) {
        std::string out = "x";
        // The system clock's tick differs between standard libraries, hence the explicit cast.
        appendTimestamp(out, time_point_cast<system_clock::duration>(c.t));
        EXPECT_EQ(out, std::string("x") + c.text);
    }
}

TEST(CliText, LinesAreOneRecordEachWithTheirNewline)
{
    const auto at = std::chrono::system_clock::time_point{};
    // Stale text must vanish: formatLine replaces the line, while the append functions keep what
    // is there.
    std::string line = "left over from the last line";
    formatLine(line, Format::Text,
               CommandFields{"record", "0\n1", -32768, "222", "Usu\xE1rio", "a\"b", "", "\x80", 1},
               at);
    // The line break inside the recorder value comes out as a backslash and n, leaving the final
    // newline as the only one.
    EXPECT_EQ(line, "record recorder=\"0\\n1\" channel=-32768 extension=\"222\" user=\"Usuário\" "
                    "comment=\"a\\\"b\" dialed=\"\" caller=\"€\" type=1\n");
    formatLine(line, Format::Json, StatusFields{"status", "001", 70000, "2\t2", -1}, at);
    EXPECT_EQ(line, "{\"time\":\"1970-01-01T00:00:00.000000Z\",\"command\":\"status\",\"recorder\":"
                    "\"001\",\"channel\":70000,\"extension\":\"2\\u00092\",\"status\":-1}\n");
}

} // namespace
