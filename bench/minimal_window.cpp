// The start-up anchor: the least a Qt Widgets program with one window does, built with the
// same compiler, flags and Qt as the two programs.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.resize(372, 413);
    window.show();
    return QApplication::exec();
}
