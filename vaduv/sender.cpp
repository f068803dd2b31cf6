// SPDX-License-Identifier: MIT
#include "sender.h"

#include "debug.h"
#include "error.h"
#include "per_process.h"
#include "resolver.h"
#include "sealed/authorization.h"
#include "sealed/keys.h"
#include "sealed/seal.h"
#include "sealed/session_request.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vaduv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::uint64_t randomId()
{
    std::array<std::uint8_t, 8> bytes{};
    std::uint64_t id = 0;
    if (platform::randomBytes(bytes)) {
        for (const std::uint8_t b : bytes)
            id = id << 8 | b;
    } else { // no entropy source: fall back to time, still distinct per start
        id = std::uint64_t(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    }
    return id;
}

// Idle sockets kept for reuse; a call takes one and gives it back. Each keeps the receive
// timeout it was last given, so the common case (the first wait of 200 ms) costs no system
// call to set it.
class SocketPool {
public:
    platform::UdpSocket take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                platform::UdpSocket s = std::move(m_idle.back());
                m_idle.pop_back();
                return s;
            }
        }
        return platform::UdpSocket::open();
    }
    void give(platform::UdpSocket s)
    {
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < kMaxIdle)
            m_idle.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex m_mutex;
    std::vector<platform::UdpSocket> m_idle;
};

struct SenderState {
    std::uint64_t id = randomId();
    std::atomic<std::uint32_t> sequence{1};
    SocketPool pool;
};

// Never destroyed: senders may still run on other threads while the process exits, and the
// kernel closes the pooled sockets at exit anyway. A forked child gets its own id, sequence
// and pool: answers to the parent's requests go to the parent's sockets.
SenderState &state()
{
    return PerProcess<SenderState>::get();
}

const char *typeName(proto::Type t)
{
    switch (t) {
    case proto::Type::Ping: return "ping";
    case proto::Type::Start: return "start";
    case proto::Type::Stop: return "stop";
    case proto::Type::SetFields: return "set-fields";
    case proto::Type::Status: return "status";
    default: return "answer";
    }
}

class PooledSocket {
public:
    PooledSocket() : m_s(state().pool.take()) {}
    ~PooledSocket()
    {
        if (m_s)
            state().pool.give(std::move(m_s));
    }
    PooledSocket(const PooledSocket &) = delete;
    PooledSocket &operator=(const PooledSocket &) = delete;
    platform::UdpSocket *operator->() { return &m_s; }
    explicit operator bool() const { return bool(m_s); }

private:
    platform::UdpSocket m_s;
};

// A host name may hold letters, digits, '-', '_' and '.'; a name of digits and dots only is
// a malformed IPv4 address, not a name, and must not wait on a resolver.
bool plausibleHostName(std::string_view h)
{
    if (h.empty() || h.size() > 253)
        return false;
    bool letter = false;
    for (const char c : h) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!alpha && !(c >= '0' && c <= '9') && c != '.')
            return false;
        letter = letter || alpha;
    }
    return letter;
}

// The numeric destinations this thread sent to lately, as parsed: a caller sends to the same
// few again and again. Per thread, so no lock; plain bytes, so nothing to destroy when the
// thread ends. Addresses with a zone are not kept: the interface a name stands for may be
// replaced (and renumbered) while the program runs.
class NumericCache {
public:
    std::optional<platform::Address> find(std::string_view text, std::uint16_t port) const
    {
        for (const Entry &e : m_entries)
            if (e.length != 0 && std::string_view(e.text.data(), e.length) == text) {
                platform::Address a = e.address;
                a.port = port;
                return a;
            }
        return std::nullopt;
    }
    void keep(std::string_view text, const platform::Address &a)
    {
        if (text.empty() || text.size() > kLongest || text.find('%') != std::string_view::npos)
            return;
        Entry &e = m_entries[m_next];
        m_next = (m_next + 1) % m_entries.size();
        std::copy(text.begin(), text.end(), e.text.begin());
        e.length = std::uint8_t(text.size());
        e.address = a;
    }

private:
    static constexpr std::size_t kLongest = 45; // the longest IPv6 address text
    struct Entry {
        std::array<char, kLongest> text{};
        std::uint8_t length = 0; // 0: unused
        platform::Address address;
    };
    std::array<Entry, 8> m_entries{};
    std::size_t m_next = 0;
};

// A numeric address (no resolver involved), from this thread's cache when it was seen lately.
std::optional<platform::Address> parseNumericCached(const char *host, std::uint16_t port)
{
    static_assert(std::is_trivially_destructible_v<NumericCache>, "thread-local: see per_thread.h");
    thread_local NumericCache cache;
    const std::string_view text(host);
    if (auto a = cache.find(text, port))
        return a;
    auto a = platform::parseNumeric(host, port);
    if (a)
        cache.keep(text, *a);
    return a;
}

} // namespace

std::uint64_t senderId()
{
    return state().id;
}

std::optional<platform::Address> resolve(const char *host, std::uint16_t port,
                                         Clock::time_point deadline)
{
    if (!host || !*host) {
        fail(VADUV_ERR_BAD_ADDRESS);
        return std::nullopt;
    }
    std::optional<platform::Address> to = parseNumericCached(host, port);
    if (!to) {
        const std::string_view h(host);
        if (h.find(':') != std::string_view::npos || !plausibleHostName(h)) {
            fail(VADUV_ERR_BAD_ADDRESS);
            return std::nullopt;
        }
        std::vector<platform::Address> found;
        if (lookUpUntil(std::string(h), port, deadline, found) != LookUp::Found) {
            fail(VADUV_ERR_UNRESOLVED);
            return std::nullopt;
        }
        to = found.front();
    }
    // Such a request would reach a listener (0.0.0.0 is routed to this host) or several, but
    // no answer could come from the address it went to: the caller would wait 2 s for -1
    // while the command ran.
    if (platform::kindOf(*to) != platform::AddressKind::Unicast) {
        if (debugEnabled())
            debugLine("refused %s: not a unicast address", platform::toText(*to).c_str());
        fail(VADUV_ERR_BAD_ADDRESS);
        return std::nullopt;
    }
    return to;
}

namespace {

// The keys a request's handshake takes: the pattern the configuration asks for, our identity
// and the listed peer's first key (with identities), the deployment key (with one).
sealed::SessionRequest::Keys handshakeKeys(const keys::State &keyState, const peers::Peer *peer)
{
    sealed::SessionRequest::Keys k;
    const seal::KeyRing *ring = keyState.ring.get();
    k.psk = ring ? &ring->current : nullptr;
    if (!peer) {
        k.pattern = noise::Pattern::NNpsk0;
        return k;
    }
    k.pattern = ring ? noise::Pattern::IKpsk2 : noise::Pattern::IK;
    k.identity = &keyState.peers->own().current;
    k.responder = peer->keys.front();
    return k;
}

// The listener was bound anew while the request was in flight: it may have run there.
int restarted(const proto::Header &h, const platform::Address &to)
{
    if (debugEnabled())
        debugLine("%s %u to %s: the listener was bound anew while the request was in flight; it may "
                  "have run", typeName(h.type), unsigned(h.sequence), platform::toText(to).c_str());
    return fail(VADUV_ERR_RESTARTED);
}

std::int64_t toBootUs(Clock::time_point t)
{
    return platform::bootTimeUs() + std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now()).count();
}

} // namespace

int exchange(const char *host, std::uint16_t port, proto::Message &m)
{
    // With a key every datagram is sealed; a key that could not be had stops us cold. The
    // first use reads the files (a large peers file takes a while): not against the give-up.
    const keys::State &keyState = keys::cached();
    if (keyState.error != VADUV_OK)
        return fail(keyState.error, keyState.detail);
    // With identities, the peers file as it stands now; none that could be used stops us too.
    std::shared_ptr<const peertable::PeerTable> peerTable;
    if (keyState.peers) {
        peerTable = keyState.peers->get();
        if (!peerTable)
            return fail(VADUV_ERR_PEERS_FILE,
                        keyState.peers->path() + ": " + keyState.peers->problem().text());
    }
    const bool sealing = keyState.sessions != nullptr;
    const auto called = Clock::now();
    const auto giveUp = called + kGiveUp; // a slow name look-up counts against it

    const auto to = resolve(host, port, giveUp);
    if (!to)
        return -1; // resolve() has said why
    SenderState &st = state();
    m.header.sender = st.id;
    m.header.sequence = st.sequence.fetch_add(1, std::memory_order_relaxed);
    std::array<std::uint8_t, proto::kMaxDatagram> plain;
    const std::size_t room = sealing ? proto::kMaxDatagram - seal::kOverhead : proto::kMaxDatagram;
    const std::size_t size = proto::encode(m, std::span(plain).first(room));
    if (size == 0)
        return fail(VADUV_ERR_TOO_LONG);
    std::span<const std::uint8_t> datagram(plain.data(), size);
    const proto::Type expected = proto::replyType(m.header.type);

    const peers::Peer *peer = nullptr; // with identities: whom the request is for
    if (peerTable) {
        // The one listed peer this request is for, before anything is sent: never a guess.
        const auto r = peerTable->route(*authorization::requestOf(m.header.type), *to);
        if (!r.peer) {
            if (debugEnabled())
                debugLine("refused %s %u to %s: %s", typeName(m.header.type),
                          unsigned(m.header.sequence), platform::toText(*to).c_str(), r.reason.c_str());
            return fail(r.ambiguous ? VADUV_ERR_AMBIGUOUS_PEER : VADUV_ERR_NO_PEER, r.reason);
        }
        peer = &peerTable->peer(std::uint32_t(*r.peer));
    }

    PooledSocket sock;
    if (!sock)
        return fail(VADUV_ERR_SYSTEM);

    // Sealed, the request over a session decides what each copy is and what an answer means.
    std::array<std::uint8_t, proto::kMaxDatagram> sealedCopy;
    std::array<std::uint8_t, proto::kMaxDatagram> opened;
    std::optional<sealed::SessionRequest> sealedRequest;
    if (sealing)
        sealedRequest.emplace(keyState.sessions->cache, keyState.sessions->cookies,
                              handshakeKeys(keyState, peer), *to, st.id);
    const auto start = Clock::now();
    auto nextSend = start;
    int sends = 0;
    bool sendAtOnce = false; // a session (or a cookie) came: one copy now, outside the schedule
    std::array<std::uint8_t, proto::kMaxDatagram + 1> in;
    for (;;) {
        auto now = Clock::now();
        if (now >= giveUp) {
            if (debugEnabled())
                debugLine("gave up: %s %u to %s, no answer after %d sends",
                          typeName(m.header.type), unsigned(m.header.sequence),
                          platform::toText(*to).c_str(), sends);
            if (peer)
                return fail(VADUV_ERR_NO_ANSWER_KEYED,
                            "sealed for peer '" + peer->name
                                + "': it may not list this identity, or not from this address, or it "
                                  "holds another identity than its listed key, or it speaks another "
                                  "version of the sealed link");
            return fail(sealing ? VADUV_ERR_NO_ANSWER_KEYED : VADUV_ERR_NO_ANSWER);
        }
        const bool scheduled = sends <= kRetries && now >= nextSend;
        if (scheduled || sendAtOnce) {
            if (sends > 0 && debugEnabled())
                debugLine("%s: %s %u to %s", sendAtOnce ? "send at once (a session, or a cookie, came)"
                                                       : "retransmit",
                          typeName(m.header.type), unsigned(m.header.sequence),
                          platform::toText(*to).c_str());
            if (sealedRequest) {
                // Each copy is an initiation, or the request sealed afresh in the session.
                const std::size_t n = sealedRequest->copy(std::span(plain.data(), size), sealedCopy,
                                                          platform::bootTimeUs(), toBootUs(giveUp));
                if (n == 0) {
                    if (sealedRequest->restarted())
                        return restarted(m.header, *to);
                    if (Clock::now() >= giveUp)
                        continue; // waited for another thread's handshake until the give-up
                    if (debugEnabled())
                        debugLine("%s %u to %s: %s", typeName(m.header.type), unsigned(m.header.sequence),
                                  platform::toText(*to).c_str(), sealedRequest->why());
                    return fail(VADUV_ERR_SYSTEM, sealedRequest->why());
                }
                datagram = std::span<const std::uint8_t>(sealedCopy.data(), n);
                now = Clock::now();
            }
            // A full send buffer (Timeout) is a lost datagram; the retry covers it.
            switch (sock->sendTo(*to, datagram)) {
            case platform::IoStatus::Ok:
            case platform::IoStatus::Timeout:
            case platform::IoStatus::Retry:
                break;
            case platform::IoStatus::BadAddress:
                return fail(VADUV_ERR_BAD_ADDRESS);
            default:
                return fail(VADUV_ERR_SYSTEM);
            }
            if (scheduled) {
                ++sends;
                // Retries at 200, 600 and 1400 ms: each wait doubles the one before.
                nextSend = start + kFirstRetry * ((1 << sends) - 1);
            }
            sendAtOnce = false;
        }
        const auto wakeAt = sends <= kRetries ? std::min(nextSend, giveUp) : giveUp;
        // Strays (late answers to earlier calls, forged or malformed datagrams) are dropped
        // and the wait goes on.
        platform::Received got;
        const platform::IoStatus rs = sock->receiveFrom(
            in, std::chrono::ceil<milliseconds>(wakeAt - now), got);
        if (rs == platform::IoStatus::Failed)
            return fail(VADUV_ERR_SYSTEM);
        if (rs != platform::IoStatus::Ok)
            continue;
        const std::span<const std::uint8_t> answer(in.data(), got.size);
        const char *ignored = nullptr;
        if (got.truncated || got.size > proto::kMaxDatagram) {
            ignored = "larger than any datagram of the protocol";
        } else if (sealedRequest) {
            const auto r = sealedRequest->take(got, answer, m.header, opened, platform::bootTimeUs());
            switch (r.outcome) {
            case sealed::SessionRequest::Outcome::Ignored:
                ignored = r.why;
                break;
            case sealed::SessionRequest::Outcome::SendAgain:
                sendAtOnce = true;
                continue;
            case sealed::SessionRequest::Outcome::Restarted:
                return restarted(m.header, *to);
            case sealed::SessionRequest::Outcome::Answered:
                break;
            }
        } else {
            const auto reply = proto::decode(answer);
            ignored = !reply ? "malformed"
                : !got.from.sameEndpoint(*to) ? "not from the address asked"
                : reply->header.type != expected || reply->header.sender != st.id
                        || reply->header.sequence != m.header.sequence
                    ? "not the answer awaited"
                    : nullptr;
        }
        if (ignored) {
            if (debugEnabled())
                debugLine("dropped %s bytes from %s while waiting for %s %u: %s",
                          got.length != 0 ? std::to_string(got.length).c_str()
                                          : ("more than " + std::to_string(got.size)).c_str(),
                          platform::toText(got.from).c_str(), typeName(m.header.type),
                          unsigned(m.header.sequence), ignored);
            continue;
        }
        const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        return int(std::clamp<long long>(ms, 0, 32767));
    }
}

} // namespace vaduv
