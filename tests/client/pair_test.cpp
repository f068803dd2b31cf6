// SPDX-License-Identifier: MIT
// End to end: the real client window with the real library, receiving requests from the
// command-line peer in other processes and reporting its status to it, over loopback UDP.
#include "cli_process.h"
#include "controls.h"
#include "fPrincipal.h"
#include "modal_closer.h"
#include "ports.h"
#include "qt_wait.h"
#include "real_window.h"
#include "udp_peer.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vaduv::test::CliProcess;
using vaduv::test::RawSocket;
using vaduv::test::freeUdpPort;

} // namespace

// Each test gets its own window listening on its own loopback port. Turning the listener on opens
// one "ok" dialog, which SetUp checks and clears, so dialogs.seen then holds just what the test
// itself caused.
class ClientPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clientPort = freeUdpPort();
        ASSERT_NE(clientPort, 0);
        // RecordingStatus and frmExemplo live outside the fixture and keep their values between
        // tests, so both are set anew here.
        RecordingStatus = VADUV_STATUS_INITIAL;
        form = std::make_unique<TfrmExemplo>();
        frmExemplo = form.get();
        form->show();
        ui().edit("txtMinhaPorta")->setText(QString::number(clientPort));
        ui().checkBox("chkAtiva")->click();
        ASSERT_EQ(dialogs.seen, QList<SeenDialog>({message("ok")}));
        dialogs.seen.clear();
    }

    void TearDown() override { closeRealWindow(form, frmExemplo); }

    // `vaduv KIND 127.0.0.1 CLIENTPORT FIELDS...` to its end: its exit status.
    int request(const char *kind, const std::vector<std::string> &fields) const
    {
        std::vector<std::string> args = {kind, "127.0.0.1", std::to_string(clientPort)};
        args.insert(args.end(), fields.begin(), fields.end());
        return CliProcess::run(args);
    }

    Controls ui() const { return Controls(form.get()); }

    // The order matters: tests compare this list as a whole, with the command label last.
    QStringList shown() const
    {
        return {ui().edit("txtIDRec")->text(),      ui().edit("txtCanal")->text(),
                ui().edit("txtRamal")->text(),      ui().edit("txtUsuario")->text(),
                ui().edit("txtComentario")->text(), ui().edit("txtNumDiscado")->text(),
                ui().edit("txtCallerID")->text(),   ui().edit("txtTipo")->text(),
                ui().label("lblComando")->text()};
    }

    uint16_t clientPort = 0;
    std::unique_ptr<TfrmExemplo> form;
    ModalCloser dialogs;
};

TEST_F(ClientPair, ShowsStartStopAndSetFieldsRequestsFromThePeer)
{
    const std::vector<std::string> call = {"--recorder", "001", "--channel", "-7", "--extension", "222",
                                           "--user", "João", "--comment",
                                           "Um comentário qualquer", "--dialed", "3344551122",
                                           "--caller", "3344559988"};
    ASSERT_EQ(request("start", call), 0);
    const QStringList recording = {"001", "-7", "222", "João", "Um comentário qualquer",
                                   "3344551122", "3344559988", "ENTRANTE", "Gravando..."};
    // The peer's exit does not mean the window has updated yet, so the check waits. On a timeout
    // the message prints all nine texts joined by "|".
    EXPECT_TRUE(waitUntil([&] { return shown() == recording; })) << shown().join('|').toStdString();
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);

    ASSERT_EQ(request("stop", {"--recorder", "002", "--channel", "3"}), 0);
    // Only the label is waited for. The boxes below are read at once, so they must already be
    // filled when the label changes.
    EXPECT_TRUE(waitUntil([&] { return ui().label("lblComando")->text() == "Sem Gravar"; }));
    // Recorder and channel now come from the stop request: "002" and "3" replace "001" and "-7".
    EXPECT_EQ(ui().edit("txtIDRec")->text(), "002");
    EXPECT_EQ(ui().edit("txtCanal")->text(), "3");
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);

    // Set fields: another command text, shown as it came, status kept; outgoing call.
    ASSERT_EQ(request("fields", {"--recorder", "003", "--user", "Zé"}), 0);
    EXPECT_TRUE(waitUntil([&] { return ui().edit("txtIDRec")->text() == "003"; }));
    EXPECT_EQ(ui().edit("txtUsuario")->text(), "Zé");
    EXPECT_EQ(ui().edit("txtTipo")->text(), "SAINTE");
    // The exact wording is left open; the label must just have dropped the stop text and not be
    // empty.
    EXPECT_NE(ui().label("lblComando")->text(), "Sem Gravar");
    EXPECT_FALSE(ui().label("lblComando")->text().isEmpty());
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);
    EXPECT_TRUE(dialogs.seen.isEmpty());
}

TEST_F(ClientPair, StatusReportAndPingReachTheServer)
{
    const uint16_t serverPort = freeUdpPort();
    ASSERT_NE(serverPort, 0);
    // The listener has to be up before cmdStatus is clicked, or nobody would receive the report.
    // It uses a port of its own, apart from the one the window listens on.
    const auto server = CliProcess::listen(serverPort);
    ASSERT_TRUE(server);

    // The report repeats what the last command left in the window, so a start request first
    // supplies recorder, channel and extension. It also sets the status that goes out as status=1.
    ASSERT_EQ(request("start", {"--recorder", "Gravação", "--channel", "12", "--extension", "4321"}),
              0);
    ASSERT_TRUE(waitUntil([&] { return ui().label("lblComando")->text() == "Gravando..."; }));

    ui().edit("txtPortaRemoto")->setText(QString::number(serverPort));
    ui().button("cmdStatus")->click();
    EXPECT_TRUE(dialogs.seen.isEmpty());
    // The accented recorder name has gone from the peer to the window and back to a peer, so this
    // also checks that its encoding survives both ways.
    EXPECT_EQ(server->nextLine(VADUV_CMD_STATUS),
              R"(status recorder="Gravação" channel=12 extension="4321" status=1)");

    ui().button("cmdEnviar")->click();
    // Three blocks are the memo's initial line, the thread id logged by the click, and the result
    // once the ping is answered.
    ASSERT_TRUE(waitUntil([&] { return ui().memo("Memo1")->blockCount() == 3; }));
    const QStringList lines = ui().memo("Memo1")->toPlainText().split(u'\n');
    ASSERT_TRUE(lines[2].startsWith(lines[1] + " - ")) << lines.join('|').toStdString();
    // The result follows the id and the three characters " - ": for "140" and "140 - 3", mid(6)
    // leaves "3". A negative result fails the test.
    EXPECT_GE(lines[2].mid(lines[1].size() + 3).toInt(), 0) << lines[2].toStdString();
}

TEST_F(ClientPair, StatusReportToAnAbsentServerFailsAfterTheLibraryGivesUp)
{
    // The report converts the channel before it sends anything, so a command has to fill that box
    // first; otherwise a conversion error would hide the failure tested here.
    ASSERT_EQ(request("stop", {"--channel", "1"}), 0);
    ASSERT_TRUE(waitUntil([&] { return RecordingStatus == VADUV_STATUS_NOT_RECORDING; }));
    RawSocket absent; // bound and never answering, so no other test can take the port meanwhile
    ui().edit("txtPortaRemoto")->setText(QString::number(absent.port()));

    ui().button("cmdStatus")->click();
    // No wait is needed: the click returns only after the library has given up and the failure box
    // has been closed.
    EXPECT_EQ(dialogs.seen, QList<SeenDialog>({message("Não foi possivel enviar o comando")}));
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);
}
