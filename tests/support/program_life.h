// SPDX-License-Identifier: MIT
// One life of a program as its main() lives it, for tests that close a program again and
// again: the application object, its title, the main window made through createForm (which
// points the program's own variable at it), `drive` run once the event loop has started, and
// the loop run until the window is closed. Message boxes are closed, their texts recorded.
#ifndef TESTS_SUPPORT_PROGRAM_LIFE_H
#define TESTS_SUPPORT_PROGRAM_LIFE_H

#include "modal_closer.h"

#include "desktop/application.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>

struct ProgramLife {
    bool windowMade = false;
    int exitCode = -1;      // what the event loop ended with
    QStringList boxes;      // the texts of the message boxes shown meanwhile
    qint64 teardownMs = -1; // how long the application took to go away once the loop ended
};

// `afterLoop` runs when the loop has ended, with the application object still there.
template <typename Form>
ProgramLife liveOnce(const char *program, Form *&window, const std::function<void()> &drive,
                     const std::function<void()> &afterLoop = {})
{
    ProgramLife life;
    std::string name = program;
    char *argv[] = {name.data(), nullptr};
    QElapsedTimer teardown;
    {
        desktop::Application app(1, argv);
        desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
        app.createForm(window);
        if (!window)
            return life;
        life.windowMade = true;
        ModalCloser answerer;
        QTimer::singleShot(0, drive);
        life.exitCode = app.run();
        life.boxes = answerer.texts();
        if (afterLoop)
            afterLoop();
        teardown.start();
    }
    life.teardownMs = teardown.elapsed();
    return life;
}

#endif
