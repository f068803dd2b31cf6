// SPDX-License-Identifier: MIT
// One bound listener socket and the thread that receives on it: answers pings, acknowledges
// requests and hands each new request to its handler once. Which receiver runs, and when it
// moves, is the listener's business (listener.h).
#ifndef VADUV_RECEIVER_H
#define VADUV_RECEIVER_H

#include "answers.h"
#include "delivery.h"
#include "duplicates.h"
#include "platform.h"
#include "protocol.h"
#include "sealed/keys.h"
#include "sealed/session_admission.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace vaduv {

class Receiver {
public:
    // Binds port (0: any free one) and starts receiving; nullptr with error set to the
    // library's code when it cannot. seen and oneHandler outlive every receiver.
    static std::unique_ptr<Receiver> bind(std::uint16_t port, DuplicateTable &seen,
                                          std::mutex &oneHandler, int &error);
    // Receives on sock, bound to port, once bind() started it; waker wakes it.
    Receiver(platform::UdpSocket sock, platform::Waker waker, std::uint16_t port,
             DuplicateTable &seen, std::mutex &oneHandler);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // The receiver whose thread calls this (from a handler), or nullptr.
    static Receiver *ofThisThread();
    // In a forked child, on the forking thread: the receiver loop it may return to ends.
    static void inForkedChild();

    // Ends the receiver's wait at once; the socket itself is never touched from another thread.
    void requestStop();
    // Waits for the thread to end; called from that thread (exit() from a handler), lets it end
    // with the process instead.
    void join();
    // From this receiver's own thread (a handler): frees the port at once.
    void closeSocketNow() { m_sock.close(); }

    bool stopping() const { return m_stop.load(); }
    // The thread has ended: joining it costs nothing.
    bool finished() const { return m_finished.load(); }
    std::uint16_t port() const { return m_port; }

private:
    void run();
    // Neither stopped nor in a forked child.
    bool running() const;
    void receiveBatch();
    void handle(std::span<const std::uint8_t> datagram, const platform::Received &got);
    void receivePlain(std::span<const std::uint8_t> datagram, const platform::Received &got);
    void receiveSealed(sealed::SessionAdmission &admission, std::span<const std::uint8_t> datagram,
                       const platform::Received &got);
    // The admission for the key configuration in force, made anew when it changed (the
    // sessions of the last one end with it); null when unkeyed.
    sealed::SessionAdmission *admissionFor(const keys::State &keyState);
    void acknowledge(const proto::Header &h, const platform::Received &request);
    void deliver(const proto::Message &m, Handlers handlers);

    platform::UdpSocket m_sock; // used by the receiver thread only
    platform::Waker m_waker;
    std::uint16_t m_port;
    DuplicateTable &m_seen;
    std::mutex &m_oneHandler;
    // This bind's listener instance and its sessions, for the key configuration m_keysGeneration.
    std::unique_ptr<sealed::SessionAdmission> m_admission;
    std::uint64_t m_keysGeneration = 0;
    const unsigned m_forks;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;

    // The datagrams of one batch (a byte more than the protocol allows, to tell one too
    // large), and their envelopes.
    std::array<std::array<std::uint8_t, proto::kMaxDatagram + 1>, platform::kBatch> m_bufs{};
    std::array<platform::Received, platform::kBatch> m_got{};
    AnswerQueue m_answers{m_sock};
    Delivery m_delivery;
    // How many datagrams to ask the next receive for. Asking for more than are queued costs
    // the system a failed attempt in every call: one while they come one at a time, doubling
    // while every call fills what it asked for, back to what came once a call falls short.
    std::size_t m_width = 1;
};

} // namespace vaduv

#endif // VADUV_RECEIVER_H
