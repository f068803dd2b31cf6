// SPDX-License-Identifier: MIT
#ifndef DESKTOP_BUSYCURSOR_H
#define DESKTOP_BUSYCURSOR_H

#include <QGuiApplication>

namespace desktop {

// Shows the busy cursor for as long as it lives: wrap a library call that holds the window.
class BusyCursor
{
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

} // namespace desktop

#endif
