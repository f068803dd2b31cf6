// SPDX-License-Identifier: MIT
// The window as the user first sees it.
#include "client_fixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

// One expected control. Its text is read through Qt's property system because the property differs
// by class: "title" for a group box, "plainText" for the memo, "text" for the others.
struct ControlCase
{
    const char *name;
    const char *kind;       // Qt class
    const char *property;   // where its caption or text lives
    QString text;
};

// Names are Qt object names, which the tests use to find the controls, and texts are compared
// exactly, including the two spaces in the ping button's caption.
const ControlCase controls[] = {
    {"Label6", "QLabel", "text", "Porta UDP:"},
    {"txtMinhaPorta", "QLineEdit", "text", "6001"},
    {"chkAtiva", "QCheckBox", "text", "Ativado"},
    {"GroupBox1", "QGroupBox", "title", "Dados Recebidos no Último Comando"},
    {"Label1", "QLabel", "text", "ID. Gravador"},
    {"txtIDRec", "QLineEdit", "text", ""},
    {"Label2", "QLabel", "text", "Canal"},
    {"txtCanal", "QLineEdit", "text", ""},
    {"Label3", "QLabel", "text", "Ramal"},
    {"txtRamal", "QLineEdit", "text", ""},
    {"Label4", "QLabel", "text", "Nome"},
    {"txtUsuario", "QLineEdit", "text", ""},
    {"Label5", "QLabel", "text", "Comentário"},
    {"txtComentario", "QLineEdit", "text", ""},
    {"Label8", "QLabel", "text", "Número discado"},
    {"txtNumDiscado", "QLineEdit", "text", ""},
    {"Label9", "QLabel", "text", "Caller ID"},
    {"txtCallerID", "QLineEdit", "text", ""},
    {"Label7", "QLabel", "text", "Tipo"},
    {"txtTipo", "QLineEdit", "text", ""},
    {"lblComando", "QLabel", "text", "Comando"},
    {"Memo1", "QPlainTextEdit", "plainText", "Memo1"},
    {"GroupBox2", "QGroupBox", "title", "Dados do Servidor"},
    {"Label10", "QLabel", "text", "IP"},
    {"txtIPRemoto", "QLineEdit", "text", "127.0.0.1"},
    {"Label11", "QLabel", "text", "Porta"},
    {"txtPortaRemoto", "QLineEdit", "text", "6001"},
    {"cmdEnviar", "QPushButton", "text", "Ping  (Multi-thread)"},
    {"cmdStatus", "QPushButton", "text", "Envia Status"},
};

// The boxes that a received command fills. With the three editable ones they make up the 11 line
// edits of the window.
const char *const receivedFields[] = {"txtIDRec", "txtCanal", "txtRamal", "txtUsuario",
                                      "txtComentario", "txtNumDiscado", "txtCallerID", "txtTipo"};

// A widget's own geometry is relative to its parent, which may be a group box. Mapping it to the
// form gives coordinates that can be compared across groups; the form has to be an ancestor of w.
QRect inWindow(const QWidget *form, const QWidget *w)
{
    return QRect(w->mapTo(form, QPoint(0, 0)), w->size());
}

} // namespace

TEST_F(ClientWindow, ShowsEveryControlWithItsNameKindAndInitialText)
{
    EXPECT_EQ(form->windowTitle(), "Exemplo uso VADUV DLL (Lado do Cliente)");
    for (const ControlCase &c : controls) {
        SCOPED_TRACE(c.name);
        // The search covers all levels, so asking for exactly one match catches a missing control
        // as well as a name used twice.
        const auto matches = form->findChildren<QWidget *>(QLatin1String(c.name));
        ASSERT_EQ(matches.size(), 1);
        QWidget *w = matches.front();
        // className() gives the actual class of the object, so a subclass with its own Q_OBJECT
        // would not pass as the plain Qt class.
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->property(c.property).toString(), c.text);
        // True only if the form and every parent in between are shown too.
        EXPECT_TRUE(w->isVisible());
    }
    EXPECT_FALSE(ui().checkBox("chkAtiva")->isChecked());
}

TEST_F(ClientWindow, ReceivedFieldsAreReadOnlyBoldRedAndTheOthersEditable)
{
    for (const char *name : receivedFields) {
        SCOPED_TRACE(name);
        auto *edit = form->findChild<QLineEdit *>(QLatin1String(name));
        ASSERT_TRUE(edit);
        EXPECT_TRUE(edit->isReadOnly());
        EXPECT_TRUE(edit->font().bold());
        EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(Qt::red));
    }
    for (QLineEdit *edit : {ui().edit("txtMinhaPorta"), ui().edit("txtIPRemoto"), ui().edit("txtPortaRemoto")})
        EXPECT_FALSE(edit->isReadOnly()) << edit->objectName().toStdString();

    EXPECT_TRUE(ui().label("lblComando")->font().bold());
    // pointSize() is -1 for a font sized in pixels, so this also checks that the size is set in
    // points.
    EXPECT_EQ(ui().label("lblComando")->font().pointSize(), 18);
    EXPECT_EQ(ui().label("lblComando")->palette().color(QPalette::WindowText), QColor(0, 128, 0));

    EXPECT_FALSE(ui().memo("Memo1")->isReadOnly());
    EXPECT_EQ(ui().memo("Memo1")->blockCount(), 1);
    EXPECT_EQ(ui().memo("Memo1")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(ui().memo("Memo1")->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(ClientWindow, EveryEditBoxIsNamedByItsLabel)
{
    const auto edits = form->findChildren<QLineEdit *>();
    // Eight received fields and three editable ones. A new line edit has to be counted here and
    // given a label.
    ASSERT_EQ(edits.size(), 11);
    for (QLineEdit *edit : edits) {
        SCOPED_TRACE(edit->objectName().toStdString());
        QLabel *label = nullptr;
        // The link runs from label to box only, so the label is found by asking each one for its
        // buddy.
        for (QLabel *l : form->findChildren<QLabel *>())
            if (l->buddy() == edit)
                label = l;
        ASSERT_TRUE(label);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(edit);
        ASSERT_TRUE(a);
        // Qt takes the accessible name from the buddy label, so a screen reader announces the box
        // by the caption beside it.
        EXPECT_EQ(a->text(QAccessible::Name), label->text());
    }
}

TEST_F(ClientWindow, HasItsSizeWithEveryControlInViewAndNoTextClipped)
{
    EXPECT_EQ(form->size(), QSize(372, 413));
    for (QWidget *w : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // A child that is a window of its own, such as a dialog, has its own place on the screen
        // and need not lie within the form.
        if (!w->isWindow()) {
            EXPECT_TRUE(form->rect().contains(inWindow(form.get(), w)))
                    << w->objectName().toStdString();
        }
    }
    for (QWidget *w : form->findChildren<QWidget *>()) {
        // Hidden widgets and unnamed helpers are left out; the checks below are for controls the
        // user can see.
        if (w->objectName().isEmpty() || !w->isVisible())
            continue;
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(form->rect().contains(inWindow(form.get(), w)));
        // Labels and buttons cannot scroll their text, so they need their full preferred size.
        if (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w)) {
            EXPECT_GE(w->width(), w->sizeHint().width());
            EXPECT_GE(w->height(), w->sizeHint().height());
        }
        // A line edit's preferred width allows for more text than it may hold, and it scrolls, so
        // the minimum size is enough here.
        if (qobject_cast<QGroupBox *>(w) || qobject_cast<QLineEdit *>(w)) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width());
            EXPECT_GE(w->height(), w->minimumSizeHint().height());
        }
    }
    // The preset texts of the editable fields show whole.
    for (QLineEdit *edit : {ui().edit("txtMinhaPorta"), ui().edit("txtIPRemoto"), ui().edit("txtPortaRemoto")})
        EXPECT_GT(edit->width(), edit->fontMetrics().horizontalAdvance(edit->text()) + 8)
                << edit->objectName().toStdString();

    // The texts the command label shows by itself fit whole; any other is cut at the
    // edge and never widens the window.
    for (const QString &command : {QStringLiteral("Comando"), QStringLiteral("Gravando..."),
                                   QStringLiteral("Sem Gravar")}) {
        // contentsRect() leaves out frame and margins, so this is the room the text really has.
        EXPECT_GE(ui().label("lblComando")->contentsRect().width(),
                  ui().label("lblComando")->fontMetrics().horizontalAdvance(command))
                << command.toStdString();
    }
    // 200 wide letters go far beyond the 372 pixels of the window. Label, memo and line edit each
    // get them, as any of the three could push the layout wider.
    ui().label("lblComando")->setText(QString(200, u'W'));
    ui().memo("Memo1")->appendPlainText(QString(200, u'W'));
    ui().edit("txtComentario")->setText(QString(200, u'W'));
    // Layouts react to new text through posted events. Delivering them now makes the size check
    // see the result; without it the old size would pass untested.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(form->size(), QSize(372, 413));
    // The label must not have been squeezed by the long texts either.
    EXPECT_GE(ui().label("lblComando")->contentsRect().width(),
              ui().label("lblComando")->fontMetrics().horizontalAdvance(QStringLiteral("Gravando...")));
}

TEST_F(ClientWindow, ArrangesTheControlsFromTopToBottom)
{
    // Puts every rectangle in form coordinates, so controls inside and outside the group boxes can
    // be compared.
    const auto r = [this](QWidget *w) { return inWindow(form.get(), w); };
    // The port row, then the received data, then command and log, then the server group.
    EXPECT_EQ(r(ui().label("Label6")).center().y(), r(ui().edit("txtMinhaPorta")).center().y());
    // QRect::right() is the last pixel inside, left + width - 1. A box at 10 that is 20 wide ends
    // at 29, so a neighbour starting at 30 passes and one starting at 29 overlaps and fails.
    // bottom() works the same way downwards.
    EXPECT_LT(r(ui().label("Label6")).right(), r(ui().edit("txtMinhaPorta")).left());
    EXPECT_LT(r(ui().edit("txtMinhaPorta")).right(), r(ui().checkBox("chkAtiva")).left());
    EXPECT_LT(r(ui().checkBox("chkAtiva")).bottom(), r(ui().groupBox("GroupBox1")).top());
    EXPECT_LT(r(ui().groupBox("GroupBox1")).bottom(), r(ui().memo("Memo1")).top());
    EXPECT_LT(r(ui().label("lblComando")).right(), r(ui().memo("Memo1")).left());
    EXPECT_LT(r(ui().groupBox("GroupBox1")).bottom(), r(ui().label("lblComando")).top());
    EXPECT_LT(r(ui().memo("Memo1")).bottom(), r(ui().groupBox("GroupBox2")).top());
    EXPECT_LT(r(ui().label("lblComando")).bottom(), r(ui().groupBox("GroupBox2")).top());

    // Four rows of received data.
    const QList<QList<QLineEdit *>> rows = {
        {ui().edit("txtIDRec"), ui().edit("txtCanal"), ui().edit("txtRamal")},
        {ui().edit("txtUsuario")},
        {ui().edit("txtComentario")},
        {ui().edit("txtNumDiscado"), ui().edit("txtCallerID"), ui().edit("txtTipo")}};
    // Within a row the tops are equal and each box starts right of the one before. As the tops
    // match, comparing the first boxes is enough to show that one row starts below the other.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        for (qsizetype j = 1; j < rows[i].size(); ++j) {
            EXPECT_EQ(r(rows[i][j]).top(), r(rows[i][0]).top());
            EXPECT_LT(r(rows[i][j - 1]).right(), r(rows[i][j]).left());
        }
        if (i > 0) {
            EXPECT_LT(r(rows[i - 1][0]).bottom(), r(rows[i][0]).top());
        }
    }
    // The comment box must be the widest of the received fields.
    for (QLineEdit *edit : ui().groupBox("GroupBox1")->findChildren<QLineEdit *>()) {
        if (edit != ui().edit("txtComentario")) {
            EXPECT_LT(edit->width(), ui().edit("txtComentario")->width())
                    << edit->objectName().toStdString();
        }
    }

    // Server address on the left, the two buttons stacked on the right.
    EXPECT_LT(r(ui().edit("txtIPRemoto")).bottom(), r(ui().edit("txtPortaRemoto")).top());
    EXPECT_LT(r(ui().button("cmdEnviar")).bottom(), r(ui().button("cmdStatus")).top());
    EXPECT_LT(r(ui().edit("txtIPRemoto")).right(), r(ui().button("cmdEnviar")).left());
    EXPECT_LT(r(ui().edit("txtPortaRemoto")).right(), r(ui().button("cmdStatus")).left());
}

TEST_F(ClientWindow, StatusBecomesZeroWhenTheWindowFirstShowsOnly)
{
    // The fixture's window has already been shown once, so testing the first show takes a new one.
    destroyWindow();
    // Set to something other than the initial value before the window is built, so the checks can
    // tell that the constructor leaves it alone and the first show() changes it.
    RecordingStatus = VADUV_STATUS_NOT_RECORDING;
    form = std::make_unique<TfrmExemplo>();
    frmExemplo = form.get();
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_NOT_RECORDING);
    form->show();
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_INITIAL);

    // Another value again, so a reset by the second show() would be noticed.
    RecordingStatus = VADUV_STATUS_RECORDING;
    form->hide();
    form->show();
    EXPECT_EQ(RecordingStatus, VADUV_STATUS_RECORDING);
}

// A U+0000 in a box would end the library's text there ("::" would go out for "::<NUL>1"
// and the window would report success): no box holds one, however it gets in.
TEST_F(ClientWindow, NoEditBoxHoldsNulSoNothingIsCutOnTheWay)
{
    EXPECT_EQ(boxesKeepingNul(form.get()), QStringList());
    // The report needs a valid channel, which the delivered command supplies. The calls made so
    // far are then dropped, leaving only the report to count.
    ui().checkBox("chkAtiva")->click();
    deliver(sampleCommand(VADUV_CMD_RECORD));
    fake::clearCalls();
    ui().edit("txtIPRemoto")->setText(QStringLiteral("::") + QChar::Null + QStringLiteral("1"));
    // Dropping the NUL joins the halves to "6001"; text cut at the NUL would have sent port 60.
    ui().edit("txtPortaRemoto")->setText(QStringLiteral("60") + QChar::Null + QStringLiteral("01"));
    ui().button("cmdStatus")->click();
    const auto calls = fake::calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].ip, "::1");
    EXPECT_EQ(calls[0].port, 6001);
}

// The program outlives its window while ping workers finish; its listening port must not.
TEST_F(ClientWindow, ClosingTheWindowTurnsTheListenerOffAndSendsNothing)
{
    ui().checkBox("chkAtiva")->click();
    // Forgets the calls made by turning the listener on, so the list below holds only what closing
    // causes.
    fake::clearCalls();
    form->close();
    // The whole list is compared, so a status report or ping sent on closing would fail the test
    // as well.
    EXPECT_EQ(fake::functionNames(), QList<QString>{"vaduv_Disable"});
}

// CLIENT_SCREENSHOT=path.png saves a picture of the window, e.g. for the README.
TEST_F(ClientWindow, SavesAScreenshotWhenAsked)
{
    const QString path = qEnvironmentVariable("CLIENT_SCREENSHOT");
    // Ordinary runs skip here, before anything is clicked or written.
    if (path.isEmpty())
        GTEST_SKIP() << "set CLIENT_SCREENSHOT to a .png path";
    ui().checkBox("chkAtiva")->click();
    fake::Command c = sampleCommand(VADUV_CMD_RECORD);
    // Set here so that the picture does not depend on the sample's own call type.
    c.callType = VADUV_CALL_INCOMING;
    deliver(c);
    // The log line in the picture will end in " - 3".
    fake::setResult("vaduv_Ping", 3);
    ui().button("cmdEnviar")->click();
    // Waits for the initial line, the thread id and the result, so the picture shows a finished
    // ping.
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui().memo("Memo1")->blockCount() == 3; }, 10000));
    // save() takes the image format from the file suffix and returns false if the file cannot be
    // written, which fails the test.
    EXPECT_TRUE(form->grab().save(path));
}
