// SPDX-License-Identifier: MIT
#ifndef DESKTOP_DIALOGS_H
#define DESKTOP_DIALOGS_H

#include <QString>

namespace desktop {

// Modal, centred on the screen, captioned with the application title, no icon,
// one "OK" button that Enter and Esc press too. The text is shown as plain text.
void ShowMessage(const QString &text);

// The error box: error icon, one OK button, application title; every window of the
// program is disabled while it is open. The message gets the full-stop rule.
void showErrorBox(const QString &message);

// Appends "." when the code of the last character is greater than that of ".".
QString withFullStop(const QString &message);

} // namespace desktop

#endif
