// SPDX-License-Identifier: MIT
#include "listener.h"

#include "duplicates.h"
#include "error.h"
#include "keys.h"
#include "platform.h"
#include "protocol.h"
#include "replay.h"
#include "seal.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vaduv {
namespace {

std::atomic<TCommandCallback> g_onCommand{nullptr};
std::atomic<TStatusCallback> g_onStatus{nullptr};

class Listener;
thread_local Listener *t_receiver = nullptr; // the listener whose thread this is, if any

class Listener {
public:
    Listener(platform::UdpSocket sock, platform::Waker waker, std::uint16_t port,
             DuplicateTable &seen, ReplayGuard &guard)
        : m_sock(std::move(sock)), m_waker(std::move(waker)), m_port(port), m_seen(seen),
          m_guard(guard)
    {
    }
    ~Listener()
    {
        requestStop();
        join();
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    void start() { m_thread = std::thread(&Listener::run, this); }

    // The waker ends the receiver's wait at once; the socket itself is never touched from
    // another thread.
    void requestStop()
    {
        if (!m_stop.exchange(true))
            m_waker.wake();
    }

    void join()
    {
        if (!m_thread.joinable())
            return;
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach(); // exit() from a handler: the thread ends with the process
        else
            m_thread.join();
    }

    // Called on this listener's own thread (from a handler): the port is free at once.
    void closeSocketNow() { m_sock.close(); }

    bool stopping() const { return m_stop.load(); }
    std::uint16_t port() const { return m_port; }

private:
    void run();
    void receiveOne();
    void receiveSealed(const seal::KeyRing &ring, std::span<const std::uint8_t> datagram,
                       const platform::Received &got);
    // key null: a plain answer; otherwise sealed with key, echoing the request's stamp.
    void reply(const proto::Header &h, const platform::Received &request,
               const seal::Key *key = nullptr, std::uint64_t stamp = 0);
    void dispatch(const proto::Message &m);

    platform::UdpSocket m_sock; // used by the receiver thread only
    platform::Waker m_waker;
    std::uint16_t m_port;
    DuplicateTable &m_seen;
    ReplayGuard &m_guard;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    // Receive buffer and the zero-terminated copies of texts handed to handlers.
    std::array<std::uint8_t, proto::kMaxDatagram + 1> m_buf{};
    std::array<char, proto::kMaxDatagram + 8> m_texts{};
    std::array<std::uint8_t, proto::kMaxDatagram> m_opened{};
};

void Listener::run()
{
    t_receiver = this;
    while (!m_stop.load() && m_sock)
        receiveOne();
    closeSocketNow(); // the port is free as soon as the thread ends
    t_receiver = nullptr;
}

void Listener::receiveOne()
{
    platform::Received got;
    switch (m_sock.receive(m_buf, got)) {
    case platform::IoStatus::Ok:
        break;
    case platform::IoStatus::Failed:
        // Not expected from a bound socket; do not spin on it while waiting to be stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    default: // woken or timed out (the caller looks at the stop flag), or a transient error
        return;
    }
    if (got.truncated) // larger than any datagram of ours
        return;
    const std::span<const std::uint8_t> datagram(m_buf.data(), got.size);
    const keys::State keyState = keys::current();
    if (keyState.error != VADUV_OK)
        return; // the key could not be had: take nothing rather than take it unchecked
    if (keyState.ring)
        return receiveSealed(*keyState.ring, datagram, got);
    const auto m = proto::decode(datagram);
    if (!m)
        return;
    const proto::Type t = m->header.type;
    if (t != proto::Type::Ping && !proto::isRequest(t))
        return; // a stray pong or ack: never answered
    // Acknowledge first: the sender's latency does not include the handler.
    reply(m->header, got);
    if (t != proto::Type::Ping && m_seen.insert(m->header.sender, m->header.sequence))
        dispatch(*m);
}

// With a key only sealed datagrams count (pings too), and a request is taken once: the
// replay guard decides whether it is new, a retransmission to acknowledge again, or a replay.
void Listener::receiveSealed(const seal::KeyRing &ring, std::span<const std::uint8_t> datagram,
                             const platform::Received &got)
{
    const auto opened = seal::open(ring, datagram, m_opened);
    if (!opened)
        return;
    const auto m = proto::decode(opened->plain);
    if (!m)
        return;
    const proto::Type t = m->header.type;
    if (t != proto::Type::Ping && !proto::isRequest(t))
        return;
    // Answer with the key the request came with, so both keys work during a rotation.
    const seal::Key &key = opened->withNext ? *ring.next : ring.current;
    const std::int64_t now = ReplayGuard::wallClockUs();
    const auto stamp = std::int64_t(opened->stamp);
    if (t == proto::Type::Ping) {
        if (m_guard.fresh(stamp, now))
            reply(m->header, got, &key, opened->stamp);
        return;
    }
    switch (m_guard.check(m->header.sender, m->header.sequence, stamp, now)) {
    case ReplayGuard::Verdict::Refused:
        return;
    case ReplayGuard::Verdict::Retransmission:
        reply(m->header, got, &key, opened->stamp);
        return;
    case ReplayGuard::Verdict::New:
        reply(m->header, got, &key, opened->stamp);
        dispatch(*m);
        return;
    }
}

void Listener::reply(const proto::Header &h, const platform::Received &request,
                     const seal::Key *key, std::uint64_t stamp)
{
    proto::Message answer;
    answer.header = {proto::replyType(h.type), h.sender, h.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(answer, plain);
    std::span<const std::uint8_t> out(plain.data(), size);
    // Sealed, an answer is as large as a sealed ping: never larger than what it answers.
    std::array<std::uint8_t, proto::kHeaderSize + seal::kOverhead> sealed;
    if (key) {
        const std::size_t n = seal::seal(*key, stamp, out, sealed);
        if (n == 0)
            return;
        out = std::span<const std::uint8_t>(sealed.data(), n);
    }
    // A lost reply is a lost datagram: the sender retransmits.
    (void)m_sock.replyTo(request, out);
}

void Listener::dispatch(const proto::Message &m)
{
    // Zero-terminated copies; every text of a datagram fits since the datagram held them.
    std::size_t used = 0;
    auto copy = [&](std::string_view s) {
        char *p = m_texts.data() + used;
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        used += s.size() + 1;
        return static_cast<const char *>(p);
    };
    switch (m.header.type) {
    case proto::Type::Start:
    case proto::Type::Stop:
    case proto::Type::SetFields: {
        const TCommandCallback cb = g_onCommand.load();
        if (!cb)
            return;
        const char *command = m.header.type == proto::Type::Start ? VADUV_CMD_RECORD
            : m.header.type == proto::Type::Stop                   ? VADUV_CMD_STOP_REC
                                                                   : VADUV_CMD_SET_FIELDS;
        const proto::Call &c = m.call;
        const char *recorder = copy(c.recorderId);
        const char *extension = copy(c.extension);
        const char *user = copy(c.user);
        const char *comment = copy(c.comment);
        const char *dialed = copy(c.dialedNumber);
        const char *caller = copy(c.callerId);
        // The handler takes the low 16 bits, read as signed.
        cb(command, recorder, std::int16_t(std::uint16_t(std::uint32_t(c.channel))), extension,
           user, comment, dialed, caller, std::int16_t(std::uint16_t(std::uint32_t(c.callType))));
        break;
    }
    case proto::Type::Status: {
        const TStatusCallback cb = g_onStatus.load();
        if (!cb)
            return;
        const proto::Status &s = m.status;
        const char *recorder = copy(s.recorderId);
        const char *extension = copy(s.extension);
        cb(VADUV_CMD_STATUS, recorder, s.channel, extension, s.status);
        break;
    }
    default:
        break;
    }
}

// The listener on port, running; nullptr with the reason set when it cannot be had.
std::unique_ptr<Listener> bindListener(std::uint16_t port, DuplicateTable &seen,
                                       ReplayGuard &guard, int &error)
{
    platform::UdpSocket sock = platform::UdpSocket::open();
    if (!sock) {
        error = VADUV_ERR_SYSTEM;
        return nullptr;
    }
    switch (sock.bind(port)) {
    case platform::IoStatus::Ok: break;
    case platform::IoStatus::InUse: error = VADUV_ERR_PORT_IN_USE; return nullptr;
    case platform::IoStatus::Denied: error = VADUV_ERR_PERMISSION; return nullptr;
    default: error = VADUV_ERR_SYSTEM; return nullptr;
    }
    const std::uint16_t bound = sock.localPort();
    platform::Waker waker = platform::Waker::open(bound);
    if (bound == 0 || !waker) {
        error = VADUV_ERR_SYSTEM;
        return nullptr;
    }
    // Whatever was sent before this bind may have been taken by whoever held the port then
    // (another process, or this one before a Disable): sealed requests stamped earlier are
    // refused.
    guard.refuseOlderThan(ReplayGuard::wallClockUs());
    auto l = std::make_unique<Listener>(std::move(sock), std::move(waker), bound, seen, guard);
    l->start();
    return l;
}

// Who listens. Enable and Disable from ordinary threads hold the mutex for their whole
// work, joins included. A handler (on a receiver thread) never joins: a thread that joins us
// would wait for the handler while the handler waited for the mutex. It takes the mutex only
// by trying, and gives up once its own listener is being stopped by whoever holds it.
class Control {
public:
    // At exit: stop and join the receiver, so no handler runs while the process tears down.
    void shutdown()
    {
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (acquire(lock))
            stopAll(t_receiver != nullptr);
    }

    int enable(std::uint16_t port)
    {
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (!acquire(lock))
            return fail(VADUV_ERR_BUSY);
        const bool inHandler = t_receiver != nullptr;
        stopAll(inHandler);
        // Never listen unprotected when a key was meant; like a failed bind, nothing listens.
        const keys::State keyState = keys::current();
        if (keyState.error != VADUV_OK)
            return fail(keyState.error);
        // From a handler another listener may still be closing its socket: give it a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        int error = VADUV_OK;
        for (;;) {
            m_current = bindListener(port, m_seen, m_guard, error);
            if (m_current || !inHandler || error != VADUV_ERR_PORT_IN_USE
                || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return m_current ? 0 : fail(error);
    }

    int disable()
    {
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (!acquire(lock))
            return 0; // we are being stopped already
        stopAll(t_receiver != nullptr);
        return 0;
    }

    std::uint16_t port()
    {
        std::lock_guard lock(m_mutex);
        return m_current ? m_current->port() : 0;
    }

private:
    bool acquire(std::unique_lock<std::mutex> &lock)
    {
        if (!t_receiver) {
            lock.lock();
            return true;
        }
        while (!lock.try_lock()) {
            if (t_receiver->stopping())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // With the mutex held. From a handler: stop without waiting, keep them for a later join.
    void stopAll(bool inHandler)
    {
        if (m_current) {
            m_current->requestStop();
            if (m_current.get() == t_receiver)
                m_current->closeSocketNow();
            m_stopped.push_back(std::move(m_current));
        }
        if (inHandler)
            return;
        for (auto &l : m_stopped)
            l->requestStop();
        m_stopped.clear(); // each destructor joins its thread
    }

    std::mutex m_mutex;
    DuplicateTable m_seen; // outlives every listener, and survives Disable/Enable
    ReplayGuard m_guard;   // the same, for sealed requests
    std::unique_ptr<Listener> m_current;
    std::vector<std::unique_ptr<Listener>> m_stopped;
};

Control &control()
{
    // Never destroyed, so a call racing with exit still finds it; an exit hook stops the
    // listener instead, ordered like a static destructor.
    alignas(Control) static unsigned char storage[sizeof(Control)];
    static Control *const c = [] {
        Control *p = ::new (storage) Control;
        platform::atProcessExit([] { control().shutdown(); });
        return p;
    }();
    return *c;
}

} // namespace

int enable(std::uint16_t port)
{
    return control().enable(port);
}

int disable()
{
    return control().disable();
}

std::uint16_t boundPort()
{
    return control().port();
}

void setCallbacks(TCommandCallback onCommand, TStatusCallback onStatus)
{
    g_onCommand.store(onCommand);
    g_onStatus.store(onStatus);
}

} // namespace vaduv
