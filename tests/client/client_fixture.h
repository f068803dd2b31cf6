// SPDX-License-Identifier: MIT
#ifndef TESTS_CLIENT_FIXTURE_H
#define TESTS_CLIENT_FIXTURE_H

#include "controls.h"
#include "fPrincipal.h"
#include "modal_closer.h"
#include "qt_wait.h"
#include "fake_vaduv.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

// Owns one real window, shown, with frmExemplo pointing at it, and a clean test double.
class ClientWindow : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Destroys the window early, as the program's exit does.
    void destroyWindow();

    // The window's controls, found by name.
    Controls ui() const { return Controls(form.get()); }

    QStringList memoLines() const;
    static fake::Command sampleCommand(const QByteArray &command);
    // Delivers from the double's own thread and waits until the window has applied it.
    void deliver(const fake::Command &command);

    std::unique_ptr<TfrmExemplo> form;
    std::unique_ptr<ModalCloser> dialogs;
};



#endif
