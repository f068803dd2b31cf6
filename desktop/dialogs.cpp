// SPDX-License-Identifier: MIT
#include "dialogs.h"
#include "application.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace desktop {

namespace {

// Builds the program's modal message boxes. Both public calls go through execBox, which blocks
// until the box closes; they differ in the icon and in the full stop added to errors. The box
// centres itself once shown.
class CentredMessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        // Moves only after the base class has handled the event, and uses the available area,
        // which leaves out panels.
        if (QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen())
            move(s->availableGeometry().center() - rect().center());
    }
};

void execBox(QMessageBox::Icon icon, const QString &text)
{
    CentredMessageBox box(icon, Application::title(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace

QString withFullStop(const QString &message)
{
    // "Failed" becomes "Failed.", while "Failed!" stays, as '!' sorts below '.'.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

void ShowMessage(const QString &text)
{
    execBox(QMessageBox::NoIcon, text);
}

void showErrorBox(const QString &message)
{
    execBox(QMessageBox::Critical, withFullStop(message));
}

} // namespace desktop
