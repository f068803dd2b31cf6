// SPDX-License-Identifier: MIT
// Switching the library's listener on and off.
#include "client_fixture.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>

using Activation = ClientWindow;

TEST_F(Activation, CheckingRegistersTheCommandHandlerThenEnablesOnThePort)
{
    form->chkAtiva->click();

    const auto calls = fake::calls();
    ASSERT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Enable"}));
    EXPECT_EQ(calls[0].onCommand, &CommandCallback);
    EXPECT_EQ(calls[0].onStatus, nullptr);
    EXPECT_EQ(calls[1].port, 6001);
    for (const fake::Call &c : calls)
        EXPECT_TRUE(c.busyCursor) << c.function.toStdString();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("ok")}));
    EXPECT_TRUE(form->chkAtiva->isChecked());
}

TEST_F(Activation, FailedEnableSaysErroAndUncheckingStillDisables)
{
    fake::setResult("vaduv_Enable", -1);
    form->chkAtiva->click();
    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("erro")}));
    EXPECT_TRUE(form->chkAtiva->isChecked());

    fake::setResult("vaduv_Disable", -1);
    form->chkAtiva->click();
    EXPECT_FALSE(form->chkAtiva->isChecked());
    EXPECT_EQ(fake::functionNames(),
              QList<QString>({"vaduv_SetCallback", "vaduv_Enable", "vaduv_Disable"}));
    EXPECT_TRUE(fake::calls().back().busyCursor);
    // Disabling shows nothing, whatever the library answers.
    EXPECT_EQ(dialogs->seen.size(), 1);
}

TEST_F(Activation, UncheckingOnlyDisablesAndKeepsTheHandlerAndFields)
{
    form->chkAtiva->click();
    deliver(sampleCommand(VADUV_CMD_RECORD));
    form->chkAtiva->click();

    EXPECT_EQ(fake::functionNames().back(), "vaduv_Disable");
    EXPECT_EQ(fake::commandHandler(), &CommandCallback);
    EXPECT_EQ(form->txtIDRec->text(), "001");
    EXPECT_EQ(form->lblComando->text(), "Gravando...");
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

TEST_P(ActivationPort, ReachesTheLibraryAsItsLow16Bits)
{
    form->txtMinhaPorta->setText(GetParam().text);
    form->chkAtiva->click();
    ASSERT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Enable"}));
    EXPECT_EQ(fake::calls()[1].port, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Ports, ActivationPort,
                         ::testing::Values(PortCase{"70000", 4464}, PortCase{"  +6002", 6002},
                                           PortCase{"$FFFF", 65535}, PortCase{"-1", 65535},
                                           PortCase{"0x10000", 0}, PortCase{"007", 7}));

class ActivationBadPort : public ClientWindow, public ::testing::WithParamInterface<QString>
{
};

TEST_P(ActivationBadPort, ShowsTheConversionErrorWithTheHandlerAlreadyRegistered)
{
    form->txtMinhaPorta->setText(GetParam());
    form->chkAtiva->click();

    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({conversionError(GetParam())}));
    EXPECT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback"}));
    EXPECT_EQ(fake::commandHandler(), &CommandCallback);
    EXPECT_TRUE(form->chkAtiva->isChecked());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The box stayed checked, so unchecking disables a library that was never enabled.
    form->chkAtiva->click();
    EXPECT_EQ(fake::functionNames(), QList<QString>({"vaduv_SetCallback", "vaduv_Disable"}));
}

INSTANTIATE_TEST_SUITE_P(Texts, ActivationBadPort,
                         ::testing::Values("", "   ", "abc", "6001 ", "60.01", "\t6001", "+",
                                           "$", "2147483648"));
