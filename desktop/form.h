// SPDX-License-Identifier: MIT
#ifndef DESKTOP_FORM_H
#define DESKTOP_FORM_H

#include <QColor>
#include <QString>

class QLabel;
class QLineEdit;
class QObject;
class QWidget;

namespace desktop {

// What both windows build their controls with. The controls are Qt's own widgets; these only
// add what every window of the system needs of them.

// The font every window asks for ("MS Sans Serif" 8 pt). Linux has no such font: fontconfig
// draws its nearest sans serif, and the layouts size every control to whatever it picks.
void setWindowFont(QWidget *window);

// Gives a control the name that tests and accessibility tools know it by.
template <typename Control>
Control *named(Control *control, const char *name)
{
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

// An edit box that cannot hold U+0000: one typed or pasted is dropped, since a library text
// would end there and cut the rest off unseen.
QLineEdit *field(const char *name, const QString &text, QWidget *parent);

// A label that names its control, so that accessibility tools call the control by it.
QLabel *labelFor(const char *name, const QString &text, QWidget *buddy, QWidget *parent);

// The large bold line (18 pt) that shows a state at a glance, in its colour. Plain text: what
// it shows may come from the network.
void setHeadingStyle(QLabel *label, const QColor &colour);

} // namespace desktop

#endif
