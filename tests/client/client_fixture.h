#ifndef TESTS_CLIENT_FIXTURE_H
#define TESTS_CLIENT_FIXTURE_H

#include "fPrincipal.h"
#include "fake_vaduv.h"

#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

// What a message dialog or error box showed.
struct SeenDialog
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Closes every modal message box from inside its exec(), as a user pressing OK would,
// after recording what it showed. onOpen runs first, while the box is still open.
class DialogCatcher
{
public:
    DialogCatcher();
    ~DialogCatcher();
    DialogCatcher(const DialogCatcher &) = delete;
    DialogCatcher &operator=(const DialogCatcher &) = delete;

    QList<SeenDialog> seen;
    std::function<void(QMessageBox *)> onOpen;

private:
    void poll();
    QTimer m_timer;
    bool m_busy = false;
};

// Owns one real window, shown, with frmExemplo pointing at it, and a clean test double.
class ClientWindow : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Destroys the window early, as the program's exit does.
    void destroyWindow();

    QStringList memoLines() const;
    static fake::Command sampleCommand(const QByteArray &command);
    // Delivers from the double's own thread and waits until the window has applied it.
    void deliver(const fake::Command &command);

    std::unique_ptr<TfrmExemplo> form;
    std::unique_ptr<DialogCatcher> dialogs;
};

// Waits, processing events, until no worker thread is alive.
bool waitForWorkers(int timeoutMs = 10000);

bool operator==(const SeenDialog &a, const SeenDialog &b);
void PrintTo(const SeenDialog &d, std::ostream *os);

SeenDialog message(const QString &text);
SeenDialog conversionError(const QString &fieldText);

#endif
