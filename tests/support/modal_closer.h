// SPDX-License-Identifier: MIT
// Closes modal message boxes from inside their own exec(), as a user pressing OK would, after
// recording what each showed, so that the dialogs under test are the real ones.
#ifndef TESTS_SUPPORT_MODAL_CLOSER_H
#define TESTS_SUPPORT_MODAL_CLOSER_H

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>
#include <ostream>

// What a message dialog or error box showed.
struct SeenDialog
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    Qt::WindowModality modality = Qt::NonModal;
    QStringList buttons;
    QRect geometry;
    bool busyCursor = false;    // an override cursor was still set while it showed
};

// Equal when a user reads the same: caption, text and icon.
bool operator==(const SeenDialog &a, const SeenDialog &b);
void PrintTo(const SeenDialog &d, std::ostream *os);

// The message dialog and the conversion error box as the programs show them.
SeenDialog message(const QString &text);
SeenDialog conversionError(const QString &fieldText);

class ModalCloser
{
public:
    ModalCloser();
    ModalCloser(const ModalCloser &) = delete;
    ModalCloser &operator=(const ModalCloser &) = delete;

    // Runs once for each box, while it is open.
    std::function<void(QMessageBox *)> onOpen;
    // Holds the box open until it holds (at most 10 s).
    std::function<bool()> closeWhen;
    // Closes with this key instead of clicking OK.
    std::optional<Qt::Key> closeKey;

    QList<SeenDialog> seen;
    QStringList texts() const;

private:
    void poll();

    QTimer m_timer;
    QPointer<QMessageBox> m_current;
    QElapsedTimer m_openFor;
    bool m_busy = false;
};

#endif
