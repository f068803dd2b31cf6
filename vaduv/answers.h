// SPDX-License-Identifier: MIT
// The answers a receiver has made and not sent yet: a batch of datagrams is answered in as few
// system calls as the system allows.
#ifndef VADUV_ANSWERS_H
#define VADUV_ANSWERS_H

#include "platform.h"
#include "protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vaduv {

class AnswerQueue {
public:
    // Answers go out from sock, which may be closed meanwhile (then nothing is sent).
    explicit AnswerQueue(platform::UdpSocket &sock) : m_sock(sock) {}
    AnswerQueue(const AnswerQueue &) = delete;
    AnswerQueue &operator=(const AnswerQueue &) = delete;

    // Queues a copy of answer to request, whose envelope must stay put until flush(). One
    // larger than any the protocol makes goes out alone, after those queued before it.
    void add(std::span<const std::uint8_t> answer, const platform::Received &request);
    // Sends every queued answer, in order; a lost one is a lost datagram (the sender retries).
    void flush();

private:
    platform::UdpSocket &m_sock;
    std::array<std::array<std::uint8_t, proto::kMaxDatagram>, platform::kBatch> m_bytes{};
    std::array<platform::Reply, platform::kBatch> m_replies{};
    std::size_t m_pending = 0;
};

} // namespace vaduv

#endif // VADUV_ANSWERS_H
