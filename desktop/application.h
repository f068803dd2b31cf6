// SPDX-License-Identifier: MIT
#ifndef DESKTOP_APPLICATION_H
#define DESKTOP_APPLICATION_H

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace desktop {

class UiDispatcher;

// The application object: owns Qt's application, the main window and the queue of
// calls to the UI thread. Its title names the program to the desktop and captions
// every message dialog and error box; the window keeps its own caption.
class Application
{
public:
    // The programs take no command line: Qt is given the program's name alone, so that its
    // own options (-reverse, -stylesheet, -platform...) have no effect.
    Application(int argc, char **argv);
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    static void setTitle(const QString &title);
    static QString title();

    // Creates the main window and points the program's instance variable at it for
    // as long as the window lives.
    template <typename Form>
    void createForm(Form *&instance)
    {
        auto form = std::make_unique<Form>();
        instance = form.get();
        adoptMainForm(std::move(form), [&instance] { instance = nullptr; });
    }

    // Shows the main window and runs the event loop until it is closed. Worker
    // threads still running are then given a moment to finish.
    int run();

private:
    void adoptMainForm(std::unique_ptr<QWidget> form, std::function<void()> forget);
    void closeMainForm();

    // What Qt keeps as its command line, for as long as it lives.
    std::string m_programName;
    int m_argc = 1;
    char *m_argv[2] = {};
    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<UiDispatcher> m_dispatcher;
    std::unique_ptr<QWidget> m_mainForm;
    std::function<void()> m_forgetMainForm;
};

} // namespace desktop

#endif
