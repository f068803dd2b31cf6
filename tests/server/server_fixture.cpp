// SPDX-License-Identifier: MIT
#include "server_fixture.h"

#include <QApplication>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

void ServerWindow::SetUp()
{
    // Cleared before the window is built, so calls recorded from here on belong to this test.
    fake::reset();
    form = std::make_unique<TfrmExemplo>();
    frmExemplo = form.get();
    form->show();
}

void ServerWindow::TearDown()
{
    // Cleared before the window is destroyed, so the global never points at a dead object.
    frmExemplo = nullptr;
    form.reset();
    // Lets events still queued run with the window gone, before the search for anything left open.
    QCoreApplication::processEvents();
    for (const QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << "left open: " << w->metaObject()->className();
    for (const fake::Call &c : fake::calls())
        EXPECT_TRUE(c.busyCursor) << c.function.toStdString();
    for (const SeenDialog &d : dialogs.seen)
        EXPECT_FALSE(d.busyCursor) << d.text.toStdString();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

void ServerWindow::activate()
{
    ui().checkBox("chkAtiva")->click();
    ASSERT_EQ(fake::statusHandler(), &StatusCallback);
}

bool ServerWindow::deliver(int16_t code, const QByteArray &command)
{
    // Captures by value, so the worker thread holds its own copies of the code and command.
    auto delivered = std::async(std::launch::async, [=] {
        return fake::deliverStatus(command, "001", 1, "222", code);
    });
    const bool atOnce = delivered.wait_for(5s) == std::future_status::ready;
    waitUntil([&] { return delivered.wait_for(0s) == std::future_status::ready; }, 10000);
    // get() blocks until the handler has returned. A delivery counts only if it succeeded and
    // finished within the first five seconds.
    return delivered.get() && atOnce;
}
