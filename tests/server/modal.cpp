/*
 * A zero-interval timer keeps polling for an active modal message box. It also fires in the nested
 * event loop the box runs, so the box can be answered while its caller is still blocked in exec().
 * Each box is recorded once, then dismissed as soon as closeWhen allows.
 */
#include "modal.h"

#include <QApplication>
#include <QPushButton>

ModalCloser::ModalCloser()
{
    m_timer.setInterval(0);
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
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
        return;
    // m_current is a QPointer and turns null when its box is destroyed, so a later box at the same
    // address is still recorded.
    if (box != m_current) {
        m_current = box;
        seen.append({box->windowTitle(), box->text(), box->icon(),
                     QGuiApplication::overrideCursor() != nullptr});
        m_openFor.start();
        if (onOpen)
            onOpen();
    }
    if (closeWhen && !closeWhen() && m_openFor.elapsed() < 10000)
        return;
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
