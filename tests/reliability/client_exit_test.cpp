// SPDX-License-Identifier: MIT
// democlient with the real library, closed again and again while its listener is on,
// commands keep arriving and ping workers are still running: every time the event loop
// ends with 0, the application object goes away promptly and no worker outlives it.
#include "controls.h"
#include "flood.h"
#include "ports.h"
#include "program_life.h"

#include "fPrincipal.h"

#include "desktop/thread.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(ClientExit, ClosingRepeatedlyWithListenerOnAndWorkInFlightAlwaysEndsCleanly)
{
    constexpr int kRounds = 25;
    const uint16_t port = vaduv::test::freeUdpPort();
    const QString portText = QString::number(port);
    // Commands keep coming the whole time, also between two windows' lives.
    Flood commands([port, n = 0]() mutable {
        const bool start = (n++ % 2) == 0;
        (start ? vaduv_StartRec : vaduv_StopRec)("127.0.0.1", port, "001", 1, "222", "velkandor",
                                                 "Um comentario", "3344551122", "3344559988",
                                                 VADUV_CALL_INCOMING);
    });

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const ProgramLife life = liveOnce("democlient", frmExemplo, [&] {
            Controls(frmExemplo).edit("txtMinhaPorta")->setText(portText);
            Controls(frmExemplo).checkBox("chkAtiva")->click(); // "ok" is answered from inside its box
            // Workers pinging our own listener, still in flight when the window closes.
            Controls(frmExemplo).edit("txtPortaRemoto")->setText(portText);
            for (int i = 0; i < 6; ++i)
                Controls(frmExemplo).button("cmdEnviar")->click();
            // Close at a different point of their lives each round.
            QTimer::singleShot(round % 5, [] { frmExemplo->close(); });
        });
        ASSERT_TRUE(life.windowMade);
        EXPECT_EQ(life.exitCode, 0);
        EXPECT_EQ(life.boxes, QStringList{QStringLiteral("ok")});
        EXPECT_EQ(frmExemplo, nullptr);
        // Generous: a worker may wait for a whole ping under heavy load.
        EXPECT_LT(life.teardownMs, 10000);
        EXPECT_TRUE(desktop::Thread::waitForAll(std::chrono::seconds(10)));
    }
    // A send waits for its acknowledgement, up to the library's give-up time when it went out
    // before the first listener was on: the rounds can all be over before it returns.
    for (int i = 0; i < 500 && commands.sent.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(commands.sent.load(), 0);
    vaduv_Disable();
    std::printf("%d rounds closed cleanly; %ld commands sent to the client meanwhile\n", kRounds,
                commands.sent.load());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
