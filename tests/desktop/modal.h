#ifndef TESTS_DESKTOP_MODAL_H
#define TESTS_DESKTOP_MODAL_H

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

// Watches for the next modal message box, records what it shows, and closes it from
// inside its exec() with a key, so that the dialog under test is the real one.
struct SeenBox
{
    bool found = false;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    Qt::WindowModality modality = Qt::NonModal;
    QStringList buttons;
    QRect geometry;
};

class ModalCloser
{
public:
    // onOpen runs once the box is up; it may close the box itself by returning false.
    explicit ModalCloser(Qt::Key key = Qt::Key_Return,
                         std::function<bool(QMessageBox *)> onOpen = {})
        : m_key(key), m_onOpen(std::move(onOpen))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    SeenBox seen;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        m_timer.stop();
        seen.found = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.format = box->textFormat();
        seen.modality = box->windowModality();
        seen.geometry = box->frameGeometry();
        for (QAbstractButton *b : box->buttons())
            seen.buttons << b->text();
        if (!m_onOpen || m_onOpen(box))
            QTest::keyClick(box, m_key);
    }

    QTimer m_timer;
    Qt::Key m_key;
    std::function<bool(QMessageBox *)> m_onOpen;
};

#endif
