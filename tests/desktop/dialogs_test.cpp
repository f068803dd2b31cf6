// SPDX-License-Identifier: MIT
#include "desktop/dialogs.h"
#include "desktop/errors.h"
#include "desktop/handlers.h"
#include "desktop/uithread.h"
#include "modal_closer.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QScreen>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Checks the message and error boxes, the guard around event handlers and the calls queued to the
// UI thread, using real dialogs. A ModalCloser set up before the blocking call records each box in
// its seen list and closes it from inside the box's own event loop. The boxes must carry this
// title, which matches the one main() sets for the program.
const QString title = QStringLiteral("Exemplo CTI DLL");

class Dialogs : public testing::Test
{
protected:
    void TearDown() override
    {
        // Runs after the test body's locals are destroyed, so widgets on its stack are already
        // gone. Hidden top-level widgets count as well.
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "a window was left behind";
    }
};

TEST_F(Dialogs, MessageDialogEnterAndEscBothPressOk)
{
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // A new closer for each key keeps seen at exactly one box per round.
        ModalCloser closer;
        closer.closeKey = key;
        desktop::ShowMessage(QStringLiteral("ok"));
        ASSERT_EQ(closer.seen.size(), 1) << key;
        EXPECT_EQ(closer.seen[0].title, title);
        EXPECT_EQ(closer.seen[0].text, QStringLiteral("ok"));
        EXPECT_EQ(closer.seen[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(closer.seen[0].buttons, QStringList{QStringLiteral("OK")});
        EXPECT_EQ(closer.seen[0].modality, Qt::ApplicationModal);
    }
}

TEST_F(Dialogs, MessageDialogIsCentredAndShowsPlainText)
{
    ModalCloser closer;
    desktop::ShowMessage(QStringLiteral("<b>não</b> é marcação"));
    ASSERT_EQ(closer.seen.size(), 1);
    EXPECT_EQ(closer.seen[0].text, QStringLiteral("<b>não</b> é marcação"));
    EXPECT_EQ(closer.seen[0].format, Qt::PlainText);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The distance is the horizontal plus the vertical offset, so rounding of odd sizes may cost
    // up to four pixels in total.
    EXPECT_LE((closer.seen[0].geometry.center() - screenCentre).manhattanLength(), 4);
}

TEST_F(Dialogs, ErrorBoxHasTheErrorIconAndBlocksEveryWindow)
{
    // A second visible window that is not the box's parent; application modality is what blocks it
    // too.
    QWidget other;
    other.show();
    ModalCloser closer;
    desktop::showErrorBox(QStringLiteral("'abc' is not a valid integer value"));
    other.close();
    ASSERT_EQ(closer.seen.size(), 1);
    EXPECT_EQ(closer.seen[0].title, title);
    EXPECT_EQ(closer.seen[0].text, QStringLiteral("'abc' is not a valid integer value."));
    EXPECT_EQ(closer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(closer.seen[0].buttons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(closer.seen[0].modality, Qt::ApplicationModal);
}

TEST(FullStop, AppendedOnlyAfterCharactersAboveTheFullStop)
{
    // Only the last character decides, by its code: ")" is 0x29 and "." is 0x2E, so neither gains
    // a full stop, while "/" is 0x2F and does.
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
    // What the handler did before the throw stays done; the step after it never runs.
    EXPECT_EQ(steps, QStringList{QStringLiteral("before")});
    ASSERT_EQ(closer.seen.size(), 1);
    EXPECT_EQ(closer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(closer.seen[0].text, QStringLiteral("'x' is not a valid integer value."));

    // The program carries on: the next handler runs as usual.
    bool ran = false;
    desktop::runHandler([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(Dialogs, ConnectedHandlersRunThroughTheSameGuard)
{
    // A local class cannot use Q_OBJECT, so onClick is a plain member function and is connected
    // through its pointer.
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
    ASSERT_EQ(closer.seen.size(), 1);
    EXPECT_EQ(closer.seen[0].text, QStringLiteral("falhou."));
}

TEST_F(Dialogs, QueuedCallsRunInOrderWhileADialogIsOpen)
{
    std::vector<int> order;
    bool synchronousRanInDialog = false;
    std::thread poster;
    ModalCloser closer;
    // The worker starts only once the box is up, so its calls arrive while ShowMessage is still
    // blocking the test.
    closer.onOpen = [&](QMessageBox *) {
        poster = std::thread([&] {
            for (int i = 0; i < 200; ++i)
                desktop::postToUi([&order, i] { order.push_back(i); });
            // Blocks the worker until the UI thread has run the lambda. A modal widget being
            // active at that moment proves it ran inside the dialog's event loop and did not wait
            // for the dialog to close.
            desktop::runOnUi([&] {
                synchronousRanInDialog = QApplication::activeModalWidget() != nullptr;
            });
            // Posted last, so the box closes after the 200 numbered calls. ShowMessage returns
            // only because this call gets through.
            desktop::postToUi([] {
                if (QWidget *box = QApplication::activeModalWidget())
                    QTest::keyClick(box, Qt::Key_Return);
            });
        });
    };
    closer.closeWhen = [] { return false; };     // the last queued call closes the box
    desktop::ShowMessage(QStringLiteral("aguarde"));
    // A std::thread destroyed while still joinable ends the program, so the join comes before the
    // assertion that may return early.
    poster.join();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(synchronousRanInDialog);
}

TEST(UiThread, SynchronousCallOnTheUiThreadRunsAtOnce)
{
    bool ran = false;
    // Queueing and then waiting here would block the very thread that has to run the call, so it
    // must run directly.
    desktop::runOnUi([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(desktop::isUiThread());
}

} // namespace
