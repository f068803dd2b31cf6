// SPDX-License-Identifier: MIT
#include "form.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QValidator>

namespace desktop {

namespace {

// Drops U+0000 from whatever enters the box, typed, pasted or set by the program, and keeps
// the cursor where the user left it.
class NoNulValidator : public QValidator
{
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override
    {
        if (input.contains(QChar::Null)) {
            // Must run before the removal, while the nulls left of the cursor can still be
            // counted: with one null among the two characters before it, the cursor goes from 2 to
            // 1.
            pos -= int(QStringView(input).left(pos).count(QChar::Null));
            input.remove(QChar::Null);
        }
        // Never rejects, so the cleaned text is what the box takes.
        return Acceptable;
    }
};

} // namespace

void setWindowFont(QWidget *window)
{
    window->setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
}

QLineEdit *field(const char *name, const QString &text, QWidget *parent)
{
    auto *edit = named(new QLineEdit(parent), name);
    // Set before the text so that the initial value is filtered too; the edit box, as parent, owns
    // the validator.
    edit->setValidator(new NoNulValidator(edit));
    edit->setText(text);
    return edit;
}

QLabel *labelFor(const char *name, const QString &text, QWidget *buddy, QWidget *parent)
{
    auto *label = named(new QLabel(text, parent), name);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(buddy);
    return label;
}

void setHeadingStyle(QLabel *label, const QColor &colour)
{
    label->setTextFormat(Qt::PlainText);
    // Changes a copy of the label's own font, so the family stays as inherited.
    QFont font = label->font();
    font.setPointSize(18);
    font.setBold(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

} // namespace desktop
