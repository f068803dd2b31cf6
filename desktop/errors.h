// SPDX-License-Identifier: MIT
#ifndef DESKTOP_ERRORS_H
#define DESKTOP_ERRORS_H

#include <QString>
#include <stdexcept>

namespace desktop {

// An error raised inside an event handler. It ends the handler and shows in the error box.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// A text that holds no integer.
class ConvertError : public Error
{
public:
    using Error::Error;
};

// A worker thread that could not be created or resumed.
class ThreadError : public Error
{
public:
    using Error::Error;
};

} // namespace desktop

#endif
