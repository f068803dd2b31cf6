// SPDX-License-Identifier: MIT
#include "peer_process.h"

#include <QTest>

namespace peer {

namespace {
// Runs the program at the build-time path VADUV_CLI, either once to its end or as a background
// listener whose output a test reads line by line. Waits for output and for the end of a run go
// through waitUntil(), which keeps the calling thread's Qt events running meanwhile.
const QString kCli = QStringLiteral(VADUV_CLI);
}

bool waitUntil(const std::function<bool()> &condition, int ms)
{
    return QTest::qWaitFor(condition, ms);
}

int run(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(kCli, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    // A crash gives -1, like a failed start or a timeout.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

Listener::Listener(uint16_t port)
{
    m_process.setProgram(kCli);
    m_process.setArguments({QStringLiteral("listen"), QString::number(port)});
    m_process.setProcessChannelMode(QProcess::MergedChannels); // "listening on ..." is on stderr
    m_process.start();
}

Listener::~Listener()
{
    stop();
}

bool Listener::started()
{
    return m_process.waitForStarted(10000) && !next("listening").isEmpty();
}

void Listener::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray Listener::next(const QByteArray &word)
{
    QByteArray found;
    waitUntil([&] {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            // Lines that don't match are consumed and lost, so words must be asked for in the
            // order they are printed. Lines after the match stay buffered for the next call.
            if (line.startsWith(word + ' ')) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

} // namespace peer
