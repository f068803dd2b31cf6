// SPDX-License-Identifier: MIT
// Reporting the recording status to the server.
#include "client_fixture.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <optional>

// Turning the listener on leaves a dialog and library calls behind. Both records are cleared, so a
// test that finds one call knows it is the report.
class StatusReport : public ClientWindow
{
protected:
    void SetUp() override
    {
        ClientWindow::SetUp();
        ui().checkBox("chkAtiva")->click();
        dialogs->seen.clear();
        fake::clearCalls();
    }
};

TEST_F(StatusReport, SendsWhatTheLastCommandCarriedToTheServerFields)
{
    fake::Command c = sampleCommand(VADUV_CMD_RECORD);
    // The command carries single-byte text, where \xe7\xe3 is "çã". Each escape ends where it
    // should because the next letter, "o" here and "m" in the extension, is not a hex digit.
    c.recorderId = "Grava\xe7\xe3o";
    c.channel = -7;
    c.extension = "R\xe1mal";
    deliver(c);
    ui().edit("txtIPRemoto")->setText("192.168.0.10");
    ui().edit("txtPortaRemoto")->setText("7001");

    ui().button("cmdStatus")->click();

    const auto calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    const fake::Call &s = calls[0];
    EXPECT_EQ(s.function, "vaduv_SendStatus");
    EXPECT_EQ(s.ip, "192.168.0.10");
    EXPECT_EQ(s.port, 7001);
    // Back to the library in its own code page.
    EXPECT_EQ(s.recorderId, QByteArray("Grava\xe7\xe3o"));
    EXPECT_EQ(s.channel, -7);
    EXPECT_EQ(s.extension, QByteArray("R\xe1mal"));
    EXPECT_EQ(s.status, VADUV_STATUS_RECORDING);
    // The fake notes the cursor during the call, and the next line reads it afterwards: the busy
    // cursor has to be on while the library works and gone once it returns.
    EXPECT_TRUE(s.busyCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(dialogs->seen.isEmpty());
}

// The steps build on each other in one window, each starting from the status the previous one
// left. Set-fields comes once before and once after a record command, to show that it keeps
// whatever status it finds.
TEST_F(StatusReport, SendsTheStatusThatFollowsFromTheLastCommand)
{
    const QList<std::pair<QByteArray, int>> steps = {
            {VADUV_CMD_SET_FIELDS, VADUV_STATUS_INITIAL},
            {VADUV_CMD_RECORD, VADUV_STATUS_RECORDING},
            {VADUV_CMD_SET_FIELDS, VADUV_STATUS_RECORDING},
            {VADUV_CMD_STOP_REC, VADUV_STATUS_NOT_RECORDING},
            {"", VADUV_STATUS_NOT_RECORDING}};
    for (const auto &[command, status] : steps) {
        deliver(sampleCommand(command));
        ui().button("cmdStatus")->click();
        ASSERT_EQ(fake::calls().back().function, "vaduv_SendStatus");
        EXPECT_EQ(fake::calls().back().status, status) << command.constData();
    }
}

TEST_F(StatusReport, FailureSaysSoAndKeepsTheStatus)
{
    deliver(sampleCommand(VADUV_CMD_STOP_REC));
    fake::setResult("vaduv_SendStatus", -1);
    ui().button("cmdStatus")->click();
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("Não foi possivel enviar o comando")}));
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);
}

// No command has filled the channel yet, and its conversion comes before the send, so the library
// is never called.
TEST_F(StatusReport, BeforeAnyCommandFailsOnTheEmptyChannel)
{
    ui().button("cmdStatus")->click();
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({conversionError("")}));
    EXPECT_TRUE(fake::calls().isEmpty());
}

struct FieldCase
{
    QString channel;
    QString port;
    std::optional<QString> badText;   // what the error names; none: the report goes out
    // Stays at -1 in the error cases, where it is not compared.
    int sentPort = -1;
};

class StatusFields : public StatusReport, public ::testing::WithParamInterface<FieldCase>
{
};

TEST_P(StatusFields, ConvertsTheChannelBeforeThePort)
{
    const FieldCase &c = GetParam();
    ui().edit("txtCanal")->setText(c.channel);
    ui().edit("txtPortaRemoto")->setText(c.port);
    ui().button("cmdStatus")->click();
    // Tests whether an error is expected at all, not whether its text is empty; only std::nullopt
    // means that the report goes out.
    if (c.badText) {
        EXPECT_EQ(dialogs->seen, QList<SeenDialog>({conversionError(*c.badText)}));
        EXPECT_TRUE(fake::calls().isEmpty());
    } else {
        EXPECT_TRUE(dialogs->seen.isEmpty());
        ASSERT_EQ(fake::calls().size(), 1);
        EXPECT_EQ(fake::calls()[0].port, c.sentPort);
    }
}

// The order shows where both fields are bad: with channel "7a" the error names "7a" and the port
// is not reached, while channel "5" lets the port's own error through. Ports out of range are no
// error but keep their low 16 bits: 70000 gives 4464 and -1 gives 65535.
INSTANTIATE_TEST_SUITE_P(
        Fields, StatusFields,
        ::testing::Values(FieldCase{"", "x", QString("")}, FieldCase{"7a", "", QString("7a")},
                          FieldCase{"5", "x", QString("x")}, FieldCase{"5", "", QString("")},
                          FieldCase{"5", "6001.", QString("6001.")},
                          FieldCase{"5", "70000", std::nullopt, 4464},
                          FieldCase{"5", "-1", std::nullopt, 65535}));
