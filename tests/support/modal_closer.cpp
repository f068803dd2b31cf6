// SPDX-License-Identifier: MIT
#include "modal_closer.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

// A 1 ms timer keeps firing inside the event loop of a box's own exec(), and each tick looks at
// the active modal widget. A newly met box is recorded and handed to onOpen, then closed on that
// tick or a later one, once closeWhen allows. The free functions build the expected entries that
// tests compare with the record.
ModalCloser::ModalCloser()
{
    m_timer.setInterval(1);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start();
}

QStringList ModalCloser::texts() const
{
    QStringList list;
    for (const SeenDialog &d : seen)
        list.append(d.text);
    return list;
}

void ModalCloser::poll()
{
    // onOpen may run a nested event loop, which runs this timer again.
    if (m_busy)
        return;
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    m_busy = true;
    // The QPointer goes null when its box is destroyed, so a new box at the same address is still
    // recorded.
    if (box != m_current) {
        m_current = box;
        SeenDialog d{box->windowTitle(), box->text(), box->icon(), box->textFormat(),
                     box->windowModality(), {}, box->frameGeometry(),
                     QGuiApplication::overrideCursor() != nullptr};
        for (QAbstractButton *b : box->buttons())
            d.buttons << b->text();
        seen.append(d);
        m_openFor.start();
        if (onOpen)
            onOpen(box);
    }
    const bool hold = closeWhen && !closeWhen() && m_openFor.elapsed() < 10000;
    // onOpen may have closed or deleted the box; comparing with m_current first keeps a deleted
    // one from being dereferenced.
    if (!hold && m_current == box && box->isVisible()) {
        if (closeKey)
            QTest::keyClick(box, *closeKey);
        else if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }
    m_busy = false;
}

bool operator==(const SeenDialog &a, const SeenDialog &b)
{
    return a.title == b.title && a.text == b.text && a.icon == b.icon;
}

void PrintTo(const SeenDialog &d, std::ostream *os)
{
    *os << "{" << d.title.toStdString() << " | " << d.text.toStdString() << " | icon "
        << int(d.icon) << "}";
}

SeenDialog message(const QString &text)
{
    SeenDialog d;
    d.title = QStringLiteral("Exemplo CTI DLL");
    d.text = text;
    return d;
}

SeenDialog conversionError(const QString &fieldText)
{
    // For a field holding "12a" the text is "'12a' is not a valid integer value."
    SeenDialog d = message(QStringLiteral("'%1' is not a valid integer value.").arg(fieldText));
    d.icon = QMessageBox::Critical;
    return d;
}
