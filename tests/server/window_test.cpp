// SPDX-License-Identifier: MIT
// The window as the user first sees it: its controls, their names and where they lie.
#include "server_fixture.h"

#include <QAccessible>
#include <QGroupBox>

namespace {

TEST_F(ServerWindow, ShowsEveryControlWithItsNameKindAndText)
{
    EXPECT_EQ(form->windowTitle(), u"Exemplo uso VADUV DLL (Lado Servidor)");
    EXPECT_EQ(form->font().family(), u"MS Sans Serif");
    EXPECT_EQ(form->font().pointSize(), 8);

    struct Row { const char *name; const char *kind; QString text; };
    // One row for each named control: object name, Qt class and initial text. Ampersands belong to
    // the stored captions and have to be listed too.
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
        // Searching for a QWidget finds the control whatever its class, so a wrong kind is
        // reported with the real class name and not as a missing control.
        QWidget *w = ui().find<QWidget>(row.name);
        ASSERT_NE(w, nullptr);
        // True for subclasses as well, so a control derived from the listed class passes.
        EXPECT_TRUE(w->inherits(row.kind)) << w->metaObject()->className();
        QString text;
        // The text is read from a different property for each kind. The check box and the push
        // buttons share the QAbstractButton branch.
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
    EXPECT_FALSE(ui().checkBox("chkAtiva")->isChecked());

    const QLabel *label = ui().label("lblStatus");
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
        QLabel *label = ui().label(labelName);
        QLineEdit *box = ui().edit(editName);
        // Without an accessible name of its own, a box takes the text of the label whose buddy it
        // is. This checks the link, and the accessibility query below checks the name that a
        // screen reader gets.
        EXPECT_EQ(label->buddy(), box);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), label->text());
    }
}

TEST_F(ServerWindow, EveryControlIsInViewAndNoTextIsClipped)
{
    // This rectangle starts at 0,0, the same origin that mapTo() uses for the controls below.
    const QRect window = form->rect();
    for (QWidget *w : form->findChildren<QWidget *>()) {
        // Leaves out unnamed helper widgets that Qt puts inside controls, and controls hidden
        // within the window.
        if (w->objectName().isEmpty() || !w->isVisibleTo(form.get()))
            continue;
        SCOPED_TRACE(w->objectName().toStdString());
        // Controls in the group box are placed relative to it, so their position is converted to
        // the window's coordinates first.
        const QRect area(w->mapTo(form.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(window.contains(area)) << "outside the window";
        if (qobject_cast<QLabel *>(w) || qobject_cast<QAbstractButton *>(w)) {
            // The minimum size hint is the least room the control asks for with its current text
            // and font; anything smaller could cut the text.
            EXPECT_GE(w->width(), w->minimumSizeHint().width());
            EXPECT_GE(w->height(), w->minimumSizeHint().height());
        }
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            // Room for the text plus the frame.
            EXPECT_GT(e->width(), e->fontMetrics().horizontalAdvance(e->text()) + 6);
        }
    }
    // Every status text fits the strip, the longest included.
    QLabel *label = ui().label("lblStatus");
    for (int16_t code = 0; code <= 4; ++code) {
        // Dereferenced directly, so every code from 0 to 4 needs a text. A longer status text or a
        // larger label font can make the next two checks fail.
        const QString text = *TfrmExemplo::statusText(code);
        EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width());
        EXPECT_LE(label->fontMetrics().height(), label->contentsRect().height());
    }
    // Optional picture of the window with a status showing, saved only when the variable is set.
    // It comes last because it overwrites the label.
    if (const QByteArray path = qgetenv("VADUV_SERVER_SCREENSHOT"); !path.isEmpty()) {
        label->setText(*TfrmExemplo::statusText(1));
        form->grab().save(QString::fromLocal8Bit(path));
    }
}

} // namespace
