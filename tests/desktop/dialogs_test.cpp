#include "desktop/dialogs.h"
#include "desktop/errors.h"
#include "desktop/handlers.h"
#include "desktop/uithread.h"
#include "modal.h"

#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>
#include <thread>

namespace {

const QString title = QStringLiteral("Exemplo CTI DLL");

class Dialogs : public testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "a window was left behind";
    }
};

TEST_F(Dialogs, MessageDialogEnterAndEscBothPressOk)
{
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        ModalCloser closer(key);
        desktop::ShowMessage(QStringLiteral("ok"));
        ASSERT_TRUE(closer.seen.found) << key;
        EXPECT_EQ(closer.seen.title, title);
        EXPECT_EQ(closer.seen.text, QStringLiteral("ok"));
        EXPECT_EQ(closer.seen.icon, QMessageBox::NoIcon);
        EXPECT_EQ(closer.seen.buttons, QStringList{QStringLiteral("OK")});
        EXPECT_EQ(closer.seen.modality, Qt::ApplicationModal);
    }
}

TEST_F(Dialogs, MessageDialogIsCentredAndShowsPlainText)
{
    ModalCloser closer;
    desktop::ShowMessage(QStringLiteral("<b>não</b> é marcação"));
    ASSERT_TRUE(closer.seen.found);
    EXPECT_EQ(closer.seen.text, QStringLiteral("<b>não</b> é marcação"));
    EXPECT_EQ(closer.seen.format, Qt::PlainText);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((closer.seen.geometry.center() - screenCentre).manhattanLength(), 4);
}

TEST_F(Dialogs, ErrorBoxHasTheErrorIconAndBlocksEveryWindow)
{
    QWidget other;
    other.show();
    ModalCloser closer;
    desktop::showErrorBox(QStringLiteral("'abc' is not a valid integer value"));
    other.close();
    ASSERT_TRUE(closer.seen.found);
    EXPECT_EQ(closer.seen.title, title);
    EXPECT_EQ(closer.seen.text, QStringLiteral("'abc' is not a valid integer value."));
    EXPECT_EQ(closer.seen.icon, QMessageBox::Critical);
    EXPECT_EQ(closer.seen.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(closer.seen.modality, Qt::ApplicationModal);
}

TEST(FullStop, AppendedOnlyAfterCharactersAboveTheFullStop)
{
    const struct { const char *in, *out; } cases[] = {
        {"Erro", "Erro."},
        {"Erro.", "Erro."},
        {"Erro!", "Erro!"},                     // '!' is below '.'
        {"(Erro)", "(Erro)"},
        {"Erro,", "Erro,"},
        {"Erro-", "Erro-"},
        {"a/b/", "a/b/."},                      // '/' is the first code above '.'
        {"'1 ' is not a valid integer value", "'1 ' is not a valid integer value."},
        {"Não", "Não."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(desktop::withFullStop(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST_F(Dialogs, AnErrorEndsTheHandlerKeepsWhatItDidAndShowsTheErrorBox)
{
    QStringList steps;
    ModalCloser closer;
    desktop::runHandler([&] {
        steps << QStringLiteral("before");
        throw desktop::ConvertError(QStringLiteral("'x' is not a valid integer value"));
        steps << QStringLiteral("after");
    });
    EXPECT_EQ(steps, QStringList{QStringLiteral("before")});
    ASSERT_TRUE(closer.seen.found);
    EXPECT_EQ(closer.seen.icon, QMessageBox::Critical);
    EXPECT_EQ(closer.seen.text, QStringLiteral("'x' is not a valid integer value."));

    // The program carries on: the next handler runs as usual.
    bool ran = false;
    desktop::runHandler([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(Dialogs, ConnectedHandlersRunThroughTheSameGuard)
{
    struct Receiver : QObject
    {
        int clicks = 0;
        void onClick()
        {
            ++clicks;
            throw desktop::Error(QStringLiteral("falhou"));
        }
    } receiver;
    QPushButton button;
    desktop::connectHandler(&button, &QPushButton::clicked, &receiver, &Receiver::onClick);
    ModalCloser closer;
    button.click();                              // must not throw into Qt
    EXPECT_EQ(receiver.clicks, 1);
    EXPECT_EQ(closer.seen.text, QStringLiteral("falhou."));
}

TEST_F(Dialogs, QueuedCallsRunInOrderWhileADialogIsOpen)
{
    std::vector<int> order;
    bool synchronousRanInDialog = false;
    std::thread poster;
    ModalCloser closer(Qt::Key_Return, [&](QMessageBox *) {
        poster = std::thread([&] {
            for (int i = 0; i < 200; ++i)
                desktop::postToUi([&order, i] { order.push_back(i); });
            desktop::runOnUi([&] {
                synchronousRanInDialog = QApplication::activeModalWidget() != nullptr;
            });
            desktop::postToUi([] {
                if (QWidget *box = QApplication::activeModalWidget())
                    QTest::keyClick(box, Qt::Key_Return);
            });
        });
        return false;                            // the last queued call closes the box
    });
    desktop::ShowMessage(QStringLiteral("aguarde"));
    poster.join();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(synchronousRanInDialog);
}

TEST(UiThread, SynchronousCallOnTheUiThreadRunsAtOnce)
{
    bool ran = false;
    desktop::runOnUi([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(desktop::isUiThread());
}

} // namespace
