/*
 * A timer firing every 5 ms looks for a visible modal message box, records its title, text and
 * icon in seen, runs onOpen and then clicks OK. Code that blocks in a box's exec() thus returns by
 * itself, and a test can compare seen with the records built by message() and conversionError().
 */
#include "dialog_catcher.h"

#include <QApplication>
#include <QPushButton>

DialogCatcher::DialogCatcher()
{
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start();
}

DialogCatcher::~DialogCatcher() = default;

void DialogCatcher::poll()
{
    // onOpen may run the event loop, which lets the timer fire again while the same box is up;
    // without this it would be recorded twice.
    if (m_busy)
        return;
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    m_busy = true;
    seen.append({box->windowTitle(), box->text(), box->icon()});
    if (onOpen)
        onOpen(box);
    box->button(QMessageBox::Ok)->click();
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
    return {QStringLiteral("Exemplo CTI DLL"), text, QMessageBox::NoIcon};
}

SeenDialog conversionError(const QString &fieldText)
{
    return {QStringLiteral("Exemplo CTI DLL"),
            QStringLiteral("'%1' is not a valid integer value.").arg(fieldText),
            QMessageBox::Critical};
}
