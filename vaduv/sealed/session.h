// SPDX-License-Identifier: MIT
// One session: the two transport keys a handshake gave one sending process and one listener
// instance, the indices each side named it by, and the counters each direction has used.
//
// The transport message (docs/protocol.md), every field big-endian:
//
//   "VD" (2) | version 4 (1) | type 4 (1) | receiver's index (4) | counter (8)
//   | ChaCha20-Poly1305 (Noise nonce = counter) of: stamp (8) | version 1 datagram | tag (16)
//
// with bytes 0-15 as associated data: 40 bytes added to the datagram it carries. Requests go
// under the initiator's sending key, answers under the responder's.
//
// A session is shared: every thread of a sending process that sends to its destination seals
// with it (the counter is taken atomically), and answers arriving on any of their sockets open
// with it (the replay window is locked). It lives in the secret arena (secret::makeUnique or
// allocate_shared with secret::Allocator); its keys are wiped when it goes.
#ifndef VADUV_SEALED_SESSION_H
#define VADUV_SEALED_SESSION_H

#include "counter_window.h"
#include "noise.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace vaduv::sealed {

inline constexpr std::uint8_t kSessionVersion = 4;
inline constexpr std::size_t kTransportHeader = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeader + 8 + noise::kTagSize; // 40
// Like every datagram (protocol.md): no transport message is larger, so the datagram it
// carries is at most 1192 bytes (a sender fills 1172 of them: VADUV_SEAL_OVERHEAD is 60).
inline constexpr std::size_t kMaxTransport = 1232;
// A session never takes a counter at or past this (far below Noise's 2^64 - 1); its initiator
// rekeys long before, by age.
inline constexpr std::uint64_t kRejectAfterMessages = std::uint64_t(1) << 60;

class Session {
public:
    enum class Side { Initiator, Responder };

    Session(Side side, std::uint32_t localIndex, std::uint32_t remoteIndex,
            const noise::SymmetricState::Split &keys, std::int64_t createdUs);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Side side() const { return m_side; }
    std::uint32_t localIndex() const { return m_localIndex; }   // the index datagrams to us carry
    std::uint32_t remoteIndex() const { return m_remoteIndex; } // the index ours carry
    std::int64_t createdUs() const { return m_createdUs; }

    // Seals stamp and plain into out (at least plain.size() + kTransportOverhead bytes) under
    // this side's sending key with the next counter, returning the size written; 0 when the
    // counters are spent, or out or kMaxTransport cannot hold it (then no counter is used).
    // plain may lie in out (it is copied first). Any thread.
    std::size_t seal(std::int64_t stamp, std::span<const std::uint8_t> plain,
                     std::span<std::uint8_t> out) const;

    struct Opened {
        std::int64_t stamp = 0;
        std::span<const std::uint8_t> plain; // in the caller's buffer
    };
    // Opens a transport datagram meant for this session (its index is localIndex()) into
    // buffer (datagram.size() - 32 bytes; the two must not overlap), at nowUs (bootTimeUs);
    // nullopt when it is not a transport message for this index, does not authenticate, or
    // its counter was taken or is too old. A counter is taken only once its datagram
    // authenticated. Any thread.
    std::optional<Opened> open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer,
                               std::int64_t nowUs) const;

    // When the last datagram opened (bootTimeUs; 0: none yet): the initiator's proof that the
    // instance was alive then (the response counts: noteOpened), the responder's idle clock.
    std::int64_t lastOpenedUs() const { return m_lastOpenedUs.load(std::memory_order_relaxed); }
    void noteOpened(std::int64_t nowUs) const { m_lastOpenedUs.store(nowUs, std::memory_order_relaxed); }
    // The responder's session is confirmed by the first transport datagram that opens.
    bool confirmed() const { return lastOpenedUs() != 0; }

    // The index a transport datagram names; nullopt if it is not one.
    static std::optional<std::uint32_t> receiverIndex(std::span<const std::uint8_t> datagram);

private:
    const Side m_side;
    const std::uint32_t m_localIndex, m_remoteIndex;
    const std::int64_t m_createdUs;
    const noise::CipherState m_send, m_receive;
    mutable std::atomic<std::uint64_t> m_nextCounter{0};
    mutable std::mutex m_windowMutex;
    mutable CounterWindow m_window{kRejectAfterMessages};
    mutable std::atomic<std::int64_t> m_lastOpenedUs{0};
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_SESSION_H
