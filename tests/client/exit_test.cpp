// SPDX-License-Identifier: MIT
// Closing the window with the listener on and pings in flight ends the program cleanly:
// the application object's destruction returns, and no worker outlives it for long.
#include "controls.h"
#include "modal_closer.h"
#include "fPrincipal.h"

#ifdef CLIENT_EXIT_WITH_FAKE
#include "fake_vaduv.h"
#endif

#include "desktop/application.h"
#include "desktop/thread.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>

#ifndef CLIENT_EXIT_WITH_FAKE
#include "ports.h"
#include "udp_peer.h"
#endif

TEST(ClientExit, ClosingWithListenerOnAndPingsInFlightEndsCleanly)
{
    int argc = 1;
    char name[] = "democlient";
    char *argv[] = {name, nullptr};
    QElapsedTimer clock;
    int pingLines = 0;
    {
        desktop::Application app(argc, argv);
        desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
        app.createForm(frmExemplo);
        ASSERT_TRUE(frmExemplo);
        ModalCloser dialogs;

#ifdef CLIENT_EXIT_WITH_FAKE
        fake::reset();
        fake::setPingDelay(400);
        const QString pingPort = QStringLiteral("6001");
        Controls(frmExemplo).edit("txtMinhaPorta")->setText(QStringLiteral("6001"));
#else
        vaduv::test::RawSocket silent; // bound and never answering
        const QString pingPort = QString::number(silent.port());
        const uint16_t listenPort = vaduv::test::freeUdpPort();
        Controls(frmExemplo).edit("txtMinhaPorta")->setText(QString::number(listenPort));
#endif
        QTimer::singleShot(0, [&] {
            Controls(frmExemplo).checkBox("chkAtiva")->click();
            Controls(frmExemplo).edit("txtPortaRemoto")->setText(pingPort);
            for (int i = 0; i < 4; ++i)
                Controls(frmExemplo).button("cmdEnviar")->click();
            pingLines = Controls(frmExemplo).memo("Memo1")->blockCount() - 1;
            frmExemplo->close();
        });
        EXPECT_EQ(app.run(), 0);
        EXPECT_EQ(dialogs.texts(), QStringList{QStringLiteral("ok")});
        // The window is gone and the workers still wait for answers: the listening port is
        // free already, so the program could be started again at once.
#ifdef CLIENT_EXIT_WITH_FAKE
        EXPECT_EQ(fake::functionNames().count(QStringLiteral("vaduv_Disable")), 1);
#else
        EXPECT_TRUE(vaduv::test::udpPortIsFree(listenPort));
#endif
        clock.start();
    }
    EXPECT_EQ(frmExemplo, nullptr);
    EXPECT_EQ(pingLines, 4);
    // Generous: the workers may each wait for the library's whole give-up time.
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_TRUE(desktop::Thread::waitForAll(std::chrono::seconds(30)));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
