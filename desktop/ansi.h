// SPDX-License-Identifier: MIT
#ifndef DESKTOP_ANSI_H
#define DESKTOP_ANSI_H

#include <QByteArray>
#include <QString>

namespace desktop {

// The library speaks Windows-1252; the windows speak Unicode. Every byte survives
// fromAnsi -> toAnsi; characters Windows-1252 lacks go out as "?".
QString fromAnsi(const char *text);
QString fromAnsi(const QByteArray &text);
QByteArray toAnsi(const QString &text);

} // namespace desktop

#endif
