// SPDX-License-Identifier: MIT
// The typical exchange, end to end: the real server window with the real library, against the
// command-line peer standing in for the client in other processes, over UDP on loopback.

#include "cli_process.h"
#include "controls.h"
#include "fPrincipal.h"
#include "modal_closer.h"
#include "ports.h"
#include "qt_wait.h"
#include "real_window.h"
#include "udp_peer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <array>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vaduv::test::RawSocket;
using vaduv::test::freeUdpPort;
using vaduv::test::CliProcess;

// `vaduv status HOST PORT --status N`: a client reporting its status to the server.
int reportStatus(uint16_t port, int status)
{
    // Returns the peer's exit status: 0 once the server has acknowledged the report, non-zero
    // otherwise.
    return CliProcess::run({"status", "127.0.0.1", std::to_string(port), "--recorder", "001",
                            "--channel", "1", "--extension", "222", "--status",
                            std::to_string(status)});
}

// How `vaduv listen` ends the line of a request with this call type.
std::string callType(int type)
{
    // Compared with ends_with, so the type has to be the last thing on the line and "type=1"
    // cannot match "type=10".
    return "type=" + std::to_string(type);
}

// Holds one server window and the two loopback ports of the exchange: the window listens on
// serverPort and sends to clientPort, where a test may start a peer process. The dialog closer
// lives through the whole test, because clicks open modal boxes that would otherwise block it. It
// is declared before the form so that it is destroyed after it.
class ServerPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        serverPort = freeUdpPort();
        clientPort = freeUdpPort();
        ASSERT_NE(serverPort, 0);
        ASSERT_NE(clientPort, 0);
        // The two ports are picked independently, so a repeated number has to be ruled out.
        ASSERT_NE(serverPort, clientPort);
        form = std::make_unique<TfrmExemplo>();
        frmExemplo = form.get();
        form->show();
        // The window takes its ports from these boxes, so they are filled in before a test clicks
        // anything.
        ui().edit("txtMinhaPorta")->setText(QString::number(serverPort));
        ui().edit("txtPortaRemota")->setText(QString::number(clientPort));
    }

    void TearDown() override { closeRealWindow(form, frmExemplo); }

    Controls ui() const { return Controls(form.get()); }
    QString status() const { return ui().label("lblStatus")->text(); }
    // The button's caption shows the window's state: "&Gravar" when the next click starts a
    // recording, "&Parar" when it stops one.
    QString toggle() const { return ui().button("cmdGravaPara")->text(); }

    void activate()
    {
        ui().checkBox("chkAtiva")->click();
        // value(0) gives an empty string if no box appeared, so the check fails instead of reading
        // past the end. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(dialogs.texts().value(0), u"ok");
        // Forgets the "ok" box, so later checks on seen count only the boxes that the test's own
        // steps open.
        dialogs.seen.clear();
    }

    uint16_t serverPort = 0;
    uint16_t clientPort = 0;
    ModalCloser dialogs;
    std::unique_ptr<TfrmExemplo> form;
};

TEST_F(ServerPair, StartReportStopReport)
{
    // The peer has to be listening before the window sends, since the ping and the commands wait
    // for its answer.
    const auto client = CliProcess::listen(clientPort);
    ASSERT_TRUE(client);
    activate();

    ui().button("cmdPing")->click();
    EXPECT_EQ(dialogs.texts(), QStringList{"OK"});
    dialogs.seen.clear();

    ui().button("cmdGravaPara")->click();
    EXPECT_TRUE(dialogs.seen.isEmpty()) << dialogs.texts().join('|').toStdString();
    EXPECT_EQ(toggle(), u"&Parar");
    const std::string record = client->nextLine(VADUV_CMD_RECORD);
    EXPECT_TRUE(record.find("recorder=\"001\"") != std::string::npos) << record;
    // The trailing space is part of the match, so channel 10 would not pass for channel 1.
    EXPECT_TRUE(record.find("channel=1 ") != std::string::npos) << record;
    EXPECT_TRUE(record.find("extension=\"222\"") != std::string::npos) << record;
    EXPECT_TRUE(record.find("user=\"velkandor\"") != std::string::npos) << record;
    // The peer reads Windows-1252 and prints UTF-8: the accent survives only if the window
    // sent Windows-1252.
    EXPECT_TRUE(record.find("comment=\"Um comentário qualquer\"") != std::string::npos) << record;
    EXPECT_TRUE(record.find("dialed=\"3344551122\"") != std::string::npos) << record;
    EXPECT_TRUE(record.find("caller=\"3344559988\"") != std::string::npos) << record;
    EXPECT_TRUE(record.ends_with(callType(VADUV_CALL_INCOMING))) << record;

    EXPECT_EQ(reportStatus(serverPort, VADUV_STATUS_RECORDING), 0);
    // The exit status only says the report was acknowledged; the label is updated separately, so
    // the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return status() == u"Ligado gravando"; }))
            << status().toStdString();

    // The same button now sends the stop command, because the successful start switched its
    // caption.
    ui().button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");
    const std::string stop = client->nextLine(VADUV_CMD_STOP_REC);
    EXPECT_TRUE(stop.ends_with(callType(VADUV_CALL_INCOMING))) << stop;

    EXPECT_EQ(reportStatus(serverPort, VADUV_STATUS_NOT_RECORDING), 0);
    EXPECT_TRUE(waitUntil([&] { return status() == u"Ligado sem gravar"; }))
            << status().toStdString();
    EXPECT_TRUE(dialogs.seen.isEmpty()) << dialogs.texts().join('|').toStdString();
}

TEST_F(ServerPair, SetFieldsCarriesTheWindowTextsAsCallTypeOne)
{
    // activate() is not called here: sending fields does not need the window's own listener.
    const auto client = CliProcess::listen(clientPort);
    ASSERT_TRUE(client);

    ui().edit("txtUsuario")->setText(QStringLiteral("Usuário"));
    ui().button("cmdSetFields")->click();
    EXPECT_TRUE(dialogs.seen.isEmpty()) << dialogs.texts().join('|').toStdString();
    // Sending fields must not switch the record button, as no recording was started.
    EXPECT_EQ(toggle(), u"&Gravar");
    const std::string fields = client->nextLine(VADUV_CMD_SET_FIELDS);
    EXPECT_TRUE(fields.find("user=\"Usuário\"") != std::string::npos) << fields;
    EXPECT_TRUE(fields.ends_with(callType(VADUV_CALL_OUTGOING))) << fields;
}

TEST_F(ServerPair, AbsentClientHoldsTheWindowThenFails)
{
    // Nobody answers on the client's port: the library gives up after its whole retry time.
    RawSocket absent; // bound and silent, so no other test can take the port meanwhile
    ui().edit("txtPortaRemota")->setText(QString::number(absent.port()));
    ui().button("cmdPing")->click();
    ui().button("cmdGravaPara")->click();
    // A start command that got no answer must leave the button ready to start again.
    EXPECT_EQ(toggle(), u"&Gravar");
    // One box per click, in order: the first text comes from the ping, the second from the record
    // command.
    EXPECT_EQ(dialogs.texts(),
              (QStringList{"Não obteve resposta", "Não foi possivel enviar o comando"}));
}

// With a pre-shared key on both sides (the library's in this process, a key file for the peer)
// the pair works as before, and a peer without the key is not heard.
TEST_F(ServerPair, WorksSealedWithAPreSharedKey)
{
    std::array<uint8_t, VADUV_KEY_BYTES> key{};
    // A repeatable pattern that wraps at 256: byte 0 is 11, byte 6 is 233 and byte 7 is 270 - 256
    // = 14.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * 37 + 11);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString keyFile = dir.filePath("link.key");
    {
        // The inner scope closes the file, which flushes it to disk before the peer process reads
        // it.
        QFile f(keyFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The peer reads the key as hexadecimal text, while the library in this process takes the
        // raw bytes.
        f.write(QByteArray(reinterpret_cast<const char *>(key.data()), key.size()).toHex() + "\n");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    const std::string keyArg = keyFile.toStdString();
    if (vaduv_SetKey(key.data(), nullptr) != 0)
        GTEST_SKIP() << "the library cannot seal: " << vaduv_StrError(vaduv_LastError());
    // The key is set for the whole process, not for one window. The destructor clears it even when
    // an ASSERT returns early, so later tests run without it.
    struct Unkey {
        ~Unkey() { vaduv_SetKey(nullptr, nullptr); }
    } unkey;

    const auto client = CliProcess::listen(clientPort, {"--key-file", keyArg});
    ASSERT_TRUE(client);
    activate();
    ui().button("cmdGravaPara")->click();
    EXPECT_TRUE(dialogs.seen.isEmpty()) << dialogs.texts().join('|').toStdString();
    const std::string record = client->nextLine(VADUV_CMD_RECORD);
    EXPECT_TRUE(record.find("comment=\"Um comentário qualquer\"") != std::string::npos) << record;

    // Same report as reportStatus sends, but with the key file, so it is acknowledged.
    EXPECT_EQ(CliProcess::run({"status", "127.0.0.1", std::to_string(serverPort), "--status",
                               std::to_string(VADUV_STATUS_RECORDING), "--key-file", keyArg}),
              0);
    EXPECT_TRUE(waitUntil([&] { return status() == u"Ligado gravando"; })) << status().toStdString();
    EXPECT_EQ(reportStatus(serverPort, VADUV_STATUS_NOT_RECORDING), 1) << "sent without the key";
    // Gives a report that was wrongly accepted time to reach the label; without the pause the next
    // check could pass too early.
    QTest::qWait(100);
    EXPECT_EQ(status(), u"Ligado gravando");
}

// With identities (the server's through the library in this process, the client's in files of
// its own) the pair works as before, and an identity the server does not list is not heard.
TEST_F(ServerPair, WorksWithIdentities)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto path = [&](const char *name) { return dir.filePath(name).toStdString(); };
    // Creates an identity file and keeps the first line printed as its token. When the command
    // fails, token holds its output instead, which the skip message shows.
    auto makeIdentity = [&](const char *name, std::string &token) {
        const int status = CliProcess::run({"keygen", "--identity", path(name)}, &token);
        token = token.substr(0, token.find('\n'));
        return status;
    };
    std::string server, client, intruder;
    // Only the first identity decides whether to skip. Once one was made, a failure on the others
    // is a real error.
    if (makeIdentity("server.id", server) != 0)
        GTEST_SKIP() << "no identities in this build: " << server;
    ASSERT_EQ(makeIdentity("client.id", client), 0);
    ASSERT_EQ(makeIdentity("intruder.id", intruder), 0);
    auto writePeers = [&](const char *name, const std::string &text) {
        QFile f(dir.filePath(name));
        // ASSERT cannot be used here because it returns without a value, and this lambda returns a
        // string.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(text));
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return path(name);
    };
    // One station and one controller: each takes every destination, no addresses needed.
    const std::string serverPeers = writePeers("server.peers", "client " + client + " station any\n");
    const std::string clientPeers = writePeers("client.peers", "server " + server + " controller any\n");
    ASSERT_EQ(vaduv_SetIdentity(path("server.id").c_str(), serverPeers.c_str()), 0)
        << vaduv_LastErrorDetail();
    // Clears the process-wide identity at the end of the test, however it ends, so that it does
    // not carry over to the next one.
    struct Off {
        ~Off() { vaduv_SetIdentity(nullptr, nullptr); }
    } off;

    const auto listener = CliProcess::listen(clientPort, {"--identity", path("client.id"), "--peers", clientPeers});
    ASSERT_TRUE(listener);
    activate();
    ui().button("cmdGravaPara")->click();
    EXPECT_TRUE(dialogs.seen.isEmpty()) << dialogs.texts().join('|').toStdString();
    const std::string record = listener->nextLine(VADUV_CMD_RECORD);
    EXPECT_TRUE(record.find("comment=\"Um comentário qualquer\"") != std::string::npos) << record;

    // Both callers use the client's peer list, so the identity file is the only thing that differs
    // between the accepted report and the refused one.
    auto report = [&](const char *identity, int code) {
        return CliProcess::run({"status", "127.0.0.1", std::to_string(serverPort), "--status",
                                std::to_string(code), "--identity", path(identity), "--peers", clientPeers});
    };
    EXPECT_EQ(report("client.id", VADUV_STATUS_RECORDING), 0);
    EXPECT_TRUE(waitUntil([&] { return status() == u"Ligado gravando"; })) << status().toStdString();
    EXPECT_EQ(report("intruder.id", VADUV_STATUS_NOT_RECORDING), 1) << "an unlisted identity was heard";
    QTest::qWait(100);
    EXPECT_EQ(status(), u"Ligado gravando");
}

TEST_F(ServerPair, ReportsReachTheWindowOnlyWhileTheListenerIsOn)
{
    activate();
    EXPECT_EQ(reportStatus(serverPort, VADUV_STATUS_DISABLED), 0);
    EXPECT_TRUE(waitUntil([&] { return status() == u"Desabilitado"; }));

    // A second click on the same box switches the listener off again.
    ui().checkBox("chkAtiva")->click();
    EXPECT_NE(reportStatus(serverPort, VADUV_STATUS_RECORDING), 0) << "no listener to acknowledge it";
    QTest::qWait(200);
    // The label keeps the last status received; switching off does not clear it, and the late
    // report does not change it.
    EXPECT_EQ(status(), u"Desabilitado");
}

} // namespace
