// SPDX-License-Identifier: MIT
// The end of a test of a program's real window on the real library: its listener switched
// off as a person would (no report or command then reaches a window being destroyed), the
// window destroyed with the program's own pointer to it cleared, its last events run, and no
// busy cursor left behind.
#ifndef TESTS_SUPPORT_REAL_WINDOW_H
#define TESTS_SUPPORT_REAL_WINDOW_H

#include "controls.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <memory>

template <typename Form>
void closeRealWindow(std::unique_ptr<Form> &form, Form *&programsPointer)
{
    const Controls ui(form.get());
    if (ui.checkBox("chkAtiva")->isChecked())
        ui.checkBox("chkAtiva")->click();
    programsPointer = nullptr;
    form.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

#endif
