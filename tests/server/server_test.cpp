// SPDX-License-Identifier: MIT
// The server window driven through its controls, with the recording test double in place
// of the library.

#include "fPrincipal.h"
#include "fake_vaduv.h"
#include "modal_closer.h"


#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

// Readable failure messages.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const QString kTitle = QStringLiteral("Exemplo CTI DLL");
// Expected when a start, stop or set-fields call returns -1. Ping has its own text for that
// result, and a field that is not an integer gives a different message.
const QString kNotSent = QStringLiteral("Não foi possivel enviar o comando");

// Runs the event loop while it polls, so updates queued for the window are applied during the
// wait. It returns as soon as the condition holds, or false after 10 seconds.
bool waitUntil(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 10000);
}

// Gives each test a fresh window and an emptied call log. Tests act on the controls by object
// name, then compare what the double recorded in fake::calls() and what the closer recorded in
// dialogs.seen. Checks that hold for every test sit in TearDown, so a new test gets them without
// asking.
class ServerWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes before the window is built, so that the log holds only calls made by this window.
        fake::reset();
        form = std::make_unique<TfrmExemplo>();
        // The fixture owns the window; the global only points at it and has to be cleared before
        // the window is destroyed.
        frmExemplo = form.get();
        form->show();
    }

    void TearDown() override
    {
        // Cleared before the window goes, so that the global never points at a destroyed form.
        // Both steps also work when a test has already done them, since resetting an empty
        // unique_ptr does nothing.
        frmExemplo = nullptr;
        form.reset();
        // Runs what is still queued now that the window is gone, so that a late update shows up in
        // this test and not in the next one.
        QCoreApplication::processEvents();
        for (const QWidget *w : QApplication::topLevelWidgets())
            EXPECT_FALSE(w->isVisible()) << "left open: " << w->metaObject()->className();
        // Every library call that can hold the window shows the busy cursor, and none is
        // left behind for the message that follows.
        for (const fake::Call &c : fake::calls())
            EXPECT_TRUE(c.busyCursor) << c.function.toStdString();
        for (const SeenDialog &d : dialogs.seen)
            EXPECT_FALSE(d.busyCursor) << d.text.toStdString();
        // Override cursors form a stack in Qt: each one set needs its own restore, and a single
        // missed restore leaves a non-null cursor here.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }

    template <typename T>
    T *child(const char *name) const
    {
        // The lookup matches both the object name and the type T, so a control of another class
        // also comes back as null. The check is an EXPECT because ASSERT can't be used in a
        // function that returns a value; the null is still passed on to the caller.
        T *w = form->findChild<T *>(QLatin1StringView(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit *edit(const char *name) const { return child<QLineEdit>(name); }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }
    QString status() const { return child<QLabel>("lblStatus")->text(); }
    // The caption doubles as the window's record of whether a start was accepted: "&Gravar" sends
    // a start next, "&Parar" a stop. The ampersand is part of the text compared.
    QString toggle() const { return button("cmdGravaPara")->text(); }

    // Switches the listener on, so that the double holds the window's status handler.
    void activate()
    {
        // This also opens the "ok" message, so dialogs.seen already has one entry when activate()
        // returns.
        child<QCheckBox>("chkAtiva")->click();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(fake::statusHandler(), &StatusCallback);
    }

    // Delivers a report from the double's thread while this thread runs no events, and says
    // whether the handler returned without waiting for the window. A handler that does wait
    // is released afterwards, so that the test fails instead of hanging.
    bool deliver(int16_t code, const QByteArray &command = VADUV_CMD_STATUS)
    {
        // The lambda captures by value, so the thread has its own copy of the command and code.
        auto delivered = std::async(std::launch::async, [=] {
            return fake::deliverStatus(command, "001", 1, "222", code);
        });
        // wait_for blocks this thread without running events. Being ready within 5 seconds
        // therefore means the handler came back although the window could not react.
        const bool atOnce = delivered.wait_for(5s) == std::future_status::ready;
        // When the future is already ready, qWaitFor returns without running any events, so
        // updates stay queued after a normal delivery. Tests that send several reports in a row
        // depend on this.
        waitUntil([&] { return delivered.wait_for(0s) == std::future_status::ready; });
        // get() comes first so that the thread has finished in either case before the result is
        // combined.
        return delivered.get() && atOnce;
    }

    QList<fake::Call> requests() const
    {
        QList<fake::Call> sent;
        for (const fake::Call &c : fake::calls())
            if (c.function != u"vaduv_SetCallback" && c.function != u"vaduv_Enable")
                sent.append(c);
        return sent;
    }

    ModalCloser dialogs;
    std::unique_ptr<TfrmExemplo> form;
};

// --- the window ---

TEST_F(ServerWindow, ShowsEveryControlWithItsNameKindAndText)
{
    EXPECT_EQ(form->windowTitle(), u"Exemplo uso VADUV DLL (Lado Servidor)");
    EXPECT_EQ(form->font().family(), u"MS Sans Serif");
    EXPECT_EQ(form->font().pointSize(), 8);

    struct Row { const char *name; const char *kind; QString text; };
    // The texts include the ampersands that mark the shortcut letters, since the caption is
    // compared as stored.
    const Row rows[] = {
        {"Label10", "QLabel", "Porta UDP:"},       {"txtMinhaPorta", "QLineEdit", "6001"},
        {"chkAtiva", "QCheckBox", "Ativado"},      {"Label1", "QLabel", "ID. Gravador"},
        {"txtIDRec", "QLineEdit", "001"},          {"Label2", "QLabel", "Canal"},
        {"txtCanal", "QLineEdit", "1"},            {"Label3", "QLabel", "Ramal"},
        {"txtRamal", "QLineEdit", "222"},          {"Label4", "QLabel", "Usuário"},
        {"txtUsuario", "QLineEdit", "velkandor"},  {"Label5", "QLabel", "Comentário"},
        {"txtComentario", "QLineEdit", "Um comentário qualquer"},
        {"Label8", "QLabel", "Número discado"},    {"txtNumDiscado", "QLineEdit", "3344551122"},
        {"Label9", "QLabel", "Caller ID"},         {"txtCallerID", "QLineEdit", "3344559988"},
        {"lblStatus", "QLabel", ""},               {"GroupBox1", "QGroupBox", "Dados do Cliente"},
        {"Label6", "QLabel", "IP"},                {"txtIPRemoto", "QLineEdit", "127.0.0.1"},
        {"Label7", "QLabel", "Porta"},             {"txtPortaRemota", "QLineEdit", "6001"},
        {"cmdGravaPara", "QPushButton", "&Gravar"},
        {"cmdSetFields", "QPushButton", "&Atribuir Valores"},
        {"cmdPing", "QPushButton", "Ping"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Looked up as a plain QWidget, so that a control of the wrong class fails the kind check
        // below with its real class name instead of seeming to be missing.
        QWidget *w = child<QWidget>(row.name);
        ASSERT_NE(w, nullptr);
        // inherits() also accepts subclasses, so a control may be a specialised line edit or
        // button and still pass.
        EXPECT_TRUE(w->inherits(row.kind)) << w->metaObject()->className();
        QString text;
        // Each kind keeps its text in a different property. QAbstractButton covers both the check
        // box and the push buttons; a control of none of these kinds would leave the text empty.
        if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w)) {
            text = e->text();
            EXPECT_FALSE(e->isReadOnly());
        }
        else if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            text = g->title();
        EXPECT_EQ(text, row.text);
    }
    EXPECT_FALSE(child<QCheckBox>("chkAtiva")->isChecked());

    const QLabel *label = child<QLabel>("lblStatus");
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->font().pointSize(), 18);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
}

TEST_F(ServerWindow, EveryEditBoxIsNamedByItsLabel)
{
    const std::pair<const char *, const char *> pairs[] = {
        {"Label10", "txtMinhaPorta"}, {"Label1", "txtIDRec"},       {"Label2", "txtCanal"},
        {"Label3", "txtRamal"},       {"Label4", "txtUsuario"},     {"Label5", "txtComentario"},
        {"Label8", "txtNumDiscado"},  {"Label9", "txtCallerID"},    {"Label6", "txtIPRemoto"},
        {"Label7", "txtPortaRemota"},
    };
    for (const auto &[labelName, editName] : pairs) {
        SCOPED_TRACE(editName);
        QLabel *label = child<QLabel>(labelName);
        QLineEdit *box = edit(editName);
        // The buddy link is what ties a label to its box. Qt takes the accessible name of a box
        // without one of its own from that label, which the check below confirms through the
        // accessibility interface.
        EXPECT_EQ(label->buddy(), box);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), label->text());
    }
}

TEST_F(ServerWindow, EveryControlIsInViewAndNoTextIsClipped)
{
    const QRect window = form->rect();
    for (QWidget *w : form->findChildren<QWidget *>()) {
        // Qt creates helper widgets of its own inside some controls; those without an object name
        // are skipped, as are controls that would stay hidden when the window is shown.
        if (w->objectName().isEmpty() || !w->isVisibleTo(form.get()))
            continue;
        SCOPED_TRACE(w->objectName().toStdString());
        // A control inside the group box has a position relative to that box, so it is mapped to
        // window coordinates before it is compared with the window's rectangle.
        const QRect area(w->mapTo(form.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(window.contains(area)) << "outside the window";
        if (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w)) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width());
            EXPECT_GE(w->height(), w->minimumSizeHint().height());
        }
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            // Room for the text plus the frame.
            EXPECT_GT(e->width(), e->fontMetrics().horizontalAdvance(e->text()) + 6);
        }
    }
    // Every status text fits the strip, the longest included.
    QLabel *label = child<QLabel>("lblStatus");
    for (int16_t code = 0; code <= 4; ++code) {
        // The result is dereferenced, so each code from 0 to 4 must have a text. The width is
        // measured in the label's own font, the bold 18 point one.
        const QString text = *TfrmExemplo::statusText(code);
        EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width());
        EXPECT_LE(label->fontMetrics().height(), label->contentsRect().height());
    }
    // Saves a picture only when the variable names a path. It runs after the layout checks,
    // because it changes the status text.
    if (const QByteArray path = qgetenv("VADUV_SERVER_SCREENSHOT"); !path.isEmpty()) {
        label->setText(*TfrmExemplo::statusText(1));
        form->grab().save(QString::fromLocal8Bit(path));
    }
}

// --- activation ---

struct ActivationCase
{
    const char *port;
    // What the double returns from vaduv_Enable; it plays no part in the cases where the port
    // can't be converted.
    int16_t result;
    int expectedPort;          // -1: the library is not enabled
    QString message;
    QMessageBox::Icon icon;
};

// GoogleTest finds this overload through the type's namespace and uses it to describe a failing
// case; without it the struct would be printed as raw bytes.
void PrintTo(const ActivationCase &c, std::ostream *out)
{
    *out << '"' << c.port << "\" -> " << c.result;
}

class Activation : public ServerWindow, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(Activation, RegistersTheStatusHandlerFirstThenConvertsAndEnables)
{
    const ActivationCase &c = GetParam();
    edit("txtMinhaPorta")->setText(QString::fromUtf8(c.port));
    // Set before the click, because the click runs the whole activation, message included, before
    // it returns.
    fake::setResult(QStringLiteral("vaduv_Enable"), c.result);
    auto *box = child<QCheckBox>("chkAtiva");
    box->click();

    QList<fake::Call> calls = fake::calls();
    ASSERT_GE(calls.size(), 1);
    EXPECT_EQ(calls[0].function, u"vaduv_SetCallback");
    // The window registers a handler for status reports only and passes null for commands.
    EXPECT_EQ(calls[0].onCommand, nullptr);
    EXPECT_EQ(calls[0].onStatus, &StatusCallback);
    // The handler is registered before the port text is converted. With an invalid port such as
    // "6001 " the conversion stops the activation, and the registration is the only call made.
    if (c.expectedPort < 0) {
        EXPECT_EQ(calls.size(), 1);
    } else {
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls[1].function, u"vaduv_Enable");
        // The port is cut to 16 bits: "70000" arrives as 70000 - 65536 = 4464. A leading "$" marks
        // hexadecimal, so "$1771" arrives as 6001.
        EXPECT_EQ(calls[1].port, c.expectedPort);
    }
    ASSERT_EQ(dialogs.seen.size(), 1);
    EXPECT_EQ(dialogs.seen[0].title, kTitle);
    EXPECT_EQ(dialogs.seen[0].text, c.message);
    EXPECT_EQ(dialogs.seen[0].icon, c.icon);
    // The box stays checked even after "erro" or an invalid port, so a checked box does not prove
    // that the library is enabled.
    EXPECT_TRUE(box->isChecked());

    // Unchecking disables, ignores the result and shows nothing, whatever happened before.
    fake::setResult(QStringLiteral("vaduv_Disable"), -1);
    box->click();
    EXPECT_FALSE(box->isChecked());
    // Fetched again, because the list taken earlier is a copy that lacks the disable call.
    calls = fake::calls();
    EXPECT_EQ(calls.back().function, u"vaduv_Disable");
    EXPECT_EQ(dialogs.seen.size(), 1);
    EXPECT_EQ(fake::statusHandler(), &StatusCallback) << "the handler stays registered";
}

// Only -1 counts as failure: 7 still gives "ok". The two invalid ports show that neither empty
// text nor a trailing space is accepted.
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
    auto *box = child<QCheckBox>("chkAtiva");
    // setChecked() emits toggled but not clicked, so this fails if the window reacts to clicks
    // alone.
    box->setChecked(true);
    box->setChecked(false);
    EXPECT_EQ(fake::functionNames(),
              (QList<QString>{"vaduv_SetCallback", "vaduv_Enable", "vaduv_Disable"}));
    EXPECT_EQ(dialogs.texts(), QStringList{"ok"});
}

// --- start, stop and set fields ---

TEST_F(ServerWindow, ToggleStartsThenStopsOnAcceptedRequests)
{
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");
    button("cmdGravaPara")->click();
    EXPECT_EQ(fake::functionNames(),
              (QList<QString>{"vaduv_StartRec", "vaduv_StopRec", "vaduv_StartRec"}));
    for (const fake::Call &c : fake::calls())
        EXPECT_EQ(c.callType, VADUV_CALL_INCOMING);
    EXPECT_TRUE(dialogs.seen.isEmpty());
}

// The caption changes only after an accepted request. Each refusal is followed by the same click
// with result 0, which gives two starts, then two stops, and one message for each refusal.
TEST_F(ServerWindow, RefusedRequestLeavesTheToggleSoTheNextClickRepeatsIt)
{
    fake::setResult(QStringLiteral("vaduv_StartRec"), -1);
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");
    fake::setResult(QStringLiteral("vaduv_StartRec"), 0);
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");

    fake::setResult(QStringLiteral("vaduv_StopRec"), -1);
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    fake::setResult(QStringLiteral("vaduv_StopRec"), 0);
    button("cmdGravaPara")->click();
    EXPECT_EQ(toggle(), u"&Gravar");

    EXPECT_EQ(fake::functionNames(), (QList<QString>{"vaduv_StartRec", "vaduv_StartRec",
                                                     "vaduv_StopRec", "vaduv_StopRec"}));
    EXPECT_EQ(dialogs.texts(), (QStringList{kNotSent, kNotSent}));
    for (const SeenDialog &d : dialogs.seen) {
        EXPECT_EQ(d.title, kTitle);
        EXPECT_EQ(d.icon, QMessageBox::NoIcon);
    }
}

TEST_F(ServerWindow, ToggleComparesItsCaptionExactly)
{
    // Anything but "&Gravar" reads as "a start was sent".
    for (const QString caption : {"Gravar", "&gravar", "&Gravar "}) {
        button("cmdGravaPara")->setText(caption);
        button("cmdGravaPara")->click();
        // Each caption differs from "&Gravar" by one detail: the ampersand, the case or a trailing
        // space. All three send a stop, and the accepted stop then writes the exact caption back.
        EXPECT_EQ(fake::calls().back().function, u"vaduv_StopRec") << caption.toStdString();
        EXPECT_EQ(toggle(), u"&Gravar");
    }
}

TEST_F(ServerWindow, SetFieldsSendsCallTypeOneAndLeavesTheToggle)
{
    button("cmdGravaPara")->click();
    button("cmdSetFields")->click();
    fake::setResult(QStringLiteral("vaduv_SetFields"), -1);
    button("cmdSetFields")->click();
    EXPECT_EQ(toggle(), u"&Parar");
    EXPECT_EQ(dialogs.texts(), QStringList{kNotSent});

    const QList<fake::Call> calls = fake::calls();
    // The double records refused calls too. Index 0 is the start that set the toggle, so the two
    // set-fields calls are at 1 and 2.
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[1].function, u"vaduv_SetFields");
    EXPECT_EQ(calls[1].callType, VADUV_CALL_OUTGOING);
    EXPECT_EQ(calls[2].callType, VADUV_CALL_OUTGOING);
}

// Runs each test once for each library function. The parameter is the function's name; it selects
// the button to click, the caption needed beforehand and the call type expected.
class Request : public ServerWindow, public ::testing::WithParamInterface<const char *>
{
protected:
    // Brings the toggle to the caption that sends the named request: a stop needs an
    // accepted start first.
    void prepare()
    {
        // Wrapped in QByteArray to compare the characters; == on two char pointers would compare
        // addresses.
        if (QByteArray(GetParam()) == "vaduv_StopRec") {
            button("cmdGravaPara")->click();
            ASSERT_EQ(toggle(), u"&Parar");
            // Drops the preparing start from the log, so that the request under test is the only
            // call. The window keeps its "&Parar" caption.
            fake::reset();
        }
    }
    void click()
    {
        button(QByteArray(GetParam()) == "vaduv_SetFields" ? "cmdSetFields" : "cmdGravaPara")
                ->click();
    }
    void send()
    {
        prepare();
        click();
    }
    int32_t expectedCallType() const
    {
        return QByteArray(GetParam()) == "vaduv_SetFields" ? VADUV_CALL_OUTGOING
                                                            : VADUV_CALL_INCOMING;
    }
};

TEST_P(Request, SampleCallGoesOutInWindows1252)
{
    send();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    const fake::Call &c = calls[0];
    EXPECT_EQ(c.function, QString::fromLatin1(GetParam()));
    EXPECT_EQ(c.ip, "127.0.0.1");
    EXPECT_EQ(c.port, 6001);
    EXPECT_EQ(c.recorderId, "001");
    EXPECT_EQ(c.channel, 1);
    EXPECT_EQ(c.extension, "222");
    EXPECT_EQ(c.user, "velkandor");
    // In Windows-1252 "á" is the single byte E1, where UTF-8 would need two bytes.
    EXPECT_EQ(c.comment, "Um coment\xe1rio qualquer");
    EXPECT_EQ(c.dialedNumber, "3344551122");
    EXPECT_EQ(c.callerId, "3344559988");
    EXPECT_EQ(c.callType, expectedCallType());
}

TEST_P(Request, EveryFieldLandsInItsArgumentUntestedForRange)
{
    edit("txtIDRec")->setText("R-9");
    edit("txtCanal")->setText("-70000");
    edit("txtRamal")->setText("E7");
    edit("txtUsuario")->setText("Usuário");
    // The euro sign tells Windows-1252 from Latin-1: it is byte 80 in the first and does not exist
    // in the second.
    edit("txtComentario")->setText("€ e ç");
    edit("txtNumDiscado")->setText("D1");
    edit("txtCallerID")->setText("C2");
    edit("txtIPRemoto")->setText("::1");
    // Hexadecimal for 70000. The port keeps the low 16 bits, 0x1170 or 4464, whereas the channel
    // above goes out in full as -70000.
    edit("txtPortaRemota")->setText("$11170");
    send();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    const fake::Call &c = calls[0];
    EXPECT_EQ(c.ip, "::1");
    EXPECT_EQ(c.port, 0x1170);
    EXPECT_EQ(c.recorderId, "R-9");
    EXPECT_EQ(c.channel, -70000);
    EXPECT_EQ(c.extension, "E7");
    EXPECT_EQ(c.user, "Usu\xe1rio");
    EXPECT_EQ(c.comment, "\x80 e \xe7");
    EXPECT_EQ(c.dialedNumber, "D1");
    EXPECT_EQ(c.callerId, "C2");
    EXPECT_EQ(c.callType, expectedCallType());
}

struct BadFields { const char *channel; const char *port; QString named; };

TEST_P(Request, FieldWithoutAnIntegerSendsNothingAndNamesTheChannelFirst)
{
    // The last case has both fields wrong and expects only '1x', which shows that the channel is
    // converted before the port.
    const BadFields cases[] = {
        {"", "6001", "''"},
        {"1.0", "6001", "'1.0'"},
        {"1", "", "''"},
        {"1", "0x", "'0x'"},
        {"1x", "porta", "'1x'"},
    };
    // Once is enough for all the cases, because a failed conversion must leave the caption as it
    // was.
    prepare();
    for (const BadFields &bad : cases) {
        SCOPED_TRACE(bad.channel);
        edit("txtCanal")->setText(bad.channel);
        edit("txtPortaRemota")->setText(bad.port);
        const QString caption = toggle();
        const auto before = fake::calls().size();
        dialogs.seen.clear();
        click();
        EXPECT_EQ(fake::calls().size(), before) << "nothing is sent";
        EXPECT_EQ(toggle(), caption);
        ASSERT_EQ(dialogs.seen.size(), 1);
        EXPECT_EQ(dialogs.seen[0].text, bad.named + QStringLiteral(" is not a valid integer value."));
        EXPECT_EQ(dialogs.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(dialogs.seen[0].title, kTitle);
    }
}

// A name added here has to fit the comparisons in the fixture: any name other than the stop and
// set-fields ones is treated as a start.
INSTANTIATE_TEST_SUITE_P(Buttons, Request,
                         ::testing::Values("vaduv_StartRec", "vaduv_StopRec", "vaduv_SetFields"));

// A U+0000 in a box would end the library's text there ("ab" would go out for "ab<NUL>cd"
// and the window would report success): no box holds one, however it gets in.
TEST_F(ServerWindow, NoEditBoxHoldsNulSoNothingIsCutOnTheWay)
{
    const QString withNul = QStringLiteral("1") + QChar::Null + QStringLiteral("2");
    for (QLineEdit *box : form->findChildren<QLineEdit *>()) {
        SCOPED_TRACE(box->objectName().toStdString());
        // Every box is left holding "12", the channel included, which is where the channel 12 in
        // the sent call comes from.
        box->setText(withNul);
        EXPECT_EQ(box->text(), u"12");
    }
    edit("txtIPRemoto")->setText(QStringLiteral("127.0.0.1"));
    edit("txtPortaRemota")->setText(QStringLiteral("6001"));
    edit("txtUsuario")->setText(QStringLiteral("ab") + QChar::Null + QStringLiteral("cd"));
    // insert() is a second way in besides setText(). It adds at the cursor, which setText() left
    // at the end, so "12" becomes "12x".
    edit("txtComentario")->insert(QStringLiteral("x") + QChar::Null);
    button("cmdSetFields")->click();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].user, "abcd");
    EXPECT_EQ(calls[0].comment, "12x");
    EXPECT_EQ(calls[0].channel, 12);
}

// --- ping ---

struct PingCase { int16_t result; QString message; };

void PrintTo(const PingCase &c, std::ostream *out)
{
    *out << c.result;
}

class Ping : public ServerWindow, public ::testing::WithParamInterface<PingCase> {};

TEST_P(Ping, ShowsWhetherTheClientAnswered)
{
    fake::setResult(QStringLiteral("vaduv_Ping"), GetParam().result);
    fake::setPingDelay(200);    // holds the window like an absent client
    button("cmdPing")->click();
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

// Only -1 means that no answer came. Another negative result, -2, still shows "OK".
INSTANTIATE_TEST_SUITE_P(Results, Ping,
                         ::testing::Values(PingCase{0, "OK"}, PingCase{250, "OK"},
                                           PingCase{-2, "OK"},
                                           PingCase{-1, "Não obteve resposta"}));

TEST_F(ServerWindow, PingNeedsOnlyThePort)
{
    edit("txtCanal")->clear();
    edit("txtPortaRemota")->setText("70000");
    button("cmdPing")->click();
    // A sign without digits is not an integer, so this second click shows the error and adds no
    // call.
    edit("txtPortaRemota")->setText("+");
    button("cmdPing")->click();
    const QList<fake::Call> calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].port, 4464);
    EXPECT_EQ(dialogs.texts(), (QStringList{"OK", "'+' is not a valid integer value."}));
}

TEST_F(ServerWindow, RequestsAndPingGoOutWithTheListenerOff)
{
    auto *box = child<QCheckBox>("chkAtiva");
    box->click();
    box->click();
    ASSERT_FALSE(box->isChecked());
    // Clears the calls made by switching the listener on and off, so that the list below holds the
    // requests alone.
    fake::reset();
    button("cmdGravaPara")->click();
    button("cmdSetFields")->click();
    button("cmdGravaPara")->click();
    button("cmdPing")->click();
    EXPECT_EQ(fake::functionNames(), (QList<QString>{"vaduv_StartRec", "vaduv_SetFields",
                                                     "vaduv_StopRec", "vaduv_Ping"}));
}

// --- status display ---

struct StatusCase { int16_t code; QString text; };

void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.code;
}

class StatusDisplay : public ServerWindow, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusDisplay, ShowsTheTextOfTheCode)
{
    activate();
    // True only if the double delivered the report and the handler returned without waiting for
    // the window.
    ASSERT_TRUE(deliver(GetParam().code));
    // Codes outside the table leave the label as it was: here, still empty.
    QTest::qWait(50);
    // For a code without a text the condition holds from the start, so the fixed wait before it is
    // what gives a wrong update time to appear.
    EXPECT_TRUE(waitUntil([&] { return status() == GetParam().text; }));
}

// The initial and off states share one text, so the label can't tell them apart. The last two
// codes are the limits of int16_t.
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
    // Still empty, since the handler only queues its update and no events have run. Once they run,
    // 1, 3 and 2 are applied in turn and 2 gives the final text; 5 and -1 change nothing.
    EXPECT_TRUE(status().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return status() == u"Desabilitado"; })) << status().toStdString();
    QTest::qWait(50);
    EXPECT_EQ(status(), u"Desabilitado");
}

TEST_F(ServerWindow, ReportsWithAnyOtherCommandTextAreIgnored)
{
    activate();
    // The command must match exactly: case, surrounding spaces, a missing last letter and a
    // trailing newline each make the report count as something else.
    for (const char *command : {"Status", "STATUS", VADUV_CMD_STATUS " ", " " VADUV_CMD_STATUS,
                                "statu", "", VADUV_CMD_RECORD, VADUV_CMD_STOP_REC,
                                VADUV_CMD_STATUS "\n"})
        ASSERT_TRUE(deliver(VADUV_STATUS_RECORDING, command));
    // A null command counts as empty.
    std::thread([] {
        // Calls the handler directly, on a thread other than the window's, with null for all of
        // its pointers.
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
    // Both hooks are set after activate(), so its "ok" message is not affected. The report is then
    // sent while the ping message is open.
    dialogs.onOpen = [&](QMessageBox *) { delivered = deliver(VADUV_STATUS_RECORDING); };
    // Stores the value it returns, so the test can check afterwards that the text appeared while
    // the message was still open.
    dialogs.closeWhen = [&] { return shownWhileOpen = status() == u"Ligado gravando"; };
    button("cmdPing")->click();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(shownWhileOpen);
    EXPECT_EQ(dialogs.texts(), (QStringList{"ok", "OK"}));
}

TEST_F(ServerWindow, ReportArrivingAfterTheWindowIsGoneIsDropped)
{
    activate();
    // Same order as in TearDown: the global first, then the window. The double still holds the
    // handler, so the report does reach it.
    frmExemplo = nullptr;
    form.reset();
    ASSERT_TRUE(deliver(VADUV_STATUS_RECORDING));
    // Runs events, so an update wrongly queued for the destroyed window would be handled here,
    // inside this test.
    QTest::qWait(50);
}

} // namespace
