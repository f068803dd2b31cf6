// SPDX-License-Identifier: MIT
// A sealed peer driven by the test: it runs a handshake with a listener over a socket of its
// own and seals what the test chooses into the session (any sender id, sequence or stamp, a
// copy again), keeping every datagram's bytes. It is what an attacker holding the keys, or a
// second implementation, sends, where the library's sender would send only what it should.
#ifndef TESTS_VADUV_HAND_SESSION_H
#define TESTS_VADUV_HAND_SESSION_H

#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vaduv::test {

class HandSession {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Keys {
        noise::Pattern pattern = noise::Pattern::NNpsk0;
        const identity::KeyPair *identity = nullptr; // IK, IKpsk2
        noise::PublicKey responder{};                // IK, IKpsk2: the listener's public key
        const seal::Key *psk = nullptr;              // IKpsk2, NNpsk0
        // IK, IKpsk2: DH(identity, responder) computed before; with it the identity's private
        // key is never used in message 1 (a holder of the responder's key can forge that one).
        const noise::Key *ss = nullptr;
    };

    // A peer with sender id `sender` for the listener on ip:port (NNpsk0 binds the initiation
    // to that address and port as given here).
    HandSession(const Keys &keys, std::uint16_t port, std::uint64_t sender, const char *ip = "::1")
        : m_keys(keys), m_port(port), m_ip(ip), m_sender(sender),
          m_maker(cookie::Material(material().data(), material().size()))
    {
    }

    // The initiation of a new attempt (not sent): its bytes.
    Bytes initiation()
    {
        sealed::Binding destination = sealed::bindingOf(addressOf(m_ip, m_port));
        sealed::handshake::InitiatorConfig c;
        c.pattern = m_keys.pattern;
        c.identity = m_keys.identity;
        c.responder = m_keys.identity ? &m_keys.responder : nullptr;
        c.psk = m_keys.psk;
        c.ss = m_keys.ss;
        c.destination = &destination;
        c.maker = &m_maker;
        c.sender = m_sender;
        c.localIndex = ++m_nextIndex;
        m_attempt = secret::makeUnique<sealed::handshake::Initiator>(c);
        if (m_ephemeral)
            m_attempt->fixEphemeral(*m_ephemeral);
        Bytes out(sealed::handshake::kMaxInitiationSize);
        out.resize(m_attempt->writeInitiation(out, platform::bootTimeUs()));
        return out;
    }

    // Every later initiation carries this ephemeral key (the listener answers it once in its
    // seen window): for a test that must know what only the sender's memory holds.
    void fixEphemeral(const noise::Key &privateKey) { m_ephemeral = privateKey; }

    // Takes a response to the last initiation: the session is then set up.
    bool take(const Bytes &response)
    {
        if (!m_attempt)
            return false;
        const sealed::handshake::Established e = m_attempt->readResponse(response, platform::bootTimeUs());
        if (!e.session)
            return false;
        m_session = e.session;
        m_instance = e.instance;
        m_clockUs = e.clockUs;
        m_receivedUs = platform::bootTimeUs();
        return true;
    }

    // A handshake over the socket; true once a session is set up within wait.
    bool connect(std::chrono::milliseconds wait = std::chrono::seconds(2))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            m_socket.sendTo(initiation(), m_port, m_ip);
            if (const auto r = m_socket.receive(std::chrono::milliseconds(300)); r && take(*r))
                return true;
        }
        return false;
    }

    // The listener's clock now, as the response told it.
    std::int64_t listenerClock() const { return m_clockUs + (platform::bootTimeUs() - m_receivedUs); }
    std::uint64_t instance() const { return m_instance; }
    const sealed::Session *session() const { return m_session.get(); }

    // m sealed in the session with our sender id unless m names one, stamped with the
    // listener's clock now plus offsetUs.
    Bytes seal(proto::Message m, std::int64_t offsetUs = 0) const
    {
        if (m.header.sender == 0)
            m.header.sender = m_sender;
        Bytes plain(proto::kMaxDatagram);
        plain.resize(proto::encode(m, plain));
        Bytes out(sealed::kMaxTransport);
        out.resize(m_session ? m_session->seal(listenerClock() + offsetUs, plain, out) : 0);
        return out;
    }

    void send(const Bytes &datagram) { m_socket.sendTo(datagram, m_port, m_ip); }

    // The next answer that opens in the session within wait: its header.
    std::optional<proto::Header> answer(std::chrono::milliseconds wait = std::chrono::milliseconds(500))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            const auto got = m_socket.receive(std::chrono::ceil<std::chrono::milliseconds>(until - now));
            if (!got || !m_session)
                continue;
            Bytes buffer(got->size());
            const auto o = m_session->open(*got, buffer, platform::bootTimeUs());
            if (!o)
                continue;
            if (const auto a = proto::decode(o->plain))
                return a->header;
        }
        return std::nullopt;
    }

    RawSocket &socket() { return m_socket; }

private:
    static platform::Address addressOf(const char *ip, std::uint16_t port)
    {
        return *platform::parseNumeric(ip, port);
    }
    sealed::handshake::Material material() const
    {
        return *sealed::handshake::mac1Material(m_keys.pattern, m_keys.identity ? &m_keys.responder : nullptr,
                                        m_keys.psk);
    }

    const Keys m_keys;
    const std::uint16_t m_port;
    const char *const m_ip;
    const std::uint64_t m_sender;
    cookie::Maker m_maker;
    RawSocket m_socket;
    std::uint32_t m_nextIndex = 0x70000000;
    secret::Unique<sealed::handshake::Initiator> m_attempt;
    std::optional<noise::Key> m_ephemeral;
    std::shared_ptr<sealed::Session> m_session;
    std::uint64_t m_instance = 0;
    std::int64_t m_clockUs = 0;
    std::int64_t m_receivedUs = 0;
};

} // namespace vaduv::test

#endif
