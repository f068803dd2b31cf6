// SPDX-License-Identifier: MIT
// Readable failure messages for Qt values in GoogleTest assertions.
#ifndef TESTS_SUPPORT_QT_PRINT_H
#define TESTS_SUPPORT_QT_PRINT_H

#include <QString>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

#endif
