#include "desktop/application.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Headless unless told otherwise (test discovery runs this without ctest's environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    desktop::Application app(argc, argv);
    desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
    return RUN_ALL_TESTS();
}
