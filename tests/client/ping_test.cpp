// SPDX-License-Identifier: MIT
// The ping button: one self-freeing worker thread per click, logging into Memo1.
#include "client_fixture.h"

#include "desktop/thread.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

// Holds each ping in the library until the test lets its address through.
class PingGate
{
public:
    // Runs in the thread that called the fake library, so a closed gate holds the ping's worker
    // and not the window. Calls to other functions pass straight through.
    void hook(const fake::Call &call)
    {
        if (call.function != "vaduv_Ping")
            return;
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        // wait_for gives up the mutex while it sleeps, which lets further pings arrive and
        // release() get in. After 20 s the worker goes on even if nobody opened the gate, so a
        // failed test does not hang for good.
        m_changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return m_all || m_open.contains(call.ip); });
    }
    // The address stays in the set, so a ping that arrives after its release passes without
    // waiting.
    void release(const QByteArray &ip)
    {
        std::lock_guard lock(m_mutex);
        m_open.insert(ip);
        m_changed.notify_all();
    }
    void releaseAll()
    {
        std::lock_guard lock(m_mutex);
        m_all = true;
        m_changed.notify_all();
    }
    // Counts the pings that have entered the library so far; it does not go down when they leave.
    int arrived()
    {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<QByteArray> m_open;
    bool m_all = false;
    int m_arrived = 0;
};

// Converting the number back to text rejects other spellings of it: "007" reads as 7, and "7"
// differs from "007". Zero is rejected too.
bool isThreadId(const QString &line)
{
    bool ok = false;
    return line.toUInt(&ok) > 0 && ok && line == QString::number(line.toUInt());
}

} // namespace

// The gate starts closed, so a test that expects a result has to open it, for one address or for
// all.
class Ping : public ClientWindow
{
protected:
    void SetUp() override
    {
        ClientWindow::SetUp();
        fake::setOnCall([this](const fake::Call &c) { gate.hook(c); });
    }
    void TearDown() override
    {
        // Workers still held have to be let go before the window is torn down, or they would sit
        // in hook() until its 20 s run out.
        gate.releaseAll();
        ClientWindow::TearDown();
    }

    // The count includes the memo's initial line, so one ping makes two lines at the click and
    // three with its result. Waiting here runs the event loop, which is what lets queued results
    // reach the memo.
    bool waitForLines(int count)
    {
        return QTest::qWaitFor([&] { return memoLines().size() >= count; }, 10000);
    }

    PingGate gate;
};

TEST_F(Ping, LogsTheThreadIdAtOnceAndItsResultLater)
{
    // With the gate open the worker may finish before click() returns. Finding just two lines
    // below therefore shows that the result waits for the event loop, not for the library.
    gate.releaseAll();
    ui().button("cmdEnviar")->click();

    // The result goes through the UI thread, which has not looked at its queue yet.
    QStringList lines = memoLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "Memo1");
    EXPECT_TRUE(isThreadId(lines[1])) << lines[1].toStdString();

    ASSERT_TRUE(waitForLines(3));
    lines = memoLines();
    EXPECT_EQ(lines[2], lines[1] + " - 0");
    ASSERT_EQ(fake::functionNames(), QList<QString>({"vaduv_Ping"}));
    EXPECT_EQ(fake::calls()[0].ip, "127.0.0.1");
    EXPECT_EQ(fake::calls()[0].port, 6001);
    EXPECT_TRUE(dialogs->seen.isEmpty());
}

// What is typed into the two server boxes, what the fake library returns, and what must come out:
// the address bytes and port it receives and the text logged after the thread id.
struct PingCase
{
    QString ip;
    QString port;
    int16_t result;
    QByteArray sentIp;
    int sentPort;
    QString logged;
};

class PingArguments : public Ping, public ::testing::WithParamInterface<PingCase>
{
};

TEST_P(PingArguments, ReachTheLibraryAndTheResultIsLoggedAsIs)
{
    const PingCase &c = GetParam();
    gate.releaseAll();
    fake::setResult("vaduv_Ping", c.result);
    ui().edit("txtIPRemoto")->setText(c.ip);
    ui().edit("txtPortaRemoto")->setText(c.port);
    ui().button("cmdEnviar")->click();

    ASSERT_TRUE(waitForLines(3));
    const QStringList lines = memoLines();
    EXPECT_EQ(lines[2], lines[1] + " - " + c.logged);
    ASSERT_EQ(fake::calls().size(), 1);
    EXPECT_EQ(fake::calls()[0].ip, c.sentIp);
    EXPECT_EQ(fake::calls()[0].port, c.sentPort);
}

// Ports keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. A leading space is
// accepted and "$" marks hexadecimal, so " $1771" is 6001. The accented host name goes out with
// one byte per letter, and the results include both ends of the int16_t range.
INSTANTIATE_TEST_SUITE_P(
        Cases, PingArguments,
        ::testing::Values(PingCase{"127.0.0.1", "6001", -1, "127.0.0.1", 6001, "-1"},
                          PingCase{"::1", "70000", 12, "::1", 4464, "12"},
                          PingCase{"servidor-ção", " $1771", 32767, "servidor-\xe7\xe3o", 6001,
                                   "32767"},
                          PingCase{"", "-1", -32768, "", 65535, "-32768"}));

TEST_F(Ping, ResultsArriveInTheOrderThePingsFinish)
{
    QStringList ids;
    for (const char *ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ui().edit("txtIPRemoto")->setText(ip);
        ui().button("cmdEnviar")->click();
        // The gate holds every result back, so the last line is still the id that this click
        // logged.
        ids.append(memoLines().back());
    }
    EXPECT_EQ(memoLines(), QStringList({"Memo1", ids[0], ids[1], ids[2]}));
    // The ids must differ because all three threads are alive together; a system may reuse the id
    // of a thread that has ended.
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 3);
    // All three are in the library at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.arrived() == 3; }, 10000));

    // Each release waits for its line before the next one, which fixes the finishing order as 3,
    // 1, 2, unlike the click order. The memo grows from four lines to five, six and seven.
    gate.release("10.0.0.3");
    ASSERT_TRUE(waitForLines(5));
    gate.release("10.0.0.1");
    ASSERT_TRUE(waitForLines(6));
    gate.release("10.0.0.2");
    ASSERT_TRUE(waitForLines(7));

    EXPECT_EQ(memoLines(), QStringList({"Memo1", ids[0], ids[1], ids[2], ids[2] + " - 0",
                                        ids[0] + " - 0", ids[1] + " - 0"}));
    EXPECT_TRUE(waitForWorkers());
}

TEST_F(Ping, BadPortLeavesTheIdLineAndNoThreadBehind)
{
    // With the gate open, a ping started by mistake would complete and show up in the checks below
    // instead of being held.
    gate.releaseAll();
    ui().edit("txtPortaRemoto")->setText("60 01");
    ui().button("cmdEnviar")->click();

    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({conversionError("60 01")}));
    const QStringList lines = memoLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(isThreadId(lines[1]));
    // Destroyed un-run, within the click.
    EXPECT_TRUE(desktop::Thread::waitForAll(std::chrono::milliseconds(0)));
    // Gives a late result time to be delivered before the memo is compared again.
    QTest::qWait(100);
    EXPECT_EQ(memoLines(), lines);
    EXPECT_TRUE(fake::calls().isEmpty());
}

TEST_F(Ping, ResultIsLoggedWhileAMessageDialogIsOpen)
{
    ui().checkBox("chkAtiva")->click();
    deliver(sampleCommand(VADUV_CMD_RECORD));
    dialogs->seen.clear();

    bool loggedWhileOpen = false;
    dialogs->onOpen = [&](QMessageBox *) {
        // The ping is held until the box is open, so its line cannot have been logged earlier.
        // waitForLines() then runs an event loop inside the box's own.
        gate.releaseAll();
        loggedWhileOpen = waitForLines(3);
    };
    ui().button("cmdEnviar")->click();
    // Makes the report fail, which is what opens the dialog.
    fake::setResult("vaduv_SendStatus", -1);
    ui().button("cmdStatus")->click();

    EXPECT_EQ(dialogs->seen, QList<SeenDialog>({message("Não foi possivel enviar o comando")}));
    EXPECT_TRUE(loggedWhileOpen);
}
