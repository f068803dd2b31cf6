// SPDX-License-Identifier: MIT
#include "handlers.h"
#include "dialogs.h"
#include "errors.h"

namespace desktop {

// Runs the handler and turns whatever it throws into an error box, catching Error first so that
// its QString message is shown unconverted.
void runHandler(const std::function<void()> &handler) noexcept
{
    try {
        handler();
    } catch (const Error &e) {
        showErrorBox(e.message());
    } catch (const std::exception &e) {
        showErrorBox(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showErrorBox(QStringLiteral("Unknown error"));
    }
}

} // namespace desktop
