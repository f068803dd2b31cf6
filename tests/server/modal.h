#ifndef TESTS_SERVER_MODAL_H
#define TESTS_SERVER_MODAL_H

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

// What a modal message box showed while it was open.
struct SeenDialog
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool busyCursor = false;    // an override cursor was still set while it showed
};

// Answers every modal message box that opens while it lives, from inside the box's own
// exec(): records what it shows, then presses OK. A test may act while the box is open
// (onOpen) and hold it open until something has happened (closeWhen, at most 10 s).
class ModalCloser
{
public:
    ModalCloser();

    std::function<void()> onOpen;
    std::function<bool()> closeWhen;

    QList<SeenDialog> seen;
    QStringList texts() const;

private:
    void poll();

    QTimer m_timer;
    QPointer<QMessageBox> m_current;
    QElapsedTimer m_openFor;
};

#endif
