// SPDX-License-Identifier: MIT
#include "client_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

// Gives each test a fresh window and puts the shared state back to its start. The double and the
// global RecordingStatus are reset before the window exists, and frmExemplo is set before it is
// shown. TearDown undoes this in reverse, and deliver carries a command all the way from the
// double into the window.
void ClientWindow::SetUp()
{
    fake::reset();
    RecordingStatus = VADUV_STATUS_INITIAL;
    form = std::make_unique<TfrmExemplo>();
    frmExemplo = form.get();
    dialogs = std::make_unique<ModalCloser>();
    form->show();
}

void ClientWindow::TearDown()
{
    // Workers must end first, while the window they may report to still exists.
    EXPECT_TRUE(waitForWorkers()) << "a ping thread is still running";
    destroyWindow();
    QCoreApplication::processEvents();
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << "left open: " << w->metaObject()->className();
    dialogs.reset();
    fake::reset();
}

void ClientWindow::destroyWindow()
{
    // Cleared before the window is deleted, so an update still queued finds null and not a
    // dangling pointer.
    frmExemplo = nullptr;
    form.reset();
}

QStringList ClientWindow::memoLines() const
{
    return ui().memo("Memo1")->toPlainText().split(u'\n');
}

fake::Command ClientWindow::sampleCommand(const QByteArray &command)
{
    fake::Command c;
    c.command = command;
    c.recorderId = "001";
    c.channel = 1;
    c.extension = "222";
    c.user = "velkandor";
    // The byte E1 is "á" in Windows-1252.
    c.comment = "Um coment\xe1rio qualquer";
    c.dialedNumber = "3344551122";
    c.callerId = "3344559988";
    c.callType = VADUV_CALL_INCOMING;
    return c;
}

void ClientWindow::deliver(const fake::Command &command)
{
    // On failure this leaves deliver only; the calling test goes on.
    ASSERT_TRUE(fake::deliverCommand(command)) << "no command handler registered";
    // The double's thread has returned, so the update is queued: run it.
    QCoreApplication::sendPostedEvents();
}
