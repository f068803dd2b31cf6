// SPDX-License-Identifier: MIT
// Pinging the client.
#include "server_fixture.h"


namespace {

struct PingCase { int16_t result; QString message; };

// Names a failing case by its scripted result, which is what sets the rows apart.
void PrintTo(const PingCase &c, std::ostream *out)
{
    *out << c.result;
}

class Ping : public ServerWindow, public ::testing::WithParamInterface<PingCase> {};

TEST_P(Ping, ShowsWhetherTheClientAnswered)
{
    // Scripted before the click, because the click makes the library call and shows its message
    // before it returns.
    fake::setResult(QStringLiteral("vaduv_Ping"), GetParam().result);
    fake::setPingDelay(200);    // holds the window like an absent client
    ui().button("cmdPing")->click();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].function, u"vaduv_Ping");
    EXPECT_EQ(calls[0].ip, "127.0.0.1");
    EXPECT_EQ(calls[0].port, 6001);
    ASSERT_EQ(dialogs.seen.size(), 1);
    EXPECT_EQ(dialogs.seen[0].text, GetParam().message);
    EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(dialogs.seen[0].title, kTitle);
}

// Only -1 means no answer. A positive 250 and even -2 show "OK", so a check for any negative
// result would fail here.
INSTANTIATE_TEST_SUITE_P(Results, Ping,
                         ::testing::Values(PingCase{0, "OK"}, PingCase{250, "OK"},
                                           PingCase{-2, "OK"},
                                           PingCase{-1, "Não obteve resposta"}));

// The empty channel would stop a request, but a ping does not read it. Port 70000 goes out as
// 70000 - 65536 = 4464. The lone "+" has no digits, so the second click shows an error and adds no
// call.
TEST_F(ServerWindow, PingNeedsOnlyThePort)
{
    ui().edit("txtCanal")->clear();
    ui().edit("txtPortaRemota")->setText("70000");
    ui().button("cmdPing")->click();
    ui().edit("txtPortaRemota")->setText("+");
    ui().button("cmdPing")->click();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].port, 4464);
    EXPECT_EQ(dialogs.texts(), (QStringList{"OK", "'+' is not a valid integer value."}));
}

TEST_F(ServerWindow, RequestsAndPingGoOutWithTheListenerOff)
{
    // Two clicks switch the listener on and off again, so the requests below run after a real
    // deactivation.
    auto *box = ui().checkBox("chkAtiva");
    box->click();
    box->click();
    ASSERT_FALSE(box->isChecked());
    // Drops the calls made by the two activation clicks, leaving just the four requests to
    // compare.
    fake::reset();
    ui().button("cmdGravaPara")->click();
    // Sent between start and stop to show that it does not disturb the toggle: the next click on
    // cmdGravaPara still sends a stop.
    ui().button("cmdSetFields")->click();
    ui().button("cmdGravaPara")->click();
    ui().button("cmdPing")->click();
    EXPECT_EQ(fake::functionNames(), (QList<QString>{"vaduv_StartRec", "vaduv_SetFields",
                                                     "vaduv_StopRec", "vaduv_Ping"}));
}

} // namespace
