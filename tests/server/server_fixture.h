// SPDX-License-Identifier: MIT
#ifndef TESTS_SERVER_FIXTURE_H
#define TESTS_SERVER_FIXTURE_H

#include "controls.h"
#include "fPrincipal.h"
#include "fake_vaduv.h"
#include "modal_closer.h"
#include "qt_print.h"
#include "qt_wait.h"

#include <QString>
#include <gtest/gtest.h>
#include <memory>

inline const QString kTitle = QStringLiteral("Exemplo CTI DLL");
inline const QString kNotSent = QStringLiteral("Não foi possivel enviar o comando");

// Owns one real server window, shown, with frmExemplo pointing at it, and a clean test double
// of the library. Checks on the way out that nothing was left open and that every library
// call that can hold the window showed the busy cursor, gone again before any message.
class ServerWindow : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The window's controls, found by name.
    Controls ui() const { return Controls(form.get()); }
    QString status() const { return ui().label("lblStatus")->text(); }
    QString toggle() const { return ui().button("cmdGravaPara")->text(); }

    // Switches the listener on, so that the double holds the window's status handler.
    void activate();

    // Delivers a report from the double's thread while this thread runs no events, and says
    // whether the handler returned without waiting for the window. A handler that does wait
    // is released afterwards, so that the test fails instead of hanging.
    bool deliver(int16_t code, const QByteArray &command = VADUV_CMD_STATUS);

    ModalCloser dialogs;
    std::unique_ptr<TfrmExemplo> form;
};

#endif
