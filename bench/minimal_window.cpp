// SPDX-License-Identifier: MIT
// The start-up anchor: the least a Qt Widgets program with one window does, built with the
// same compiler, flags and Qt as the two programs. Built a second time with one line of
// text in the window (BENCH_WITH_TEXT), which is what makes Qt load its font database.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
#ifdef BENCH_WITH_TEXT
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Porta UDP:"), &window));
#endif
    window.resize(372, 413);
    window.show();
    return QApplication::exec();
}
