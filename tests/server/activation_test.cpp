// SPDX-License-Identifier: MIT
// Switching the listener on and off with the activation box.
#include "server_fixture.h"


namespace {

// One row types port into the box, has the double return result from vaduv_Enable, and lists the
// port, message and icon that must follow.
struct ActivationCase
{
    const char *port;
    int16_t result;
    int expectedPort;          // -1: the library is not enabled
    QString message;
    QMessageBox::Icon icon;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as ActivationCase. Without it a failing case would print as raw bytes.
void PrintTo(const ActivationCase &c, std::ostream *out)
{
    *out << '"' << c.port << "\" -> " << c.result;
}

class Activation : public ServerWindow, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(Activation, RegistersTheStatusHandlerFirstThenConvertsAndEnables)
{
    const ActivationCase &c = GetParam();
    ui().edit("txtMinhaPorta")->setText(QString::fromUtf8(c.port));
    fake::setResult(QStringLiteral("vaduv_Enable"), c.result);
    auto *box = ui().checkBox("chkAtiva");
    box->click();

    QList<fake::Call> calls = fake::calls();
    // Fatal, because the next lines index the list and calls[0] on an empty one is invalid.
    ASSERT_GE(calls.size(), 1);
    EXPECT_EQ(calls[0].function, u"vaduv_SetCallback");
    EXPECT_EQ(calls[0].onCommand, nullptr);
    EXPECT_EQ(calls[0].onStatus, &StatusCallback);
    // Text that does not convert stops the sequence after the handler is registered, so "6001 "
    // leaves one call and a critical message.
    if (c.expectedPort < 0) {
        EXPECT_EQ(calls.size(), 1);
    } else {
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls[1].function, u"vaduv_Enable");
        EXPECT_EQ(calls[1].port, c.expectedPort);
    }
    ASSERT_EQ(dialogs.seen.size(), 1);
    EXPECT_EQ(dialogs.seen[0].title, kTitle);
    EXPECT_EQ(dialogs.seen[0].text, c.message);
    EXPECT_EQ(dialogs.seen[0].icon, c.icon);
    // The box stays checked even when enabling returned -1 or the port text was no integer.
    EXPECT_TRUE(box->isChecked());

    // Unchecking disables, ignores the result and shows nothing, whatever happened before.
    fake::setResult(QStringLiteral("vaduv_Disable"), -1);
    box->click();
    EXPECT_FALSE(box->isChecked());
    // The local list is a snapshot taken before the second click, so it is fetched again to see
    // the disable call.
    calls = fake::calls();
    EXPECT_EQ(calls.back().function, u"vaduv_Disable");
    EXPECT_EQ(dialogs.seen.size(), 1);
    EXPECT_EQ(fake::statusHandler(), &StatusCallback) << "the handler stays registered";
}

// Only -1 gives "erro"; 7 counts as success like 0. A leading $ marks hexadecimal: $1771 is 4096 +
// 1792 + 112 + 1 = 6001. A port over 16 bits keeps its low part: 70000 - 65536 = 4464.
INSTANTIATE_TEST_SUITE_P(
    Cases, Activation,
    ::testing::Values(
        ActivationCase{"6001", 0, 6001, "ok", QMessageBox::NoIcon},
        ActivationCase{"6001", 7, 6001, "ok", QMessageBox::NoIcon},
        ActivationCase{"6001", -1, 6001, "erro", QMessageBox::NoIcon},
        ActivationCase{"$1771", 0, 6001, "ok", QMessageBox::NoIcon},
        ActivationCase{"70000", 0, 4464, "ok", QMessageBox::NoIcon},
        ActivationCase{"", 0, -1, "'' is not a valid integer value.", QMessageBox::Critical},
        ActivationCase{"6001 ", 0, -1, "'6001 ' is not a valid integer value.",
                       QMessageBox::Critical}));

TEST_F(ServerWindow, ToggleWithoutAClickActivatesToo)
{
    // An accessibility tool toggles the box without clicking it; the listener must follow.
    auto *box = ui().checkBox("chkAtiva");
    // setChecked changes the state without emitting clicked, so a window that listened only for
    // clicks would make no library call here.
    box->setChecked(true);
    box->setChecked(false);
    EXPECT_EQ(fake::functionNames(),
              (QList<QString>{"vaduv_SetCallback", "vaduv_Enable", "vaduv_Disable"}));
    EXPECT_EQ(dialogs.texts(), QStringList{"ok"});
}

} // namespace
