// SPDX-License-Identifier: MIT
// What a session leaves to whoever steals the peers' files once it ended (forward secrecy), and
// what a station's stolen private key lets its thief do to that station (no key-compromise
// impersonation). This process's library is the controller; the station is a listener whose
// every datagram passes through the test's hands (WireListener: the listener's own admission of
// sessions behind a socket of the test's), so that every mode can be captured whole: NNpsk0
// binds the destination as its sender addressed it, which no relay in between could keep.
//
// The opener holds the files (both identities' private keys, the deployment key) and every
// captured byte, and computes what a real attacker could: the library's own handshake as the
// listener over each captured first message and as the sender against each captured response;
// and the handshake again from the Noise framework's definitions, with each DH its private keys
// allow, and wherever the true one is out of its reach (it needs an ephemeral private key), with
// every DH it can compute between the keys it holds and every public key it has seen. Every key
// it held on the way is tried on every captured transport datagram. The opener is first shown
// to open a whole session when it also holds the sender's ephemeral key.
#include "defines.h"
#include "hand_session.h"
#include "udp_peer.h"
#include "vaduv/big_endian.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/noise.h"
#include "vaduv/sealed/noise_hash.h"
#include "vaduv/sealed/peers_watch.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/session.h"
#include "vaduv/sealed/session_admission.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::test;
using namespace std::chrono_literals;
namespace handshake = vaduv::sealed::handshake;
namespace identity = vaduv::identity;
namespace noise = vaduv::noise;
namespace proto = vaduv::proto;
namespace seal = vaduv::seal;
using vaduv::noise::Pattern;
using vaduv::sealed::SessionAdmission;
using Bytes = std::vector<std::uint8_t>;
using Key = noise::Key;
using PublicKey = identity::PublicKey;
using ByteSpan = std::span<const std::uint8_t>;

// What every request carries in a field: no captured byte may show it.
constexpr char kSecret[] = "secret-text-of-a-call-4f1c9e";

bool identities(Pattern p) { return p != Pattern::NNpsk0; }
bool withPsk(Pattern p) { return p != Pattern::IK; }

bool holds(ByteSpan bytes, std::string_view text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// ---- The station on the test's wire

// The admission of a listener built with config, answering from a socket of the test's on
// [::1]. Every datagram in and out is kept in order, every request it ran too; both before the
// answer leaves, so whoever got the answer finds them kept.
class WireListener {
public:
    struct Datagram {
        bool toListener = true;
        Bytes bytes;
    };
    struct Ran {
        proto::Type type = proto::Type::Ping;
        std::string user;
    };

    explicit WireListener(const SessionAdmission::Config &config)
        : m_admission(config), m_port(m_socket.port()), m_pump([this] { pump(); })
    {
    }
    ~WireListener()
    {
        m_stop = true;
        m_pump.join();
    }
    WireListener(const WireListener &) = delete;
    WireListener &operator=(const WireListener &) = delete;

    bool ready() const { return m_admission.ready(); }
    std::uint16_t port() const { return m_port; }
    // The listener instance's clock now, which its responses tell only their sender.
    std::int64_t clockUs() const { return m_admission.instance().nowUs(); }
    void endSessions() { m_admission.endAll(); }

    std::vector<Datagram> wire() const
    {
        std::lock_guard lock(m_mutex);
        return m_wire;
    }
    std::vector<Ran> ran() const
    {
        std::lock_guard lock(m_mutex);
        return m_ran;
    }
    // Waits until count datagrams in all reached the listener and were handled.
    bool handled(std::size_t count, std::chrono::milliseconds wait = 3s) const
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto w = wire();
            if (std::count_if(w.begin(), w.end(), [](const Datagram &d) { return d.toListener; }) >= std::ptrdiff_t(count))
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    void pump()
    {
        while (!m_stop) {
            sockaddr_in6 from{};
            const auto got = m_socket.receive(20ms, &from);
            if (!got)
                continue;
            vaduv::platform::Received r;
            r.size = r.length = got->size();
            std::copy(std::begin(from.sin6_addr.s6_addr), std::end(from.sin6_addr.s6_addr), r.from.ip.begin());
            r.from.port = ntohs(from.sin6_port);
            r.to.ip[15] = 1; // sent to [::1]
            r.to.known = true;
            const auto d = m_admission.decide(*got, r, m_port, {.commands = true, .status = true});
            const Bytes answer(d.answer.begin(), d.answer.end());
            {
                std::lock_guard lock(m_mutex);
                m_wire.push_back({true, *got});
                if (d.kind == SessionAdmission::Decision::Kind::Run)
                    m_ran.push_back({d.message.header.type, std::string(d.message.call.user)});
                if (!answer.empty())
                    m_wire.push_back({false, answer});
            }
            if (!answer.empty())
                m_socket.sendTo(answer, from);
        }
    }

    SessionAdmission m_admission; // the pump's alone, but for endAll()
    RawSocket m_socket;
    const std::uint16_t m_port;
    mutable std::mutex m_mutex;
    std::vector<Datagram> m_wire;
    std::vector<Ran> m_ran;
    std::atomic<bool> m_stop{false};
    std::thread m_pump; // last: it starts once the rest is built
};

// ---- What a thief of the files computes

// What the opener holds: the key pairs whose private keys it has, the public keys it knows
// besides (the peers files), and the deployment key.
struct Loot {
    std::vector<identity::KeyPair> pairs;
    std::vector<PublicKey> publics;
    std::optional<seal::Key> psk;

    Key pskOrZeros() const { return psk ? Key(psk->bytes) : Key(); }
};

identity::KeyPair pairOf(const Key &privateKey)
{
    identity::KeyPair p;
    p.privateKey = privateKey;
    ::crypto_scalarmult_base(p.publicKey.data(), privateKey.data());
    return p;
}

Key randomKey()
{
    Key k;
    ::randombytes_buf(k.data(), k.size());
    return k;
}

// DH(x, y) when the loot holds the private key of either.
std::optional<Key> dhOf(const Loot &loot, const PublicKey &x, const PublicKey &y)
{
    for (const identity::KeyPair &p : loot.pairs) {
        const PublicKey *other = p.publicKey == x ? &y : p.publicKey == y ? &x : nullptr;
        Key k;
        if (other && ::crypto_scalarmult(k.data(), p.privateKey.data(), other->data()) == 0)
            return k;
    }
    return std::nullopt;
}

// Every DH between a private key the loot holds and a public key it knows or saw, and zero:
// what it tries where the true value is out of its reach.
std::vector<Key> everyDh(const Loot &loot, std::span<const PublicKey> seen)
{
    std::vector<PublicKey> publics(seen.begin(), seen.end());
    publics.insert(publics.end(), loot.publics.begin(), loot.publics.end());
    for (const identity::KeyPair &p : loot.pairs)
        publics.push_back(p.publicKey);
    std::vector<Key> all(1);
    for (const identity::KeyPair &p : loot.pairs)
        for (const PublicKey &q : publics) {
            Key k;
            if (::crypto_scalarmult(k.data(), p.privateKey.data(), q.data()) == 0)
                all.push_back(k);
        }
    return all;
}

// A handshake's symmetric state computed again from the framework's definitions (with
// noise_hash.h's HASH and HKDF, not noise.h's SymmetricState), its chaining key in view: every
// cipher key it held is kept, the two transport keys at the end among them.
class Chain {
public:
    explicit Chain(Pattern pattern)
    {
        const std::string_view name = noise::protocolName(pattern);
        const ByteSpan bytes(reinterpret_cast<const std::uint8_t *>(name.data()), name.size());
        if (bytes.size() <= m_h.size())
            std::copy(bytes.begin(), bytes.end(), m_h.begin());
        else
            noise::hash({bytes}, m_h);
        std::copy(m_h.begin(), m_h.end(), m_ck.b.begin());
    }

    void mixHash(ByteSpan data) { noise::hash({m_h, data}, m_h); }
    void mixKey(ByteSpan material)
    {
        noise::SecretDigest ck, k;
        noise::hkdf(m_ck.b, material, ck, k);
        m_ck = ck;
        take(k);
    }
    void mixKeyAndHash(ByteSpan material)
    {
        noise::SecretDigest ck, h, k;
        noise::hkdf(m_ck.b, material, ck, h, k);
        m_ck = ck;
        mixHash(h.b);
        take(k);
    }
    // Whether cipher authenticates under the key held (plain gets what it hides); h takes the
    // ciphertext either way, as both sides hash what travelled.
    bool decryptAndHash(ByteSpan cipher, Bytes *plain = nullptr)
    {
        bool ok = cipher.size() >= noise::kTagSize;
        if (ok && m_key) {
            Bytes out(cipher.size() - noise::kTagSize);
            ok = noise::CipherState(*m_key).decrypt(m_nonce, m_h, cipher, out).ok();
            if (ok) {
                ++m_nonce;
                if (plain)
                    *plain = std::move(out);
            }
        }
        mixHash(cipher);
        return ok;
    }
    void split()
    {
        noise::SecretDigest first, second;
        noise::hkdf(m_ck.b, {}, first, second);
        take(first);
        take(second);
    }
    const std::vector<Key> &keys() const { return m_keys; }

private:
    void take(const noise::SecretDigest &digest)
    {
        Key k;
        std::copy_n(digest.b.begin(), k.size(), k.b.begin());
        m_key = k;
        m_nonce = 0;
        m_keys.push_back(k);
    }

    noise::SecretDigest m_ck;
    noise::Digest m_h{};
    std::optional<Key> m_key;
    std::uint64_t m_nonce = 0;
    std::vector<Key> m_keys;
};

// An initiation and the response that answered it (its bytes 8-11 name the initiation's):
//   initiation  header 12 | e 32 | IK, IKpsk2: s 48 | payload 48 | mac1, mac2 32
//   response    header 12 | e 32 | payload 32
struct Exchange {
    Bytes initiation, response;
    ByteSpan message1() const
    {
        return ByteSpan(initiation).subspan(handshake::kHeaderSize,
                                            initiation.size() - handshake::kHeaderSize - vaduv::cookie::kMacsSize);
    }
    ByteSpan initiatorEphemeral() const { return ByteSpan(initiation).subspan(12, noise::kDhSize); }
    ByteSpan responderEphemeral() const { return ByteSpan(response).subspan(12, noise::kDhSize); }
};

struct Captured {
    std::vector<Exchange> exchanges;
    std::vector<Bytes> transports; // both ways
};

Captured sorted(const std::vector<WireListener::Datagram> &wire)
{
    Captured c;
    std::vector<Bytes> initiations;
    for (const auto &d : wire) {
        switch (handshake::typeOf(d.bytes).value_or(handshake::Type::cookieReply)) {
        case handshake::Type::initiation: initiations.push_back(d.bytes); break;
        case handshake::Type::transport: c.transports.push_back(d.bytes); break;
        case handshake::Type::response:
            for (const Bytes &i : initiations)
                if (std::equal(i.begin() + 8, i.begin() + 12, d.bytes.begin() + 8))
                    c.exchanges.push_back({i, d.bytes});
            break;
        default: break;
        }
    }
    return c;
}

// "vaduv 4" | the initiation's bytes 4-11 | NNpsk0: the destination it was sent to.
Bytes prologueOf(Pattern pattern, const Bytes &initiation, const vaduv::sealed::Binding &destination)
{
    constexpr std::string_view kLabel = "vaduv 4";
    Bytes p;
    p.reserve(kLabel.size() + 8 + destination.size());
    p.insert(p.end(), kLabel.begin(), kLabel.end());
    p.insert(p.end(), initiation.begin() + 4, initiation.begin() + 12);
    if (!identities(pattern))
        p.insert(p.end(), destination.begin(), destination.end());
    return p;
}

// One way through a handshake: whether message 2's payload authenticated (the DH values were
// the true ones), the initiator's static key if message 1 gave it, every key held.
struct Path {
    bool response = false;
    std::optional<PublicKey> initiatorStatic;
    std::vector<Key> keys;
};

struct Dh {
    Key es, ss, ee, se;
};

Path ikPath(Pattern pattern, const Exchange &x, const Bytes &prologue, const PublicKey &responder,
            const Dh &dh, const Key &psk)
{
    Chain c(pattern);
    c.mixHash(prologue);
    c.mixHash(responder);
    c.mixHash(x.initiatorEphemeral());
    if (withPsk(pattern))
        c.mixKey(x.initiatorEphemeral());
    c.mixKey(dh.es.b);
    Path path;
    Bytes s;
    if (c.decryptAndHash(ByteSpan(x.initiation).subspan(44, 48), &s))
        std::copy(s.begin(), s.end(), path.initiatorStatic.emplace().begin());
    c.mixKey(dh.ss.b);
    c.decryptAndHash(ByteSpan(x.initiation).subspan(92, 48));
    c.mixHash(ByteSpan(x.response).first(handshake::kHeaderSize));
    c.mixHash(x.responderEphemeral());
    if (withPsk(pattern))
        c.mixKey(x.responderEphemeral());
    c.mixKey(dh.ee.b);
    c.mixKey(dh.se.b);
    if (withPsk(pattern))
        c.mixKeyAndHash(psk.b);
    path.response = c.decryptAndHash(ByteSpan(x.response).subspan(44));
    c.split();
    path.keys = c.keys();
    return path;
}

Path nnPath(const Exchange &x, const Bytes &prologue, const Key &ee, const Key &psk)
{
    Chain c(Pattern::NNpsk0);
    c.mixHash(prologue);
    c.mixKeyAndHash(psk.b);
    c.mixHash(x.initiatorEphemeral());
    c.mixKey(x.initiatorEphemeral());
    c.decryptAndHash(ByteSpan(x.initiation).subspan(44, 48));
    c.mixHash(ByteSpan(x.response).first(handshake::kHeaderSize));
    c.mixHash(x.responderEphemeral());
    c.mixKey(x.responderEphemeral());
    c.mixKey(ee.b);
    Path path;
    path.response = c.decryptAndHash(ByteSpan(x.response).subspan(44));
    c.split();
    path.keys = c.keys();
    return path;
}

PublicKey publicOf(ByteSpan bytes)
{
    PublicKey k{};
    std::copy_n(bytes.begin(), k.size(), k.begin());
    return k;
}

// Every way through one exchange the loot allows: the true DH wherever it can compute it,
// everything it can compute wherever it cannot. responder: the listener's public key (IK).
std::vector<Path> pathsThrough(Pattern pattern, const Exchange &x, const Loot &loot,
                               const PublicKey &responder, const vaduv::sealed::Binding &destination)
{
    const PublicKey ei = publicOf(x.initiatorEphemeral()), er = publicOf(x.responderEphemeral());
    const std::vector<Key> every = everyDh(loot, std::array{ei, er, responder});
    auto candidates = [&](const std::optional<PublicKey> &a, const PublicKey &b) {
        const auto k = a ? dhOf(loot, *a, b) : std::nullopt;
        return k ? std::vector<Key>{*k} : every;
    };
    const Bytes prologue = prologueOf(pattern, x.initiation, destination);
    const Key psk = loot.pskOrZeros();
    std::vector<Path> paths;
    if (!identities(pattern)) {
        for (const Key &ee : candidates(ei, er))
            paths.push_back(nnPath(x, prologue, ee, psk));
        return paths;
    }
    for (const Key &es : candidates(ei, responder)) {
        // Message 1 names its sender when es is right: ss and se follow from that key.
        const auto si = ikPath(pattern, x, prologue, responder, {es, {}, {}, {}}, psk).initiatorStatic;
        for (const Key &ss : candidates(si, responder))
            for (const Key &ee : candidates(ei, er))
                for (const Key &se : candidates(si, er))
                    paths.push_back(ikPath(pattern, x, prologue, responder, {es, ss, ee, se}, psk));
    }
    return paths;
}

// A transport datagram opened under a key (its counter as nonce, its 16 bytes of header as
// associated data): the stamp and datagram it carries.
std::optional<Bytes> openTransport(const Bytes &datagram, const noise::CipherState &key)
{
    constexpr std::size_t kHeader = vaduv::sealed::kTransportHeader;
    if (datagram.size() < kHeader + noise::kTagSize)
        return std::nullopt;
    Bytes plain(datagram.size() - kHeader - noise::kTagSize);
    const auto counter = vaduv::getBig(&datagram[8], 8);
    const ByteSpan all(datagram);
    if (!key.decrypt(counter, all.first(kHeader), all.subspan(kHeader), plain).ok())
        return std::nullopt;
    return plain;
}

// What the opener got out of a capture.
struct Opening {
    std::size_t exchanges = 0;
    std::size_t transports = 0;
    std::size_t responsesRead = 0;     // message 2 payloads one of its ways authenticated
    std::size_t opened = 0;            // transport datagrams one of its keys opened
    std::string plain;                 // what they held
    // The library's own handshake over the captured messages:
    std::size_t firstMessagesRead = 0; // as the listener, with an identity or key it holds
    std::vector<PublicKey> senders;    // the initiators' static keys those gave (IK)
    std::size_t responsesTaken = 0;    // as the sender, against a captured response
};

class Keyring {
public:
    explicit Keyring(const std::vector<Bytes> &transports) : m_transports(transports), m_done(transports.size()) {}
    void tryAll(const std::vector<Key> &keys, Opening &o)
    {
        for (const Key &k : keys)
            tryOne(noise::CipherState(k), o);
    }
    void tryOne(const noise::CipherState &key, Opening &o)
    {
        for (std::size_t i = 0; i < m_transports.size(); ++i) {
            if (m_done[i])
                continue;
            if (const auto plain = openTransport(m_transports[i], key)) {
                m_done[i] = true;
                ++o.opened;
                o.plain.append(plain->begin(), plain->end());
            }
        }
    }

private:
    const std::vector<Bytes> &m_transports;
    std::vector<bool> m_done;
};

Opening open(Pattern pattern, const std::vector<WireListener::Datagram> &wire, const Loot &loot,
             const PublicKey &responder, const vaduv::sealed::Binding &destination)
{
    const Captured c = sorted(wire);
    Opening o;
    o.exchanges = c.exchanges.size();
    o.transports = c.transports.size();
    Keyring tried(c.transports);
    // The raw material too, taken for keys.
    std::vector<Key> raw = everyDh(loot, {});
    raw.push_back(loot.pskOrZeros());
    for (const identity::KeyPair &p : loot.pairs)
        raw.push_back(p.privateKey);
    tried.tryAll(raw, o);

    const Key psk = loot.pskOrZeros();
    std::vector<const identity::KeyPair *> statics{nullptr}; // NNpsk0: none
    if (identities(pattern)) {
        statics.clear();
        for (const identity::KeyPair &p : loot.pairs)
            statics.push_back(&p);
    }
    for (const Exchange &x : c.exchanges) {
        bool read = false;
        for (const Path &p : pathsThrough(pattern, x, loot, responder, destination)) {
            read = read || p.response;
            tried.tryAll(p.keys, o);
        }
        o.responsesRead += read;

        const Bytes prologue = prologueOf(pattern, x.initiation, destination);
        const ByteSpan responseHeader = ByteSpan(x.response).first(handshake::kHeaderSize);
        for (const identity::KeyPair *own : statics) {
            noise::Config config{.prologue = prologue, .localStatic = own, .psk = withPsk(pattern) ? &psk : nullptr};
            // As the listener: message 1 read, then answered with a message 2 of its own.
            noise::Handshake listener(pattern, noise::Role::responder, config);
            std::array<std::uint8_t, handshake::kSenderPayloadSize> payload{};
            if (listener.readMessage(x.message1(), payload).ok()) {
                ++o.firstMessagesRead;
                if (const auto s = listener.remoteStatic())
                    o.senders.push_back(*s);
                std::array<std::uint8_t, handshake::kListenerPayloadSize> answer{};
                std::array<std::uint8_t, handshake::kResponseSize> out{};
                listener.mixHash(responseHeader);
                listener.writeMessage(answer, out);
                if (const auto split = listener.split()) {
                    tried.tryOne(split->initiatorToResponder, o);
                    tried.tryOne(split->responderToInitiator, o);
                }
            }
            // As the sender: a message 1 of its own, then the captured response read.
            config.remoteStatic = identities(pattern) ? &responder : nullptr;
            noise::Handshake sender(pattern, noise::Role::initiator, config);
            std::array<std::uint8_t, handshake::kSenderPayloadSize> mine{};
            std::array<std::uint8_t, handshake::kMaxInitiationSize> message1{};
            std::array<std::uint8_t, handshake::kListenerPayloadSize> taken{};
            if (sender.writeMessage(mine, message1).ok() && sender.mixHash(responseHeader) == noise::Status::ok
                && sender.readMessage(ByteSpan(x.response).subspan(handshake::kHeaderSize), taken).ok()) {
                ++o.responsesTaken;
                if (const auto split = sender.split()) {
                    tried.tryOne(split->initiatorToResponder, o);
                    tried.tryOne(split->responderToInitiator, o);
                }
            }
        }
    }
    return o;
}

// ---- The deployment: a controller (this process) and station a, their files in a folder

constexpr Pattern kModes[] = {Pattern::IKpsk2, Pattern::IK, Pattern::NNpsk0};

class SessionsSecrecy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!identity::available())
            GTEST_SKIP() << "built without libsodium";
        char tmpl[] = "/tmp/vaduv-secrecy-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        for (const char *name : {"ctl", "a"}) {
            const auto pair = *identity::generate();
            write(std::string(name) + ".id", identity::identityText(pair));
            publicKeys[name] = pair.publicKey;
        }
        write("link.key", seal::keyText(seal::randomKey()));
        write("a.peers", "ctl " + identity::publicKeyText(publicKeys["ctl"]) + " controller ::1\n");
    }
    void TearDown() override
    {
        vaduv_SetIdentity(nullptr, nullptr);
        vaduv_SetKey(nullptr, nullptr);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &content)
    {
        std::ofstream(path(name)) << content;
        ::chmod(path(name).c_str(), 0600);
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    identity::Identity identityFile(const std::string &name) const
    {
        std::string error;
        const auto id = identity::parseIdentityText(read(name), error);
        EXPECT_TRUE(id) << error;
        return id.value_or(identity::Identity{});
    }
    seal::Key keyFile() const { return seal::parseKeyText(read("link.key"))->current; }

    // Station a in mode, on the test's wire, and the controller's peers file naming it there.
    std::unique_ptr<WireListener> station(Pattern mode)
    {
        const identity::Identity own = identityFile("a.id");
        seal::KeyRing ring;
        ring.current = keyFile();
        auto watch = std::make_shared<vaduv::peerswatch::PeersWatch>(path("a.peers"), own);
        SessionAdmission::Config config;
        config.pattern = mode;
        if (identities(mode)) {
            config.identity = &own.current;
            config.peers = [watch] { return watch->get(); };
        }
        config.keys = withPsk(mode) ? &ring : nullptr;
        auto listener = std::make_unique<WireListener>(config);
        EXPECT_TRUE(listener->ready());
        write("ctl.peers", "a " + identity::publicKeyText(publicKeys["a"]) + " station [::1]:"
                               + std::to_string(listener->port()) + "\n");
        return listener;
    }

    // This process as the controller in mode: set anew, which ends every session it had.
    void controller(Pattern mode)
    {
        const seal::Key key = keyFile();
        ASSERT_EQ(vaduv_SetIdentity(nullptr, nullptr), 0);
        ASSERT_EQ(vaduv_SetKey(withPsk(mode) ? key.bytes.data() : nullptr, nullptr), 0);
        if (identities(mode)) {
            ASSERT_EQ(vaduv_SetIdentity(path("ctl.id").c_str(), path("ctl.peers").c_str()), 0)
                << vaduv_LastErrorDetail();
        }
    }

    // Every file of the deployment: both identities, the deployment key, the public keys.
    Loot files() const
    {
        Loot loot;
        for (const char *name : {"ctl.id", "a.id"})
            loot.pairs.push_back(identityFile(name).current);
        for (const auto &[name, key] : publicKeys)
            loot.publics.push_back(key);
        loot.psk = keyFile();
        return loot;
    }

    static vaduv::sealed::Binding destination(std::uint16_t port)
    {
        return vaduv::sealed::bindingOf(*vaduv::platform::parseNumeric("::1", port));
    }

    std::string dir;
    std::map<std::string, PublicKey> publicKeys;
};

std::string nameOf(Pattern p) { return std::string(noise::protocolName(p)); }

// The opener is sound: given the sender's ephemeral key besides the files (the sender here is
// driven by hand, so the test knows it), it reads every response and opens every datagram of
// the session, the request's secret text among them; without that key, nothing.
TEST_F(SessionsSecrecy, TheOpenerOpensASessionWhoseSendersEphemeralKeyItHolds)
{
    const identity::KeyPair ctl = identityFile("ctl.id").current;
    const seal::Key psk = keyFile();
    for (const Pattern mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        auto listener = station(mode);
        HandSession::Keys keys{.pattern = mode, .psk = withPsk(mode) ? &psk : nullptr};
        if (identities(mode)) {
            keys.identity = &ctl;
            keys.responder = publicKeys["a"];
        }
        HandSession sender(keys, listener->port(), 0xC0DE);
        const Key ephemeral = randomKey();
        sender.fixEphemeral(ephemeral);
        ASSERT_TRUE(sender.connect());
        proto::Message start;
        start.header = {proto::Type::Start, 0, 1};
        start.call.recorderId = "001";
        start.call.user = kSecret;
        sender.send(sender.seal(start));
        const auto answer = sender.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, proto::Type::Ack);
        const auto wire = listener->wire();
        const auto to = destination(listener->port());
        listener.reset();

        Loot loot = files();
        const Opening without = open(mode, wire, loot, publicKeys["a"], to);
        EXPECT_EQ(without.opened, 0u);
        loot.pairs.push_back(pairOf(ephemeral));
        const Opening with = open(mode, wire, loot, publicKeys["a"], to);
        EXPECT_EQ(with.exchanges, 1u);
        EXPECT_EQ(with.responsesRead, 1u);
        EXPECT_EQ(with.transports, 2u);
        EXPECT_EQ(with.opened, with.transports);
        EXPECT_NE(with.plain.find(kSecret), std::string::npos);
    }
}

// A real session between this process's library and the station, in each mode: two requests
// carry the secret text in two fields, and run. Then the controller's configuration is set anew
// (its sessions end: the next request starts with a handshake) and the station goes (its
// sessions with it). With both identity files and the deployment key, the opener reads every
// first message (in IK it names the controller, in every mode it holds the sender id: what
// forward secrecy leaves) and nothing else: no response, no transport datagram, either way.
TEST_F(SessionsSecrecy, FilesStolenOnceTheSessionEndedOpenNothingItCarried)
{
    for (const Pattern mode : kModes) {
        SCOPED_TRACE(nameOf(mode));
        auto listener = station(mode);
        const std::uint16_t port = listener->port();
        controller(mode);
        ASSERT_EQ(vaduv_StartRec("::1", port, "001", 1, "", kSecret, kSecret, "", "", 0), 0)
            << vaduv_LastErrorDetail();
        ASSERT_EQ(vaduv_StopRec("::1", port, "001", 1, "", kSecret, "", "", "", 0), 0);
        const auto ran = listener->ran();
        ASSERT_EQ(ran.size(), 2u);
        EXPECT_EQ(ran[0].user, kSecret);

        auto initiations = [&] {
            const auto w = listener->wire();
            return std::count_if(w.begin(), w.end(), [](const WireListener::Datagram &d) {
                return handshake::typeOf(d.bytes) == handshake::Type::initiation;
            });
        };
        const auto before = initiations();
        controller(mode);
        ASSERT_GE(vaduv_Ping("::1", port), 0); // its round trip in milliseconds
        EXPECT_GT(initiations(), before) << "the session outlived the configuration";
        const auto wire = listener->wire();
        listener.reset();

        for (const auto &d : wire)
            ASSERT_FALSE(holds(d.bytes, kSecret)) << "the secret text travelled in clear";
        const Opening o = open(mode, wire, files(), publicKeys["a"], destination(port));
        EXPECT_GE(o.exchanges, 2u);
        EXPECT_GE(o.transports, 6u);
        EXPECT_EQ(o.opened, 0u) << o.plain;
        EXPECT_EQ(o.responsesRead, 0u);
        EXPECT_EQ(o.responsesTaken, 0u);
        EXPECT_EQ(o.firstMessagesRead, o.exchanges);
        EXPECT_EQ(std::count(o.senders.begin(), o.senders.end(), publicKeys["ctl"]),
                  std::ptrdiff_t(identities(mode) ? o.exchanges : 0));
    }
}

// Key-compromise impersonation: the thief of station a's files (its identity, and the
// deployment key where there is one) forges the controller's message 1 (IK lets whoever holds
// the listener's key do that, with ss = DH(a, ctl)), on an ephemeral key of its own. a answers
// it; the thief cannot take the answer, nor make any key that carries a request: every key its
// ways through the handshake hold seals a start request, stamped on a's clock (which it would
// not even know). Nor do the controller's captured datagrams run again, at once or once a's
// sessions ended. a's handler ran the controller's one request, and nothing else.
TEST_F(SessionsSecrecy, AStationsStolenKeyCannotMakeItRunARequest)
{
    for (const Pattern mode : {Pattern::IK, Pattern::IKpsk2}) {
        SCOPED_TRACE(nameOf(mode));
        auto listener = station(mode);
        const std::uint16_t port = listener->port();
        controller(mode);
        ASSERT_EQ(vaduv_StartRec("::1", port, "001", 1, "", kSecret, "", "", "", 0), 0);
        std::vector<Bytes> genuine;
        for (const auto &d : listener->wire())
            if (d.toListener)
                genuine.push_back(d.bytes);
        controller(mode); // the controller's session ends

        Loot thief;
        thief.pairs.push_back(identityFile("a.id").current);
        thief.publics.push_back(publicKeys["ctl"]); // a's peers file
        const seal::Key psk = keyFile();
        if (withPsk(mode))
            thief.psk = psk;
        const PublicKey ctl = publicKeys["ctl"], a = publicKeys["a"];
        const Key ss = *dhOf(thief, a, ctl);
        identity::KeyPair claimed; // the controller's public key, a private key of the thief's
        claimed.privateKey = randomKey();
        claimed.publicKey = ctl;
        thief.pairs.push_back(pairOf(claimed.privateKey)); // what that private key really pairs with
        const Key ephemeral = randomKey();
        thief.pairs.push_back(pairOf(ephemeral));

        HandSession forger({.pattern = mode, .identity = &claimed, .responder = a,
                            .psk = withPsk(mode) ? &psk : nullptr, .ss = &ss},
                           port, 0xF0F0);
        forger.fixEphemeral(ephemeral);
        std::size_t sent = genuine.size(); // datagrams that reached a, to wait for
        Exchange x{forger.initiation(), {}};
        forger.send(x.initiation);
        ++sent;
        const auto response = forger.socket().receive(1s);
        ASSERT_TRUE(response) << "a does not answer a forged message 1: the case is not made";
        x.response = *response;
        EXPECT_EQ(handshake::typeOf(x.response), handshake::Type::response);
        EXPECT_FALSE(forger.take(x.response)) << "the thief took a's response";

        proto::Message start;
        start.header = {proto::Type::Start, 0xF0F0, 1};
        start.call.recorderId = "001";
        start.call.user = "forged";
        Bytes plain(proto::kMaxDatagram);
        plain.resize(proto::encode(start, plain));
        const auto paths = pathsThrough(mode, x, thief, a, destination(port));
        for (const Path &p : paths) {
            EXPECT_FALSE(p.response) << "a way through the forged handshake reads a's response";
            for (const Key &k : p.keys) {
                // "VD" 4 4 | a's index for the session | counter 0 | sealed stamp and request
                Bytes datagram{'V', 'D', vaduv::sealed::kSessionVersion, 4};
                datagram.insert(datagram.end(), x.response.begin() + 4, x.response.begin() + 8);
                datagram.resize(vaduv::sealed::kTransportHeader);
                Bytes inner(8);
                vaduv::putBig(inner.data(), std::uint64_t(listener->clockUs()), 8);
                inner.insert(inner.end(), plain.begin(), plain.end());
                Bytes sealed(inner.size() + noise::kTagSize);
                ASSERT_TRUE(noise::CipherState(k).encrypt(0, datagram, inner, sealed).ok());
                datagram.insert(datagram.end(), sealed.begin(), sealed.end());
                forger.send(datagram);
                ++sent;
            }
        }
        EXPECT_GE(paths.size(), 2u);

        RawSocket replayer;
        auto replay = [&] {
            for (const Bytes &d : genuine)
                replayer.sendTo(d, port);
            sent += genuine.size();
            return listener->handled(sent);
        };
        ASSERT_TRUE(replay());
        listener->endSessions();
        ASSERT_TRUE(replay());
        std::string users;
        for (const auto &r : listener->ran())
            users += " '" + r.user + "'";
        EXPECT_EQ(users, " '" + std::string(kSecret) + "'") << "what a ran";
    }
}

} // namespace
