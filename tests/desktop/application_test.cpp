// SPDX-License-Identifier: MIT
// The programs take no command line: whatever they are started with, Qt sees the program's
// name alone, so its own options (-reverse, -stylesheet...) change nothing.
#include "desktop/application.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Application, GivesQtOnlyTheProgramName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile sheet(dir.filePath(QStringLiteral("red.qss")));
    ASSERT_TRUE(sheet.open(QIODevice::WriteOnly));
    sheet.write("QWidget { background: red; }");
    sheet.close();
    const std::string sheetPath = sheet.fileName().toStdString();

    const std::vector<std::vector<std::string>> commandLines = {
        {"democlient", "-reverse", "-stylesheet", sheetPath},
        {"democlient", "-stylesheet=" + sheetPath, "--reverse", "-qwindowtitle", "X"},
        {"demoserver"},
        {},
    };
    for (const auto &line : commandLines) {
        SCOPED_TRACE(line.empty() ? std::string("(no arguments)") : line.back());
        std::vector<std::string> words = line;
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        {
            desktop::Application app(int(words.size()), argv.data());
            EXPECT_FALSE(QGuiApplication::isRightToLeft());
            EXPECT_TRUE(qApp->styleSheet().isEmpty()) << qApp->styleSheet().toStdString();
            const QStringList seen = QCoreApplication::arguments();
            ASSERT_EQ(seen.size(), 1) << seen.join(u' ').toStdString();
            EXPECT_EQ(seen[0].toStdString(), line.empty() ? std::string() : line[0]);
        }
        // The caller's own command line is left as it was.
        for (std::size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(std::string(argv[i]), line[i]);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
