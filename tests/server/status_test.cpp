// SPDX-License-Identifier: MIT
// Status reports that the library delivers, shown in the status label.
#include "server_fixture.h"

#include <QTest>
#include <thread>

namespace {

struct StatusCase { int16_t code; QString text; };

// GoogleTest picks this up through the type's namespace and names a failing case by its code.
void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.code;
}

class StatusDisplay : public ServerWindow, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusDisplay, ShowsTheTextOfTheCode)
{
    activate();
    ASSERT_TRUE(deliver(GetParam().code));
    // Codes outside the table leave the label as it was: here, still empty.
    QTest::qWait(50);
    // An unknown code expects the empty text the label already has, so this passes at once; the
    // wait before it is what would let a wrong update show.
    EXPECT_TRUE(waitUntil([&] { return status() == GetParam().text; }));
}

// Codes 5 and -1 lie just outside the table, and the last two are the limits of int16_t.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusDisplay,
    ::testing::Values(StatusCase{VADUV_STATUS_INITIAL, "Desligado sem gravar"},
                      StatusCase{VADUV_STATUS_RECORDING, "Ligado gravando"},
                      StatusCase{VADUV_STATUS_DISABLED, "Desabilitado"},
                      StatusCase{VADUV_STATUS_NOT_RECORDING, "Ligado sem gravar"},
                      StatusCase{VADUV_STATUS_OFF, "Desligado sem gravar"}, StatusCase{5, ""},
                      StatusCase{-1, ""}, StatusCase{32767, ""}, StatusCase{-32768, ""}));

TEST_F(ServerWindow, StatusUpdatesApplyInTheOrderReceivedAndUnknownCodesKeepTheLabel)
{
    activate();
    // This thread runs no events between the deliveries: all the updates are queued.
    for (int16_t code : {1, 3, 2, 5, -1})
        ASSERT_TRUE(deliver(code));
    // The handler queues its work and deliver() runs no events once it has returned, so nothing
    // shows yet. Code 2 is the last one with a text and decides the final label.
    EXPECT_TRUE(status().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return status() == u"Desabilitado"; })) << status().toStdString();
    QTest::qWait(50);
    EXPECT_EQ(status(), u"Desabilitado");
}

TEST_F(ServerWindow, ReportsWithAnyOtherCommandTextAreIgnored)
{
    activate();
    for (const char *command : {"Status", "STATUS", VADUV_CMD_STATUS " ", " " VADUV_CMD_STATUS,
                                "statu", "", VADUV_CMD_RECORD, VADUV_CMD_STOP_REC,
                                VADUV_CMD_STATUS "\n"})
        ASSERT_TRUE(deliver(VADUV_STATUS_RECORDING, command));
    // A null command counts as empty.
    std::thread([] {
        // Skips the double and calls the handler straight from another thread.
        StatusCallback(nullptr, nullptr, 0, nullptr, VADUV_STATUS_RECORDING);
    }).join();
    QTest::qWait(100);
    EXPECT_TRUE(status().isEmpty()) << status().toStdString();
}

TEST_F(ServerWindow, StatusShowsWhileAMessageIsOpen)
{
    activate();
    bool shownWhileOpen = false;
    bool delivered = false;
    // Set after activate(), whose own "ok" message would otherwise trigger the delivery.
    dialogs.onOpen = [&](QMessageBox *) { delivered = deliver(VADUV_STATUS_RECORDING); };
    // Keeps the last result for the check made after the message has closed.
    dialogs.closeWhen = [&] { return shownWhileOpen = status() == u"Ligado gravando"; };
    ui().button("cmdPing")->click();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(shownWhileOpen);
    EXPECT_EQ(dialogs.texts(), (QStringList{"ok", "OK"}));
}

TEST_F(ServerWindow, ReportArrivingAfterTheWindowIsGoneIsDropped)
{
    activate();
    // Cleared before the window is destroyed, so that the handler, which stays registered, finds
    // no window.
    frmExemplo = nullptr;
    form.reset();
    ASSERT_TRUE(deliver(VADUV_STATUS_RECORDING));
    QTest::qWait(50);
}

} // namespace
