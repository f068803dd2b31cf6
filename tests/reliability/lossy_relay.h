// SPDX-License-Identifier: MIT
#ifndef TESTS_RELIABILITY_LOSSY_RELAY_H
#define TESTS_RELIABILITY_LOSSY_RELAY_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// A UDP relay on 127.0.0.1 that stands between senders and one target port and mistreats
// every datagram, both ways: drops it, sends it twice, or holds it back so that later ones
// overtake it. Each sender address gets its own upstream socket, so the target's answers
// find their way back to the right sender.
class LossyRelay
{
public:
    struct Faults {
        double loss = 0;       // chance a datagram is dropped
        double duplicate = 0;  // chance a datagram that passes is sent twice
        double delay = 0;      // chance each copy is held back 1..maxDelayMs
        int maxDelayMs = 30;
    };
    struct Counts {
        long received = 0, dropped = 0, duplicated = 0, delayed = 0, forwarded = 0;
    };

    // The relay's port stands in front of the target's: bytes pass unchanged, as through a
    // port forward.
    LossyRelay(std::uint16_t targetPort, Faults faults, std::uint32_t seed);
    ~LossyRelay(); // sends what it still holds back, then stops
    LossyRelay(const LossyRelay &) = delete;
    LossyRelay &operator=(const LossyRelay &) = delete;

    std::uint16_t port() const { return m_port; }
    Counts counts() const;

private:
    void run(Faults faults, std::uint32_t seed, std::uint16_t targetPort);

    int m_front = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_received{0}, m_dropped{0}, m_duplicated{0}, m_delayed{0}, m_forwarded{0};
    std::thread m_thread;
};

#endif
