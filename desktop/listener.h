// SPDX-License-Identifier: MIT
#ifndef DESKTOP_LISTENER_H
#define DESKTOP_LISTENER_H

#include "busycursor.h"
#include "convert.h"
#include "defines.h"
#include "dialogs.h"

#include <QCheckBox>
#include <QLineEdit>

namespace desktop {

// The activation box's click, as both windows handle it: checked, it registers the handlers,
// converts the port text and enables the listener, answering "ok" or "erro"; unchecked, it
// disables the listener and shows nothing. A port that holds no integer raises the conversion
// error after the handlers are registered; the box keeps its state either way.
// Inline: the window code binds the library (or the tests' double) itself.
inline void switchListener(const QCheckBox *box, const QLineEdit *port,
                           TCommandCallback onCommand, TStatusCallback onStatus)
{
    if (!box->isChecked()) {
        BusyCursor busy;
        vaduv_Disable();
        return;
    }
    {
        BusyCursor busy;
        vaduv_SetCallback(onCommand, onStatus);
    }
    const auto localPort = uint16_t(StrToInt(port->text()));
    int16_t result;
    {
        BusyCursor busy;
        result = vaduv_Enable(localPort);
    }
    ShowMessage(result == -1 ? QStringLiteral("erro") : QStringLiteral("ok"));
}

} // namespace desktop

#endif
