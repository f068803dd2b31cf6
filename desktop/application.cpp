// SPDX-License-Identifier: MIT
#include "application.h"
#include "thread.h"
#include "uithread_p.h"

#include <QApplication>
#include <QFileInfo>
#include <chrono>

namespace desktop {

namespace {
QString applicationTitle;
}

Application::Application(int argc, char **argv)
    // Empty when the process was started without even a name.
    : m_programName(argc > 0 && argv && argv[0] ? argv[0] : "")
{
    m_argv[0] = m_programName.data();
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
    m_dispatcher = std::make_unique<UiDispatcher>();
    // Ties the windows to the program's desktop entry (taskbar grouping, icon).
    QGuiApplication::setDesktopFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

Application::~Application()
{
    closeMainForm();
    // Drops the calls still queued and releases the workers waiting on them.
    m_dispatcher.reset();
    // Workers free themselves; those still in a library call get the time it takes to give up.
    // The windows have let go of what others could want meanwhile (the client its listening
    // port) as they closed.
    Thread::waitForAll(std::chrono::seconds(5));
}

void Application::setTitle(const QString &title)
{
    applicationTitle = title;
    // The application name, not the display name: Qt appends a display name to every
    // window caption, and each window keeps its own.
    QCoreApplication::setApplicationName(title);
}

QString Application::title()
{
    return applicationTitle;
}

void Application::adoptMainForm(std::unique_ptr<QWidget> form, std::function<void()> forget)
{
    closeMainForm();
    m_mainForm = std::move(form);
    m_forgetMainForm = std::move(forget);
}

void Application::closeMainForm()
{
    if (m_forgetMainForm)
        m_forgetMainForm();
    m_forgetMainForm = nullptr;
    m_mainForm.reset();
}

int Application::run()
{
    if (!m_mainForm)
        return 1;
    m_mainForm->show();
    return QApplication::exec();
}

} // namespace desktop
