// SPDX-License-Identifier: MIT
// libFuzzer target for what a datagram meets first: no input may crash the readers or make them
// read past its end. Plain: whatever decodes must encode back to the very same bytes. Sealed
// (version 4): the input is read as a listener reads an initiation (NNpsk0 and IK), as a
// transport message of a session (either side), and as a sender reads a response or a cookie
// reply; forging needs the keys, so anything that gets past authentication is itself a find.
// And the input is sealed in a session: it must open on the other side to the very same bytes
// and stamp, once, and in no other session; more than a transport message can carry is refused.
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/secret_memory.h"
#include "vaduv/sealed/seen_set.h"
#include "vaduv/sealed/session.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

namespace handshake = vaduv::sealed::handshake;
namespace noise = vaduv::noise;
namespace platform = vaduv::platform;
using vaduv::sealed::Session;

constexpr std::int64_t kNow = 1'000'000'000;

platform::Address listenerAddress()
{
    platform::Address a;
    a.ip[15] = 1; // ::1
    a.port = 9000;
    return a;
}

// A listener of one mode and a sender that completed a handshake with it, built once: the
// listener's context for reading initiations, a session on each side, a second sender's
// session with the same listener, and an attempt of the sender's still waiting for its response.
struct World {
    explicit World(noise::Pattern p) : pattern(p)
    {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(0x11);
        listener = *vaduv::identity::fromPrivate(bytes);
        bytes.fill(0x22);
        sender = *vaduv::identity::fromPrivate(bytes);
        bytes.fill(0x5A);
        psk = vaduv::seal::makeKey(bytes);
        const bool ik = p != noise::Pattern::NNpsk0;
        const auto material =
            *handshake::mac1Material(p, ik ? &listener.publicKey : nullptr, ik ? nullptr : &psk);
        checker.emplace(vaduv::cookie::Material(material.data(), material.size()));
        maker.emplace(vaduv::cookie::Material(material.data(), material.size()));
        accepted = {handshake::Accepted{ik ? nullptr : &psk, &*checker}};
        fingerprintKey.b.fill(0x33);
        initiatorSession = connect(1, responderSession);
        connect(2, otherSession);
        waiting = attempt(3);
        std::array<std::uint8_t, handshake::kMaxInitiationSize> out{};
        waiting->writeInitiation(out, kNow);
    }

    // Admits the one sender.
    class Peers final : public noise::PeerLookup {
    public:
        explicit Peers(const noise::PublicKey &key) : m_key(key) {}
        bool admit(const noise::PublicKey &s, noise::PeerAnswer &) override { return s == m_key; }

    private:
        const noise::PublicKey &m_key;
    };

    handshake::ResponderContext context()
    {
        const bool ik = pattern != noise::Pattern::NNpsk0;
        return {.pattern = pattern,
                .identity = ik ? &listener : nullptr,
                .accepted = accepted,
                .local = &local,
                .peers = ik ? &peers : nullptr,
                .underLoad = false,
                .seen = &seen,
                .fingerprintKey = &fingerprintKey,
                .instance = 0x1A57A7CE,
                .clockUs = 5'000'000,
                .nowUs = kNow,
                .newIndex = [this] { return ++nextIndex; }};
    }

    vaduv::secret::Unique<handshake::Initiator> attempt(std::uint32_t index)
    {
        const bool ik = pattern != noise::Pattern::NNpsk0;
        handshake::InitiatorConfig c;
        c.pattern = pattern;
        c.identity = ik ? &sender : nullptr;
        c.responder = ik ? &listener.publicKey : nullptr;
        c.psk = ik ? nullptr : &psk;
        c.destination = &local;
        c.maker = &*maker;
        c.sender = 0x5E4D;
        c.localIndex = index;
        return vaduv::secret::makeUnique<handshake::Initiator>(c);
    }

    std::shared_ptr<Session> connect(std::uint32_t index, std::shared_ptr<Session> &responder)
    {
        auto a = attempt(index);
        std::array<std::uint8_t, handshake::kMaxInitiationSize> first{};
        const std::size_t n = a->writeInitiation(first, kNow);
        std::array<std::uint8_t, handshake::kResponseSize> answer{};
        auto c = context();
        const auto r = handshake::respond(std::span(first.data(), n), listenerAddress(), c, answer);
        if (!r.session)
            std::abort();
        responder = r.session;
        const auto e = a->readResponse(std::span(answer.data(), r.size), kNow);
        if (!e.session)
            std::abort();
        return e.session;
    }

    noise::Pattern pattern;
    vaduv::identity::KeyPair listener, sender;
    vaduv::seal::Key psk;
    vaduv::sealed::Binding local = vaduv::sealed::bindingOf(listenerAddress());
    std::optional<vaduv::cookie::Checker> checker;
    std::optional<vaduv::cookie::Maker> maker;
    std::vector<handshake::Accepted> accepted;
    Peers peers{sender.publicKey};
    vaduv::SeenSet seen{64, 10'000'000};
    vaduv::secret::Bytes<32> fingerprintKey;
    std::uint32_t nextIndex = 0x9000;
    // The sender's session and the listener's; the listener's side of another sender's.
    std::shared_ptr<Session> initiatorSession, responderSession, otherSession;
    vaduv::secret::Unique<handshake::Initiator> waiting;
};

World &world(noise::Pattern p)
{
    static World nn(noise::Pattern::NNpsk0), ik(noise::Pattern::IK);
    return p == noise::Pattern::NNpsk0 ? nn : ik;
}

// What a peer does with a datagram it did not expect: reading it must stay within its bytes
// and authenticate nothing.
void readAsEveryone(World &w, std::span<const std::uint8_t> input)
{
    (void)handshake::typeOf(input);
    (void)handshake::answeredIndex(input);
    (void)Session::receiverIndex(input);
    std::array<std::uint8_t, handshake::kResponseSize> answer{};
    auto c = w.context();
    if (handshake::respond(input, listenerAddress(), c, answer).session)
        std::abort(); // an initiation forged without the keys, or one replayed
    if (w.waiting->readResponse(input, kNow).session)
        std::abort(); // a response to an initiation nobody answered
    if (w.waiting->takeCookieReply(input, kNow).empty())
        std::abort(); // a cookie reply nobody sent
    std::array<std::uint8_t, vaduv::proto::kMaxDatagram> opened;
    if (input.size() >= vaduv::sealed::kTransportOverhead) {
        const auto buffer = std::span(opened).first(input.size() - 32);
        for (const Session *s : {w.initiatorSession.get(), w.responderSession.get()})
            if (s->open(input, buffer, kNow))
                std::abort(); // a transport message forged without the session's keys
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vaduv::proto;
    const std::span<const std::uint8_t> input(data, size);
    const auto m = decode(input);
    if (m) {
        std::array<std::uint8_t, kMaxDatagram> out;
        const std::size_t n = encode(*m, out);
        if (n != size || std::memcmp(out.data(), data, size) != 0)
            std::abort();
    }
    if (!noise::available())
        return 0;

    World &w = world(size % 2 ? noise::Pattern::IK : noise::Pattern::NNpsk0);
    readAsEveryone(w, input);

    // Sealed by the sender: it opens on the listener's side to the same bytes and stamp, once,
    // and not in another session.
    std::array<std::uint8_t, vaduv::sealed::kMaxTransport + 1> sealed{};
    const std::int64_t stamp = std::int64_t(size) * 7919 - 1'000'000;
    const std::size_t n = w.initiatorSession->seal(stamp, input, sealed);
    if (size + vaduv::sealed::kTransportOverhead > vaduv::sealed::kMaxTransport) {
        if (n != 0)
            std::abort(); // never more than one datagram
        return 0;
    }
    if (n != size + vaduv::sealed::kTransportOverhead)
        std::abort();
    const std::span<const std::uint8_t> datagram(sealed.data(), n);
    std::array<std::uint8_t, vaduv::sealed::kMaxTransport> opened{};
    const auto buffer = std::span(opened).first(n - 32);
    const auto o = w.responderSession->open(datagram, buffer, kNow);
    if (!o || o->stamp != stamp || o->plain.size() != size
        || (size && std::memcmp(o->plain.data(), data, size) != 0))
        std::abort();
    if (w.responderSession->open(datagram, buffer, kNow) || w.initiatorSession->open(datagram, buffer, kNow))
        std::abort(); // once, and only the way it was sealed
    // Named for another session of the same listener: its keys are not those.
    const std::uint32_t other = w.otherSession->localIndex();
    for (int k = 0; k < 4; ++k)
        sealed[4 + std::size_t(k)] = std::uint8_t(other >> (24 - 8 * k));
    if (w.otherSession->open(datagram, buffer, kNow))
        std::abort();
    return 0;
}
