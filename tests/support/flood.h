// SPDX-License-Identifier: MIT
// A stream of requests kept going to a listener from a thread of its own, for tests that
// close a program while work arrives.
#ifndef TESTS_SUPPORT_FLOOD_H
#define TESTS_SUPPORT_FLOOD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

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
