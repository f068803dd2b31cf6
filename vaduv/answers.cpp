// SPDX-License-Identifier: MIT
#include "answers.h"

#include "debug.h"

#include <cstring>
#include <utility>

namespace vaduv {

// Copies answers into fixed slots and sends them in batches. add flushes first when the slots are
// full; an answer too large for a slot goes out alone after a flush, which keeps the order. A
// queued reply points at its request and its slot, so both must stay unchanged until flush.
void AnswerQueue::add(std::span<const std::uint8_t> answer, const platform::Received &request)
{
    if (answer.size() > m_bytes[0].size()) { // never made; sent alone, in its turn
        flush();
        if (m_sock && m_sock.replyTo(request, answer) != platform::IoStatus::Ok && debugEnabled())
            debugLine("listener could not answer %s", platform::toText(request.from).c_str());
        return;
    }
    if (m_pending == m_replies.size())
        flush();
    auto &bytes = m_bytes[m_pending];
    std::memcpy(bytes.data(), answer.data(), answer.size());
    m_replies[m_pending++] = {&request, std::span<const std::uint8_t>(bytes.data(), answer.size())};
}

void AnswerQueue::flush()
{
    // The count is reset before the socket is checked, so answers for a closed socket are dropped,
    // not kept for later.
    const std::size_t n = std::exchange(m_pending, 0);
    if (n == 0 || !m_sock)
        return;
    std::array<platform::IoStatus, platform::kBatch> status;
    m_sock.replyMany(std::span(m_replies).first(n), std::span(status).first(n));
    if (debugEnabled())
        for (std::size_t i = 0; i < n; ++i)
            if (status[i] != platform::IoStatus::Ok)
                debugLine("listener could not answer %s",
                          platform::toText(m_replies[i].request->from).c_str());
}

} // namespace vaduv
