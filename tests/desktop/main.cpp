#include "desktop/application.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    desktop::Application app(argc, argv);
    desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
    return RUN_ALL_TESTS();
}
