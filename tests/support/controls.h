// SPDX-License-Identifier: MIT
// How window tests reach a window's controls: by object name, as an accessibility tool does,
// whatever the window's class exposes. A missing control fails the test with its name.
#ifndef TESTS_SUPPORT_CONTROLS_H
#define TESTS_SUPPORT_CONTROLS_H

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <stdexcept>
#include <string>

class Controls
{
public:
    explicit Controls(const QWidget *window = nullptr) : m_window(window) {}

    void setWindow(const QWidget *window) { m_window = window; }

    template <typename T = QWidget>
    T *find(const char *name) const
    {
        T *control = m_window ? m_window->findChild<T *>(QString::fromLatin1(name)) : nullptr;
        // GoogleTest reports an exception thrown in a test body as that test's failure.
        if (!control)
            throw std::runtime_error(std::string("no control named ") + name + " of kind "
                                     + T::staticMetaObject.className());
        return control;
    }

    QLineEdit *edit(const char *name) const { return find<QLineEdit>(name); }
    QLabel *label(const char *name) const { return find<QLabel>(name); }
    QCheckBox *checkBox(const char *name) const { return find<QCheckBox>(name); }
    QPushButton *button(const char *name) const { return find<QPushButton>(name); }
    QGroupBox *groupBox(const char *name) const { return find<QGroupBox>(name); }
    QPlainTextEdit *memo(const char *name) const { return find<QPlainTextEdit>(name); }

private:
    const QWidget *m_window;
};

// Puts "1<NUL>2" into every edit box of the window and names the boxes that kept the U+0000
// (each box then holds "12", or what it made of it).
inline QStringList boxesKeepingNul(const QWidget *window)
{
    QStringList kept;
    for (QLineEdit *box : window->findChildren<QLineEdit *>()) {
        box->setText(QStringLiteral("1") + QChar::Null + QStringLiteral("2"));
        if (box->text() != u"12")
            kept.append(box->objectName());
    }
    return kept;
}

#endif
