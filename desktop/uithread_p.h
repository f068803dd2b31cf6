// SPDX-License-Identifier: MIT
#ifndef DESKTOP_UITHREAD_P_H
#define DESKTOP_UITHREAD_P_H

#include "uithread.h"

#include <QObject>

namespace desktop {

// Lives on the UI thread for as long as the application; receives the queued calls.
class UiDispatcher : public QObject
{
public:
    UiDispatcher();
    ~UiDispatcher() override;

protected:
    bool event(QEvent *event) override;
};

} // namespace desktop

#endif
