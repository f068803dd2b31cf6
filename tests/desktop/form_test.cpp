// SPDX-License-Identifier: MIT
// What the windows build their controls with.
#include "desktop/form.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

const QString kWithNul = QStringLiteral("ab") + QChar::Null + QStringLiteral("cd");

// A U+0000 left in a box would end the library's text there, so "abcd" would go out as "ab".
// However it gets in, it is dropped and nothing else is lost.
TEST(Field, DropsNulHoweverItEntersAndKeepsTheRest)
{
    QWidget window;
    QLineEdit *box = desktop::field("txtTeste", kWithNul, &window);
    EXPECT_EQ(box->objectName(), u"txtTeste");
    EXPECT_EQ(box->text(), u"abcd");

    box->setText(QChar::Null + kWithNul + QChar::Null);
    EXPECT_EQ(box->text(), u"abcd");

    box->setText(QStringLiteral("12"));
    box->setCursorPosition(1);
    box->insert(kWithNul);
    EXPECT_EQ(box->text(), u"1abcd2");
    EXPECT_EQ(box->cursorPosition(), 5) << "the cursor stays after what was inserted";

    // Pasted, as a user would.
    QGuiApplication::clipboard()->setText(kWithNul);
    box->clear();
    box->paste();
    EXPECT_EQ(box->text(), u"abcd");

    // Typed: a key that produces U+0000 adds nothing.
    box->clear();
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("x"));
    QTest::keyClick(box, Qt::Key_At, Qt::ControlModifier);
    QTest::keyClicks(box, QStringLiteral("y"));
    EXPECT_FALSE(box->text().contains(QChar::Null));
    EXPECT_TRUE(box->text().startsWith(u'x') && box->text().endsWith(u'y')) << box->text().toStdString();
}

TEST(Field, OtherTextsStayExactlyAsTyped)
{
    QWidget window;
    QLineEdit *box = desktop::field("txtTeste", QString(), &window);
    for (const QString &text : {QString(), QStringLiteral(" 6001 "), QStringLiteral("€ ç \t <b>"),
                               QString(300, u'x')}) {
        box->setText(text);
        EXPECT_EQ(box->text(), text);
        EXPECT_TRUE(box->hasAcceptableInput());
    }
}

TEST(LabelFor, NamesItsControlAndShowsPlainText)
{
    QWidget window;
    QLineEdit *box = desktop::field("txtTeste", QString(), &window);
    QLabel *label = desktop::labelFor("Label1", QStringLiteral("<b>Canal</b>"), box, &window);
    EXPECT_EQ(label->objectName(), u"Label1");
    EXPECT_EQ(label->buddy(), box);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(HeadingStyle, LargeBoldPlainTextInItsColour)
{
    QWidget window;
    desktop::setWindowFont(&window);
    EXPECT_EQ(window.font().family(), u"MS Sans Serif");
    EXPECT_EQ(window.font().pointSize(), 8);
    auto *label = new QLabel(&window);
    desktop::setHeadingStyle(label, Qt::red);
    EXPECT_EQ(label->font().pointSize(), 18);
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
}

} // namespace
