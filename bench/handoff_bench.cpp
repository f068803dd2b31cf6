// SPDX-License-Identifier: MIT
// 5. The hand-off from the library's receiver thread to the window: from the moment a
// command datagram is sent on loopback to the moment the real client window's lblComando
// shows it, against a raw datagram whose receiving thread posts an empty queued call to
// the UI thread. Both in one run, interleaved, under whatever platform Qt is given
// (bench/run.sh uses offscreen).
// Usage: vaduv_bench_handoff [--quick] [--samples DIR]
#include "common.h"

#include "fPrincipal.h"

#include "desktop/application.h"
#include "desktop/uithread.h"
#include "vaduv/protocol.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <semaphore>
#include <string>
#include <vector>

namespace {

using bench::Clock;

enum class Variant { Library, RawInvoke, RawPostToUi };

std::atomic<Variant> g_variant{Variant::Library};
std::atomic<Clock::rep> g_sentAt{0};
std::binary_semaphore g_done(0);
QString g_expected;            // the label text the pending command must produce
std::vector<double> g_samples[3];
long g_wrongText = 0;
// Where the time goes, on the receiving side: datagram sent -> handler entered (library)
// or recv returned (raw). Each written by its receiving thread only, read after it ended.
std::vector<double> g_atHandler, g_atRecv;
std::vector<double> g_applying; // UI thread: running the window's update of one command

double sinceSent()
{
    return double(Clock::now().time_since_epoch().count() - g_sentAt.load()) / 1000.0;
}

// Stands in front of the window's handler only to note when the library calls it.
extern "C" void VADUV_CALL timedCommand(const char *command, const char *recorderId, int16_t channel,
    const char *extension, const char *user, const char *comment, const char *dialedNumber,
    const char *callerId, int16_t callType)
{
    g_atHandler.push_back(sinceSent());
    CommandCallback(command, recorderId, channel, extension, user, comment, dialedNumber, callerId, callType);
}

void stamp(Variant v)
{
    const auto now = Clock::now().time_since_epoch().count();
    g_samples[int(v)].push_back(double(now - g_sentAt.load()) / 1000.0);
    g_done.release();
}

// Runs the library's queued call itself, so the time is taken the moment the window has
// applied it: the label's text has changed, nothing else has run in between.
class LabelProbe : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (g_variant.load() != Variant::Library || event->type() < QEvent::User
            || watched->metaObject() != &QObject::staticMetaObject)
            return false;
        const auto t0 = Clock::now();
        watched->event(event);
        g_applying.push_back(bench::microsSince(t0));
        if (frmExemplo->lblComando->text() != g_expected)
            ++g_wrongText;
        stamp(Variant::Library);
        return true;
    }
};

std::uint64_t randomSender()
{
    std::uint64_t id = 0;
    [[maybe_unused]] const ssize_t n = ::getrandom(&id, sizeof id, 0);
    return id;
}

} // namespace

int main(int argc, char **argv)
{
    int samples = 5000, warmup = 500;
    std::string sampleDir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            samples = 100;
            warmup = 10;
        } else if (a == "--samples" && i + 1 < argc) {
            sampleDir = argv[++i];
        }
    }
    int qtArgc = 1;
    char name[] = "democlient";
    char *qtArgv[] = {name, nullptr};
    desktop::Application app(qtArgc, qtArgv);
    desktop::Application::setTitle(QStringLiteral("Exemplo CTI DLL"));
    app.createForm(frmExemplo);
    LabelProbe probe;
    qApp->installEventFilter(&probe);

    // What the activation box does, without its message box.
    vaduv_SetCallback(timedCommand, nullptr);
    std::uint16_t listenPort = 0;
    for (int attempt = 0; attempt < 20 && listenPort == 0; ++attempt) {
        const std::uint16_t p = bench::freePort();
        if (vaduv_Enable(p) != -1)
            listenPort = p;
    }
    if (listenPort == 0)
        return 1;

    // The raw anchor's receiving thread.
    const int rawFd = bench::udpSocket();
    const std::uint16_t rawPort = bench::localPort(rawFd);
    std::thread rawReceiver([rawFd] {
        std::array<char, 2048> buf;
        for (;;) {
            const ssize_t n = ::recv(rawFd, buf.data(), buf.size(), 0);
            if (n == 1 && buf[0] == 'Q')
                break;
            if (g_variant.load() == Variant::RawInvoke)
                g_atRecv.push_back(sinceSent());
            if (g_variant.load() == Variant::RawInvoke)
                QMetaObject::invokeMethod(qApp, [] { stamp(Variant::RawInvoke); }, Qt::QueuedConnection);
            else
                desktop::postToUi([] { stamp(Variant::RawPostToUi); });
        }
    });

    const std::uint64_t sender = randomSender();
    std::uint32_t sequence = 1;
    long timeouts = 0;
    std::thread driver;
    QTimer::singleShot(200, [&] {
        driver = std::thread([&] {
            const int out = bench::udpSocket(0, true);
            std::array<std::uint8_t, vaduv::proto::kMaxDatagram> datagram;
            std::array<char, 2048> drain;
            const int total = warmup + samples;
            for (int i = 0; i < total * 3; ++i) {
                const auto v = Variant(i % 3);
                g_variant.store(v);
                std::size_t size = 1;
                if (v == Variant::Library) {
                    // Start and stop alternate, so the label changes every time.
                    const bool start = (i / 3) % 2 == 0;
                    vaduv::proto::Message m;
                    m.header = {start ? vaduv::proto::Type::Start : vaduv::proto::Type::Stop, sender, sequence++};
                    m.call = {1, 0, "001", "222", "velkandor", "Um comentario qualquer", "3344551122", "3344559988"};
                    size = vaduv::proto::encode(m, datagram);
                    // Read on the UI thread only after the semaphore hands it over.
                    QMetaObject::invokeMethod(qApp, [start] {
                        g_expected = start ? QStringLiteral("Gravando...") : QStringLiteral("Sem Gravar");
                    }, Qt::BlockingQueuedConnection);
                } else {
                    datagram[0] = 'r';
                }
                g_sentAt.store(Clock::now().time_since_epoch().count());
                bench::sendTo(out, v == Variant::Library ? listenPort : rawPort, datagram.data(), size);
                if (!g_done.try_acquire_for(std::chrono::seconds(2)))
                    ++timeouts;
                while (::recv(out, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
                } // the listener's acks
                if (i == warmup * 3 - 1) {
                    // Receiving threads are idle between samples: the sample just finished.
                    g_atHandler.clear();
                    g_atRecv.clear();
                    QMetaObject::invokeMethod(qApp, [] {
                        g_applying.clear();
                        for (auto &s : g_samples)
                            s.clear();
                    }, Qt::BlockingQueuedConnection);
                }
            }
            ::close(out);
            QMetaObject::invokeMethod(qApp, [] { frmExemplo->close(); }, Qt::QueuedConnection);
        });
    });
    const int rc = app.run();
    driver.join();
    vaduv_Disable();
    const char q = 'Q';
    bench::sendTo(rawFd, rawPort, &q, 1);
    rawReceiver.join();
    ::close(rawFd);

    const auto lib = bench::summarize(g_samples[0]);
    const auto invoke = bench::summarize(g_samples[1]);
    const auto post = bench::summarize(g_samples[2]);
    bench::printHeader(("5. Hand-off to the window: datagram sent -> lblComando changed (QPA " +
                        QGuiApplication::platformName().toStdString() + ", " + std::to_string(samples) +
                        " each)").c_str());
    bench::printRow({"raw thread + QMetaObject::invokeMethod (anchor)", "us", invoke});
    bench::printRow({"raw thread + desktop::postToUi", "us", post, "", post.median / invoke.median});
    bench::printRow({"vaduv listener -> CommandCallback -> window", "us", lib,
                     "wrong text " + std::to_string(g_wrongText) + ", lost " + std::to_string(timeouts),
                     lib.median / invoke.median, 1.2});
    const auto atRecv = bench::summarize(g_atRecv);
    const auto atHandler = bench::summarize(g_atHandler);
    const auto applying = bench::summarize(g_applying);
    std::printf("   where it goes (medians): sent -> raw recv returned %.1f us, -> CommandCallback entered %.1f us;\n"
                "   the window applying the command on the UI thread (8 fields and the label) %.1f us (p99 %.1f)\n",
                atRecv.median, atHandler.median, applying.median, applying.p99);
    bench::writeSamples(sampleDir, "handoff_raw_invoke", g_samples[1]);
    bench::writeSamples(sampleDir, "handoff_vaduv", g_samples[0]);
    return rc;
}
