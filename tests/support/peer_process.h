// SPDX-License-Identifier: MIT
// The command-line peer `vaduv` as a child process, for tests that drive a real window
// against it. Every wait keeps the UI thread handling events, since the window under test
// runs on it.
#ifndef TESTS_SUPPORT_PEER_PROCESS_H
#define TESTS_SUPPORT_PEER_PROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace peer {

// Waits, handling events, until condition holds or ms pass.
bool waitUntil(const std::function<bool()> &condition, int ms = 20000);

// Runs `vaduv ARGS...` to the end; its exit code, or -1 when it did not finish.
int run(const QStringList &arguments);

// `vaduv listen PORT`, printing one line per request or status report it receives.
class Listener
{
public:
    explicit Listener(uint16_t port);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Once the peer says it listens, requests reach it.
    bool started();
    void stop();

    // The next line that starts with the word, or empty when none came in time.
    QByteArray next(const QByteArray &word);

private:
    QProcess m_process;
};

} // namespace peer

#endif
