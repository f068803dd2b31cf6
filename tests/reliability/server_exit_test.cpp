// SPDX-License-Identifier: MIT
// demoserver with the real library, closed again and again while its listener is on and
// status reports keep arriving: every time the event loop ends with 0 and the application
// object goes away promptly.
#include "cli_process.h"
#include "controls.h"
#include "flood.h"
#include "ports.h"
#include "program_life.h"

#include "fPrincipal.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(ServerExit, ClosingRepeatedlyWithListenerOnAndReportsArrivingAlwaysEndsCleanly)
{
    constexpr int kRounds = 25;
    const uint16_t port = vaduv::test::freeUdpPort();
    const QString portText = QString::number(port);
    // Two reporters, so reports are queued for the window while it closes.
    auto report = [port, n = int16_t(0)]() mutable {
        vaduv_SendStatus("127.0.0.1", port, "001", 1, "222", int16_t(n++ % 5));
    };
    Flood reports1(report), reports2(report);
    // The window's requests go to a command-line peer: a listener acknowledges only requests it
    // has a handler for, and the window's own listener has none for commands.
    const std::uint16_t peerPort = vaduv::test::freeUdpPort();
    const auto peer = vaduv::test::CliProcess::listen(peerPort);
    ASSERT_TRUE(peer);
    const QString peerPortText = QString::number(peerPort);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const ProgramLife life = liveOnce(
            "demoserver", frmExemplo,
            [&] {
                Controls(frmExemplo).edit("txtMinhaPorta")->setText(portText);
                Controls(frmExemplo).checkBox("chkAtiva")->click();
                Controls(frmExemplo).edit("txtPortaRemota")->setText(peerPortText);
                Controls(frmExemplo).button("cmdGravaPara")->click();
                Controls(frmExemplo).button("cmdPing")->click();
                QTimer::singleShot(round % 5, [] { frmExemplo->close(); });
            },
            [] { EXPECT_EQ(Controls(frmExemplo).button("cmdGravaPara")->text(), QStringLiteral("&Parar")); });
        ASSERT_TRUE(life.windowMade);
        EXPECT_EQ(life.exitCode, 0);
        EXPECT_EQ(life.boxes, (QStringList{QStringLiteral("ok"), QStringLiteral("OK")}));
        EXPECT_EQ(frmExemplo, nullptr);
        EXPECT_LT(life.teardownMs, 10000);
    }
    // A send waits for its acknowledgement, up to the library's give-up time when it went out
    // before the first listener was on: the rounds can all be over before it returns.
    for (int i = 0; i < 500 && reports1.sent.load() + reports2.sent.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(reports1.sent.load() + reports2.sent.load(), 0);
    vaduv_Disable();
    std::printf("%d rounds closed cleanly; %ld status reports sent to the server meanwhile\n", kRounds,
                reports1.sent.load() + reports2.sent.load());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
