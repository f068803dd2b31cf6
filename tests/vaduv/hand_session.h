// SPDX-License-Identifier: MIT
// Sealed peers driven by the test, over sockets of their own, built on the library's handshake
// and session units:
//   HandSession   a sender: it runs a handshake with a listener and seals what the test
//                 chooses into the session (any sender id, sequence or stamp, a copy again),
//                 keeping every datagram's bytes;
//   HandListener  a listener: it answers initiations, opens what arrives in its sessions and
//                 answers only what the test tells it to (a forged answer as well as the right
//                 one), keeping every datagram's bytes and counter.
// They send what an attacker holding the keys, or a second implementation, would send, where
// the library would send only what it should.
#ifndef TESTS_VADUV_HAND_SESSION_H
#define TESTS_VADUV_HAND_SESSION_H

#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/cookie.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/seen_set.h"
#include "vaduv/sealed/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vaduv::test {

using Bytes = std::vector<std::uint8_t>;

// The address a socket of the tests reported, as the library holds one.
inline platform::Address addressOf(const sockaddr_in6 &a)
{
    platform::Address out;
    std::memcpy(out.ip.data(), &a.sin6_addr, out.ip.size());
    out.port = ntohs(a.sin6_port);
    return out;
}

// The counter a transport message carries (bytes 8-15), or nullopt for anything else.
inline std::optional<std::uint64_t> counterOf(const Bytes &datagram)
{
    if (datagram.size() < sealed::kTransportOverhead
        || sealed::handshake::typeOf(datagram) != sealed::handshake::Type::transport)
        return std::nullopt;
    std::uint64_t c = 0;
    for (std::size_t i = 8; i < 16; ++i)
        c = c << 8 | datagram[i];
    return c;
}

// A version 1 datagram.
inline Bytes encoded(const proto::Message &m)
{
    Bytes out(proto::kMaxDatagram);
    out.resize(proto::encode(m, out));
    return out;
}

class HandSession {
public:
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
        sealed::Binding destination = sealed::bindingOf(*platform::parseNumeric(m_ip, m_port));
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
        m_response = response;
        return true;
    }

    // A handshake over the socket; true once a session is set up within wait. The initiation
    // and response it took stay in initiationSent() and responseTaken().
    bool connect(std::chrono::milliseconds wait = std::chrono::seconds(2))
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            m_initiation = initiation();
            m_socket.sendTo(m_initiation, m_port, m_ip);
            if (const auto r = m_socket.receive(std::chrono::milliseconds(300)); r && take(*r))
                return true;
        }
        return false;
    }

    // The listener's clock now, as the response told it.
    std::int64_t listenerClock() const { return m_clockUs + (platform::bootTimeUs() - m_receivedUs); }
    std::uint64_t instance() const { return m_instance; }
    std::uint64_t sender() const { return m_sender; }
    const sealed::Session *session() const { return m_session.get(); }
    const Bytes &initiationSent() const { return m_initiation; }
    const Bytes &responseTaken() const { return m_response; }

    // m sealed in the session with our sender id unless m names one, stamped with the
    // listener's clock now plus offsetUs; empty without a session or when it does not fit.
    Bytes seal(proto::Message m, std::int64_t offsetUs = 0) const
    {
        if (m.header.sender == 0)
            m.header.sender = m_sender;
        return sealStamped(encoded(m), listenerClock() + offsetUs);
    }
    // Any bytes sealed in the session with that stamp.
    Bytes sealStamped(const Bytes &plain, std::int64_t stamp) const
    {
        Bytes out(sealed::kMaxTransport);
        out.resize(m_session ? m_session->seal(stamp, plain, out) : 0);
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
    Bytes m_initiation, m_response;
};

class HandListener {
public:
    struct Keys {
        noise::Pattern pattern = noise::Pattern::NNpsk0;
        const identity::KeyPair *identity = nullptr;  // IK, IKpsk2: this listener's
        const seal::Key *psk = nullptr;               // IKpsk2, NNpsk0
        std::vector<noise::PublicKey> initiators;     // IK, IKpsk2: the peers it admits
    };

    // A listener on a socket of its own, reached at ip (NNpsk0 binds initiations to it).
    explicit HandListener(const Keys &keys, const char *ip = "::1") : m_ip(ip)
    {
        platform::randomBytes(m_fingerprintKey.b);
        platform::randomBytes(std::span(reinterpret_cast<std::uint8_t *>(&m_instance), sizeof m_instance));
        m_instance |= 1;
        setKeys(keys);
    }

    // Takes other keys: initiations under the earlier ones are no longer answered (the
    // sessions made stay, as a listener that kept them would).
    void setKeys(const Keys &keys)
    {
        m_keys = keys;
        const auto material = sealed::handshake::mac1Material(
            keys.pattern, keys.identity ? &keys.identity->publicKey : nullptr, keys.psk);
        m_checker.emplace(cookie::Material(material->data(), material->size()));
        m_accepted = {sealed::handshake::Accepted{keys.psk, &*m_checker}};
    }

    std::uint16_t port() const { return m_socket.port(); }
    std::uint64_t instance() const { return m_instance; }
    std::int64_t clockUs() const { return platform::bootTimeUs() - m_originUs; }

    struct Got {
        Bytes bytes;
        sockaddr_in6 from{};
        std::optional<sealed::handshake::Type> type;
        // An initiation answered: the session it made; a transport message: the one it opened in.
        std::shared_ptr<sealed::Session> session;
        std::uint64_t initiator = 0;         // an initiation answered: the sender id it carried
        Bytes response;                      // and the response sent
        std::optional<proto::Header> header; // a transport message that opened: what it carried
        std::int64_t stamp = 0;
    };

    // The next datagram within wait. An initiation that authenticates is answered with a
    // response at once; a transport message is opened in the session its index names.
    std::optional<Got> receive(std::chrono::milliseconds wait)
    {
        Got g;
        auto bytes = m_socket.receive(wait, &g.from);
        if (!bytes)
            return std::nullopt;
        g.bytes = std::move(*bytes);
        g.type = sealed::handshake::typeOf(g.bytes);
        if (g.type == sealed::handshake::Type::initiation)
            respond(g);
        else if (g.type == sealed::handshake::Type::transport)
            open(g);
        return g;
    }

    // An answer of `type` to the request h, sealed in session and stamped with our clock.
    Bytes answer(const sealed::Session &session, proto::Header h, proto::Type type) const
    {
        proto::Message m;
        m.header = {type, h.sender, h.sequence};
        Bytes out(sealed::kMaxTransport);
        out.resize(session.seal(clockUs(), encoded(m), out));
        return out;
    }

    void send(const Bytes &datagram, const sockaddr_in6 &to) { m_socket.sendTo(datagram, to); }

    std::size_t sessions() const { return m_sessions.size(); }

private:
    // Admits the listed initiators, computing DH(s, rs) itself.
    class Listed final : public noise::PeerLookup {
    public:
        explicit Listed(const std::vector<noise::PublicKey> &keys) : m_keys(keys) {}
        bool admit(const noise::PublicKey &initiatorStatic, noise::PeerAnswer &) override
        {
            return std::find(m_keys.begin(), m_keys.end(), initiatorStatic) != m_keys.end();
        }

    private:
        const std::vector<noise::PublicKey> &m_keys;
    };

    void respond(Got &g)
    {
        const sealed::Binding local = sealed::bindingOf(*platform::parseNumeric(m_ip, port()));
        Listed listed(m_keys.initiators);
        const bool ik = m_keys.pattern != noise::Pattern::NNpsk0;
        const std::int64_t now = platform::bootTimeUs();
        sealed::handshake::ResponderContext c{
            .pattern = m_keys.pattern,
            .identity = m_keys.identity,
            .accepted = m_accepted,
            .local = &local,
            .peers = ik ? &listed : nullptr,
            .underLoad = false,
            .seen = &m_seen,
            .fingerprintKey = &m_fingerprintKey,
            .instance = m_instance,
            .clockUs = now - m_originUs,
            .nowUs = now,
            .newIndex = [this] { return ++m_nextIndex; },
        };
        Bytes out(sealed::handshake::kResponseSize);
        const auto r = sealed::handshake::respond(g.bytes, addressOf(g.from), c, out);
        if (!r.session)
            return;
        out.resize(r.size);
        m_sessions[r.session->localIndex()] = r.session;
        g.session = r.session;
        g.initiator = r.sender;
        g.response = out;
        m_socket.sendTo(out, g.from);
    }

    void open(Got &g)
    {
        const auto index = sealed::Session::receiverIndex(g.bytes);
        const auto it = index ? m_sessions.find(*index) : m_sessions.end();
        if (it == m_sessions.end())
            return;
        Bytes buffer(g.bytes.size());
        const auto o = it->second->open(g.bytes, buffer, platform::bootTimeUs());
        if (!o)
            return;
        g.session = it->second;
        g.stamp = o->stamp;
        if (const auto m = proto::decode(o->plain))
            g.header = m->header;
    }

    const char *const m_ip;
    Keys m_keys;
    std::optional<cookie::Checker> m_checker;
    std::vector<sealed::handshake::Accepted> m_accepted;
    RawSocket m_socket;
    SeenSet m_seen{1024, 10'000'000};
    secret::Bytes<32> m_fingerprintKey;
    std::uint64_t m_instance = 0;
    const std::int64_t m_originUs = platform::bootTimeUs();
    std::uint32_t m_nextIndex = 0x50000000;
    std::map<std::uint32_t, std::shared_ptr<sealed::Session>> m_sessions;
};

} // namespace vaduv::test

#endif
