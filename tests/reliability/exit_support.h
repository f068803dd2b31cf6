// Shared by the exit tests: answers message boxes, finds a free port, and keeps a stream
// of datagrams going to a listener from a thread of its own.
#ifndef TESTS_RELIABILITY_EXIT_SUPPORT_H
#define TESTS_RELIABILITY_EXIT_SUPPORT_H

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// Presses OK on every modal box that opens while it lives, as a user would.
class ModalAnswerer
{
public:
    ModalAnswerer()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                if (auto *message = qobject_cast<QMessageBox *>(box))
                    texts << message->text();
                box->accept();
            }
        });
        m_timer.start();
    }
    QStringList texts;

private:
    QTimer m_timer;
};

std::uint16_t freeUdpPort();

// Calls send() in a loop on its own thread until destroyed; counts the calls.
class Flood
{
public:
    explicit Flood(std::function<void()> send)
        : m_thread([this, send = std::move(send)] {
              while (!m_stop.load()) {
                  send();
                  sent.fetch_add(1);
              }
          })
    {
    }
    ~Flood()
    {
        m_stop.store(true);
        m_thread.join();
    }
    std::atomic<long> sent{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

#endif
