// SPDX-License-Identifier: MIT
#include "desktop/application.h"

#include <QByteArray>
#include <QtGlobal>
#include <gtest/gtest.h>

namespace {

QtMessageHandler qtDefaultHandler = nullptr;

// The headless platform says this on every window shown; it tells nothing.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("propagateSizeHints")))
        return;
    qtDefaultHandler(type, context, message);
}

} // namespace

int main(int argc, char **argv)
{
    // Headless unless told otherwise, also when CTest lists the tests.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qtDefaultHandler = qInstallMessageHandler(quietHandler);
    ::testing::InitGoogleTest(&argc, argv);
    desktop::Application app(argc, argv);
    desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
    return RUN_ALL_TESTS();
}
