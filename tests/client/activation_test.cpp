// SPDX-License-Identifier: MIT
// Switching the library's listener on and off.
#include "client_fixture.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>

using Activation = ClientWindow;

// The names are compared as an ordered list: the handler has to be registered before the listener
// is enabled, so that an early command finds it in place.
TEST_F(Activation, CheckingRegistersTheCommandHandlerThenEnablesOnThePort)
{
    ui().checkBox("chkAtiva")->click();

    const auto calls = fake::calls();
    // Stops the test on a mismatch, because the lines below index the first two calls.
    ASSERT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Enable"}));
    EXPECT_EQ(calls[0].onCommand, &CommandCallback);
    EXPECT_EQ(calls[0].onStatus, nullptr);
    EXPECT_EQ(calls[1].port, 6001);
    for (const fake::Call &c : calls)
        EXPECT_TRUE(c.busyCursor) << c.function.toStdString();
    // No cursor override may remain once the click has been handled.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("ok")}));
    EXPECT_TRUE(ui().checkBox("chkAtiva")->isChecked());
}

// A failed enable does not uncheck the box, so the next click is an uncheck and must still reach
// vaduv_Disable.
TEST_F(Activation, FailedEnableSaysErroAndUncheckingStillDisables)
{
    fake::setResult("vaduv_Enable", -1);
    ui().checkBox("chkAtiva")->click();
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("erro")}));
    EXPECT_TRUE(ui().checkBox("chkAtiva")->isChecked());

    fake::setResult("vaduv_Disable", -1);
    ui().checkBox("chkAtiva")->click();
    EXPECT_FALSE(ui().checkBox("chkAtiva")->isChecked());
    EXPECT_EQ(fake::functionNames(),
              QList<QString>({"vaduv_SetCallback", "vaduv_Enable", "vaduv_Disable"}));
    EXPECT_TRUE(fake::calls().back().busyCursor);
    // Disabling shows nothing, whatever the library answers.
    EXPECT_EQ(dialogs->seen.size(), 1);
}

// The command delivered in between fills the fields, which makes it visible if disabling were to
// clear them. The handler must stay registered too.
TEST_F(Activation, UncheckingOnlyDisablesAndKeepsTheHandlerAndFields)
{
    ui().checkBox("chkAtiva")->click();
    deliver(sampleCommand(VADUV_CMD_RECORD));
    ui().checkBox("chkAtiva")->click();

    EXPECT_EQ(fake::functionNames().back(), "vaduv_Disable");
    EXPECT_EQ(fake::commandHandler(), &CommandCallback);
    EXPECT_EQ(ui().edit("txtIDRec")->text(), "001");
    EXPECT_EQ(ui().label("lblComando")->text(), "Gravando...");
    EXPECT_EQ(dialogs->seen.size(), 1);
}

struct PortCase
{
    QString text;
    int sent;
};

class ActivationPort : public ClientWindow, public ::testing::WithParamInterface<PortCase>
{
};

// The conversion accepts a full 32-bit integer and only the call cuts it to a port, so values out
// of range wrap around instead of raising an error.
TEST_P(ActivationPort, ReachesTheLibraryAsItsLow16Bits)
{
    ui().edit("txtMinhaPorta")->setText(GetParam().text);
    ui().checkBox("chkAtiva")->click();
    ASSERT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Enable"}));
    EXPECT_EQ(fake::calls()[1].port, GetParam().sent);
}

// Worked values: 70000 - 65536 = 4464, -1 has all 16 low bits set and gives 65535, and 0x10000 is
// 65536, whose low 16 bits are 0. Both $ and 0x introduce hexadecimal, and leading zeros do not
// mean octal.
INSTANTIATE_TEST_SUITE_P(Ports, ActivationPort,
                         ::testing::Values(PortCase{"70000", 4464}, PortCase{"  +6002", 6002},
                                           PortCase{"$FFFF", 65535}, PortCase{"-1", 65535},
                                           PortCase{"0x10000", 0}, PortCase{"007", 7}));

class ActivationBadPort : public ClientWindow, public ::testing::WithParamInterface<QString>
{
};

// Registration comes before the port is converted, so a bad text stops the sequence between the
// two library calls.
TEST_P(ActivationBadPort, ShowsTheConversionErrorWithTheHandlerAlreadyRegistered)
{
    ui().edit("txtMinhaPorta")->setText(GetParam());
    ui().checkBox("chkAtiva")->click();

    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({conversionError(GetParam())}));
    EXPECT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback"}));
    EXPECT_EQ(fake::commandHandler(), &CommandCallback);
    EXPECT_TRUE(ui().checkBox("chkAtiva")->isChecked());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The box stayed checked, so unchecking disables a library that was never enabled.
    ui().checkBox("chkAtiva")->click();
    EXPECT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Disable"}));
}

// Leading spaces are accepted in the cases above, but a trailing space or a leading tab is not.
// 2147483648 is one more than a signed 32-bit integer holds.
INSTANTIATE_TEST_SUITE_P(Texts, ActivationBadPort,
                         ::testing::Values("", "   ", "abc", "6001 ", "60.01", "\t6001", "+",
                                           "$", "2147483648"));
