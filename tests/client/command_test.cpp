// SPDX-License-Identifier: MIT
// Commands that the library delivers to the window.
#include "client_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <thread>

namespace {

// One command as the library would deliver it, with the label, type text and RecordingStatus
// expected afterwards. The parameterised test sends it through the double and compares every
// field; the tests further down cover what a single command cannot show, such as order, threads,
// null texts and a missing window. Those that use the double click chkAtiva first, because that
// click registers the handler.
struct CommandCase
{
    const char *name;
    QByteArray command;
    int16_t channel;
    int16_t callType;
    QString label;
    int16_t status;     // RecordingStatus starts at 5, which no command sets
    QString type;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class CommandReception : public ClientWindow, public ::testing::WithParamInterface<CommandCase>
{
protected:
    // The order counts: the base creates the window and resets RecordingStatus, the click
    // registers the handler, and only then is the status set to 5.
    void SetUp() override
    {
        ClientWindow::SetUp();
        ui().checkBox("chkAtiva")->click();
        RecordingStatus = 5;
    }
};

// Cases that expect 5 prove that the command left the status alone, which a start value equal to a
// real status could not show.
TEST_P(CommandReception, FillsEveryFieldTheLabelAndTheStatus)
{
    const CommandCase &c = GetParam();
    fake::Command cmd = sampleCommand(c.command);
    cmd.channel = c.channel;
    cmd.callType = c.callType;
    deliver(cmd);

    EXPECT_EQ(ui().edit("txtIDRec")->text(), "001");
    EXPECT_EQ(ui().edit("txtCanal")->text(), QString::number(c.channel));
    EXPECT_EQ(ui().edit("txtRamal")->text(), "222");
    EXPECT_EQ(ui().edit("txtUsuario")->text(), "velkandor");
    EXPECT_EQ(ui().edit("txtComentario")->text(), "Um comentário qualquer");
    EXPECT_EQ(ui().edit("txtNumDiscado")->text(), "3344551122");
    EXPECT_EQ(ui().edit("txtCallerID")->text(), "3344559988");
    EXPECT_EQ(ui().edit("txtTipo")->text(), c.type);
    EXPECT_EQ(ui().label("lblComando")->text(), c.label);
    EXPECT_EQ(RecordingStatus, c.status);
}

// "Record" and the stop command with a trailing blank show that commands match exactly: both
// appear in the label as they came and leave the status at 5. Call types 2 and -1 both give
// "SAINTE", like the outgoing one. The channels -32768 and 32767 are the limits of a 16-bit
// integer. The function at the end makes each case's name part of the test's name, so names must
// be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
        Commands, CommandReception,
        ::testing::Values(
                CommandCase{"record", VADUV_CMD_RECORD, 1, VADUV_CALL_INCOMING, "Gravando...",
                            VADUV_STATUS_RECORDING, "ENTRANTE"},
                CommandCase{"stop_rec", VADUV_CMD_STOP_REC, 1, VADUV_CALL_INCOMING, "Sem Gravar",
                            VADUV_STATUS_NOT_RECORDING, "ENTRANTE"},
                CommandCase{"set_fields", VADUV_CMD_SET_FIELDS, 1, VADUV_CALL_OUTGOING,
                            VADUV_CMD_SET_FIELDS, 5, "SAINTE"},
                CommandCase{"empty", "", 1, VADUV_CALL_INCOMING, "", 5, "ENTRANTE"},
                CommandCase{"other_case", "Record", 1, VADUV_CALL_INCOMING, "Record", 5,
                            "ENTRANTE"},
                CommandCase{"trailing_blank", VADUV_CMD_STOP_REC " ", 1, VADUV_CALL_INCOMING,
                            VADUV_CMD_STOP_REC " ", 5, "ENTRANTE"},
                CommandCase{"negative_channel", VADUV_CMD_RECORD, -12, VADUV_CALL_INCOMING,
                            "Gravando...", VADUV_STATUS_RECORDING, "ENTRANTE"},
                CommandCase{"lowest_channel", VADUV_CMD_RECORD, -32768, 2, "Gravando...",
                            VADUV_STATUS_RECORDING, "SAINTE"},
                CommandCase{"highest_channel", VADUV_CMD_RECORD, 32767, -1, "Gravando...",
                            VADUV_STATUS_RECORDING, "SAINTE"},
                CommandCase{"markup", "<b>x</b>", 0, VADUV_CALL_INCOMING, "<b>x</b>", 5,
                            "ENTRANTE"}),
        [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientWindow, CommandTextIsNeverReadAsMarkup)
{
    EXPECT_EQ(ui().label("lblComando")->textFormat(), Qt::PlainText);
}

// Repeated commands keep the status they set, while set-fields and unknown commands keep the one
// from the step before: recording after the fourth step, not recording after the last.
TEST_F(ClientWindow, StatusFollowsTheSequenceOfCommands)
{
    ui().checkBox("chkAtiva")->click();
    const QList<std::pair<QByteArray, int>> steps = {
            {VADUV_CMD_STOP_REC, VADUV_STATUS_NOT_RECORDING},
            {VADUV_CMD_RECORD, VADUV_STATUS_RECORDING},
            {VADUV_CMD_RECORD, VADUV_STATUS_RECORDING},
            {VADUV_CMD_SET_FIELDS, VADUV_STATUS_RECORDING},
            {VADUV_CMD_STOP_REC, VADUV_STATUS_NOT_RECORDING},
            {VADUV_CMD_STOP_REC, VADUV_STATUS_NOT_RECORDING},
            {"other", VADUV_STATUS_NOT_RECORDING}};
    for (const auto &[command, status] : steps) {
        deliver(sampleCommand(command));
        EXPECT_EQ(RecordingStatus, status) << command.constData();
    }
}

TEST_F(ClientWindow, Windows1252TextsShowAsTheirUnicode)
{
    ui().checkBox("chkAtiva")->click();
    // E7, E3 and 80 are "ç", "ã" and "€". In Latin-1 the byte 80 is a control character, so the
    // euro sign tells the two encodings apart.
    fake::Command c = sampleCommand("Grava\xe7\xe3o \x80");
    c.recorderId = "N\xba 7";
    c.extension = "\x93ramal\x94";
    c.user = "Jo\xe3o Concei\xe7\xe3o";
    c.comment = "\xc9 \xe0 \xf1 \xfc \x9c \xa9";
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // unsplit, the 5511 would become part of the escape.
    c.dialedNumber = "+55 (11) 3344\x96" "5511";
    c.callerId = "\xbd";
    deliver(c);

    EXPECT_EQ(ui().label("lblComando")->text(), "Gravação €");
    EXPECT_EQ(ui().edit("txtIDRec")->text(), "Nº 7");
    EXPECT_EQ(ui().edit("txtRamal")->text(), "“ramal”");
    EXPECT_EQ(ui().edit("txtUsuario")->text(), "João Conceição");
    EXPECT_EQ(ui().edit("txtComentario")->text(), "É à ñ ü œ ©");
    EXPECT_EQ(ui().edit("txtNumDiscado")->text(), "+55 (11) 3344–5511");
    EXPECT_EQ(ui().edit("txtCallerID")->text(), "½");
}

// The first command fills the fields, so the empty texts found later must come from the null
// pointers. The status stays at recording, because a null command matches neither start nor stop.
TEST_F(ClientWindow, NullTextsCountAsEmpty)
{
    ui().checkBox("chkAtiva")->click();
    deliver(sampleCommand(VADUV_CMD_RECORD));
    // Calls the handler directly from a second thread. The join makes sure the update is queued
    // before sendPostedEvents runs it.
    std::thread([] {
        CommandCallback(nullptr, nullptr, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }).join();
    QCoreApplication::sendPostedEvents();

    for (QLineEdit *edit : {ui().edit("txtIDRec"), ui().edit("txtRamal"), ui().edit("txtUsuario"),
                            ui().edit("txtComentario"), ui().edit("txtNumDiscado"), ui().edit("txtCallerID")})
        EXPECT_EQ(edit->text(), "") << edit->objectName().toStdString();
    EXPECT_EQ(ui().edit("txtCanal")->text(), "4");
    EXPECT_EQ(ui().edit("txtTipo")->text(), "ENTRANTE");
    EXPECT_EQ(ui().label("lblComando")->text(), "");
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);
}

TEST_F(ClientWindow, CommandsFromAnotherThreadApplyOnTheUiThreadInTheOrderReceived)
{
    ui().checkBox("chkAtiva")->click();
    QStringList applied;
    // Collects each recorder id as it reaches the box, and checks that the change happens on the
    // UI thread.
    const auto watch = QObject::connect(ui().edit("txtIDRec"), &QLineEdit::textChanged, form.get(),
                     [&applied](const QString &text) {
                         EXPECT_EQ(QThread::currentThread(), qApp->thread());
                         applied.append(text);
                     });
    // Nothing changes until the UI thread gets round to it, and the sender never waits.
    for (int i = 0; i < 200; ++i) {
        fake::Command c = sampleCommand(i % 2 ? VADUV_CMD_RECORD : VADUV_CMD_STOP_REC);
        // textChanged fires only when the text differs, so each command carries its own number and
        // leaves exactly one entry.
        c.recorderId = QByteArray::number(i);
        ASSERT_TRUE(fake::deliverCommand(c));
    }
    // The event loop has not run since the first delivery, so all 200 updates must still be
    // waiting.
    EXPECT_TRUE(applied.isEmpty());
    EXPECT_EQ(ui().edit("txtIDRec")->text(), "");

    // Runs the event loop until the updates have arrived, for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.size() == 200; }, 10000));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(applied[i], QString::number(i));
    // The last index is 199, which is odd, so the last command was a start.
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);
    EXPECT_EQ(ui().label("lblComando")->text(), "Gravando...");
    QObject::disconnect(watch);
}

// No events are processed between the call and the checks, so the update cannot have gone through
// the queue. The box is not clicked either, as the handler is called directly.
TEST_F(ClientWindow, CommandOnTheUiThreadAppliesAtOnce)
{
    CommandCallback(VADUV_CMD_STOP_REC, "9", 2, "3", "u", "c", "d", "i", VADUV_CALL_OUTGOING);
    EXPECT_EQ(ui().edit("txtIDRec")->text(), "9");
    EXPECT_EQ(ui().edit("txtTipo")->text(), "SAINTE");
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);
}

TEST_F(ClientWindow, CommandsReachTheWindowWhileAMessageDialogIsOpen)
{
    bool shownWhileOpen = false;
    // Runs while the dialog that follows the click is open. The delivery comes from the double's
    // thread, and waiting here lets the queued update run before the dialog closes.
    dialogs->onOpen = [&](QMessageBox *) {
        fake::Command c = sampleCommand(VADUV_CMD_RECORD);
        c.recorderId = "042";
        ASSERT_TRUE(fake::deliverCommand(c));
        // The result is kept in a variable so that the check after the click also fails if this
        // function was never called.
        shownWhileOpen = QTest::qWaitFor([&] { return ui().edit("txtIDRec")->text() == "042"; }, 5000);
    };
    ui().checkBox("chkAtiva")->click();

    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("ok")}));
    EXPECT_TRUE(shownWhileOpen);
    EXPECT_EQ(ui().label("lblComando")->text(), "Gravando...");
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);
}

// The status is kept outside the window, so it must change even with frmExemplo null, while the
// update of the fields has to find that null and do nothing.
TEST_F(ClientWindow, CommandAfterTheWindowIsGoneOnlyKeepsTheStatus)
{
    ui().checkBox("chkAtiva")->click();
    // Fetched while the window exists and copied into the thread, which then calls it as a late
    // command from the library would.
    const TCommandCallback handler = fake::commandHandler();
    destroyWindow();
    std::thread([handler] {
        handler(VADUV_CMD_RECORD, "1", 1, "2", "3", "4", "5", "6", VADUV_CALL_INCOMING);
    }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);
}
