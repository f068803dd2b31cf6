// SPDX-License-Identifier: MIT
#include "listener.h"

#include "debug.h"
#include "duplicates.h"
#include "error.h"
#include "sealed/identity_keys.h"
#include "sealed/keys.h"
#include "per_process.h"
#include "platform.h"
#include "protocol.h"
#include "sealed/admission.h"
#include "sealed/link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vaduv {
namespace {

std::atomic<TCommandCallback> g_onCommand{nullptr};
std::atomic<TStatusCallback> g_onStatus{nullptr};

// Counts forks into children; a receiver loop that finds itself in a child (a handler forked
// and returned there) stops, for the child owns no listener.
std::atomic<unsigned> g_forks{0};

class Listener;
thread_local Listener *t_receiver = nullptr; // the listener whose thread this is, if any

// The duplicate table's hash secret.
std::array<std::uint8_t, 16> randomSecret()
{
    std::array<std::uint8_t, 16> s{};
    if (!platform::randomBytes(s)) {
        // No entropy source: the clock's bits still differ per run, which beats a constant.
        auto t = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < s.size(); ++i, t = t * 0x9E3779B97F4A7C15ull + 1)
            s[i] = std::uint8_t(t >> 56);
    }
    return s;
}

void drop(const platform::Received &got, const char *why)
{
    if (!debugEnabled())
        return;
    // The datagram's real size, also for one larger than our buffer.
    const std::string size = got.length != 0 ? std::to_string(got.length)
                                             : "more than " + std::to_string(got.size);
    debugLine("listener dropped %s bytes from %s: %s", size.c_str(),
              platform::toText(got.from).c_str(), why);
}

bool isCommand(proto::Type t)
{
    return t == proto::Type::Start || t == proto::Type::Stop || t == proto::Type::SetFields;
}

class Listener {
public:
    // seen and handlerMutex belong to the Control, which outlives every listener.
    Listener(platform::UdpSocket sock, platform::Waker waker, std::uint16_t port,
             DuplicateTable &seen, std::mutex &handlerMutex)
        : m_sock(std::move(sock)), m_waker(std::move(waker)), m_port(port), m_seen(seen),
          m_handlerMutex(handlerMutex)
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
    // The receiver thread has ended: joining it costs nothing.
    bool finished() const { return m_finished.load(); }
    std::uint16_t port() const { return m_port; }

private:
    // The handlers registered when a datagram arrived.
    struct Handlers {
        TCommandCallback onCommand = g_onCommand.load();
        TStatusCallback onStatus = g_onStatus.load();
        // The one that takes a request of type t (null: nobody takes it).
        Handlers forType(proto::Type t) const
        {
            return {isCommand(t) ? onCommand : nullptr,
                    t == proto::Type::Status ? onStatus : nullptr};
        }
        explicit operator bool() const { return onCommand || onStatus; }
    };

    void run();
    // Still the listener it was made as: neither stopped nor in a forked child.
    bool running() const
    {
        return !m_stop.load() && m_sock && m_forks == g_forks.load(std::memory_order_relaxed);
    }
    void receiveBatch();
    void handle(std::span<const std::uint8_t> datagram, const platform::Received &got);
    void receivePlain(std::span<const std::uint8_t> datagram, const platform::Received &got);
    void receiveSealed(const sealed::Keys &keys, std::span<const std::uint8_t> datagram,
                       const platform::Received &got);
    void reply(const proto::Header &h, const platform::Received &request);
    void send(std::span<const std::uint8_t> answer, const platform::Received &request);
    void flushReplies();
    void dispatch(const proto::Message &m, Handlers handlers);

    platform::UdpSocket m_sock; // used by the receiver thread only
    platform::Waker m_waker;
    std::uint16_t m_port;
    DuplicateTable &m_seen;
    sealed::Admission m_admission; // this bind's instance: made after the port was bound
    std::mutex &m_handlerMutex;
    const unsigned m_forks = g_forks.load();
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;

    // The datagrams of one batch (a byte more than the protocol allows, to tell one too
    // large), and their envelopes.
    std::array<std::array<std::uint8_t, proto::kMaxDatagram + 1>, platform::kBatch> m_bufs{};
    std::array<platform::Received, platform::kBatch> m_got{};
    // Answers not sent yet, sent together by flushReplies().
    std::array<std::array<std::uint8_t, proto::kMaxDatagram>, platform::kBatch> m_replyBytes{};
    std::array<platform::Reply, platform::kBatch> m_replies{};
    std::size_t m_pending = 0;
    // How many datagrams to ask the next receive for. Asking for more than are queued costs
    // the system a failed attempt in every call: one while they come one at a time, doubling
    // while every call fills what it asked for, back to what came once a call falls short.
    std::size_t m_width = 1;
    // The zero-terminated copies of texts handed to handlers.
    std::array<char, proto::kMaxDatagram + 8> m_texts{};
};

void Listener::run()
{
    t_receiver = this;
    platform::nameThisThread("vaduv-listener");
    while (running())
        receiveBatch();
    closeSocketNow(); // the port is free as soon as the thread ends
    t_receiver = nullptr;
    m_finished.store(true);
}

// The datagrams that are ready, up to a batch, each handled in the order they arrived; the
// answers they produced go out together, and before any handler runs.
void Listener::receiveBatch()
{
    std::array<std::span<std::uint8_t>, platform::kBatch> slots;
    for (std::size_t i = 0; i < m_width; ++i)
        slots[i] = m_bufs[i];
    std::size_t count = 0;
    const platform::IoStatus received =
        m_sock.receiveMany(std::span(slots).first(m_width), std::span(m_got).first(m_width), count);
    if (received == platform::IoStatus::Ok)
        m_width = count == m_width ? std::min(2 * m_width, platform::kBatch) : std::max<std::size_t>(count, 1);
    switch (received) {
    case platform::IoStatus::Ok:
        break;
    case platform::IoStatus::Failed:
        // Not expected from a bound socket; do not spin on it while waiting to be stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    default: // woken or timed out (the caller looks at the stop flag), or a transient error
        return;
    }
    for (std::size_t i = 0; i < count && running(); ++i) {
        const platform::Received &got = m_got[i];
        if (got.truncated || got.size > proto::kMaxDatagram)
            drop(got, "larger than any datagram of the protocol");
        else
            handle(std::span<const std::uint8_t>(m_bufs[i].data(), got.size), got);
    }
    // What was answered before a stop still goes out; a forked child sends nothing.
    if (m_forks == g_forks.load(std::memory_order_relaxed))
        flushReplies();
}

// One datagram, handled by the form the key configuration asks for.
void Listener::handle(std::span<const std::uint8_t> datagram, const platform::Received &got)
{
    // A copy held by value, so a handler that changes the key cannot free the ring still in
    // use here. Not the per-thread cache the senders use: a child forked while this thread
    // held a reference there would keep the ring, key included, where nothing can release it.
    const keys::State keyState = keys::current();
    if (keyState.error != VADUV_OK)
        return drop(got, "the key could not be read"); // take nothing rather than take it unchecked
    if (keyState.peers) {
        // The peers file as it stands now (looked at again at most once a second).
        const auto table = keyState.peers->get();
        if (!table)
            return drop(got, "the peers file could not be used");
        return receiveSealed(sealed::IdentityKeys(*table), datagram, got);
    }
    if (keyState.ring)
        return receiveSealed(sealed::RingKeys(*keyState.ring), datagram, got);
    receivePlain(datagram, got);
}

void Listener::receivePlain(std::span<const std::uint8_t> datagram, const platform::Received &got)
{
    const auto m = proto::decode(datagram);
    if (!m)
        return drop(got, "malformed");
    const proto::Type t = m->header.type;
    if (t == proto::Type::Ping) {
        reply(m->header, got);
        return;
    }
    if (!proto::isRequest(t))
        return drop(got, "an answer, not a request"); // a stray pong or ack is never answered
    // A request nobody can take is neither acknowledged nor remembered: the sender gets -1
    // rather than a 0 for a command that was lost, and its retransmission is handled should
    // a handler be registered meanwhile.
    const Handlers handlers = Handlers{}.forType(t);
    if (!handlers)
        return drop(got, "no handler registered for it (not acknowledged)");
    // Acknowledge first: the sender's latency does not include the handler.
    reply(m->header, got);
    if (!m_seen.insert(m->header.sender, m->header.sequence)) {
        if (debugEnabled())
            debugLine("listener acknowledged a repeat of request %u from sender %016llx again, "
                      "not handled again",
                      unsigned(m->header.sequence), static_cast<unsigned long long>(m->header.sender));
        return;
    }
    dispatch(*m, handlers);
}

// With a key only sealed datagrams count (pings too); the admission decides what each is.
void Listener::receiveSealed(const sealed::Keys &keys, std::span<const std::uint8_t> datagram,
                             const platform::Received &got)
{
    const Handlers handlers;
    const auto d = m_admission.admit(keys, got, m_port, datagram,
                                     {handlers.onCommand != nullptr, handlers.onStatus != nullptr});
    using Kind = sealed::Admission::Decision::Kind;
    if (d.kind == Kind::Drop)
        return drop(got, d.why);
    if (d.kind == Kind::Answer && d.message.header.type != proto::Type::Ping && debugEnabled())
        debugLine("listener answered %s: %s", platform::toText(got.from).c_str(), d.why);
    // Acknowledge first: the sender's latency does not include the handler.
    send(d.answer, got);
    if (d.kind == Kind::Run)
        dispatch(d.message, handlers.forType(d.message.header.type));
}

void Listener::reply(const proto::Header &h, const platform::Received &request)
{
    proto::Message answer;
    answer.header = {proto::replyType(h.type), h.sender, h.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(answer, plain);
    send(std::span<const std::uint8_t>(plain.data(), size), request);
}

// Queued with the batch's other answers; sent by flushReplies().
void Listener::send(std::span<const std::uint8_t> answer, const platform::Received &request)
{
    if (answer.size() > m_replyBytes[0].size()) { // never made; sent alone, in its turn
        flushReplies();
        if (m_sock.replyTo(request, answer) != platform::IoStatus::Ok && debugEnabled())
            debugLine("listener could not answer %s", platform::toText(request.from).c_str());
        return;
    }
    if (m_pending == m_replies.size())
        flushReplies();
    auto &bytes = m_replyBytes[m_pending];
    std::memcpy(bytes.data(), answer.data(), answer.size());
    m_replies[m_pending++] = {&request, std::span<const std::uint8_t>(bytes.data(), answer.size())};
}

void Listener::flushReplies()
{
    const std::size_t n = std::exchange(m_pending, 0);
    if (n == 0 || !m_sock)
        return;
    std::array<platform::IoStatus, platform::kBatch> status;
    m_sock.replyMany(std::span(m_replies).first(n), std::span(status).first(n));
    // A lost reply is a lost datagram: the sender retransmits.
    if (debugEnabled())
        for (std::size_t i = 0; i < n; ++i)
            if (status[i] != platform::IoStatus::Ok)
                debugLine("listener could not answer %s",
                          platform::toText(m_replies[i].request->from).c_str());
}

void Listener::dispatch(const proto::Message &m, Handlers handlers)
{
    // Every answer so far is on its way before the handler runs, this request's among them:
    // the sender's latency does not include the handler, and a handler that ends the
    // process or the listener loses no answer.
    flushReplies();
    const TCommandCallback onCommand = handlers.onCommand;
    const TStatusCallback onStatus = handlers.onStatus;
    // Zero-terminated copies; every text of a datagram fits since the datagram held them.
    std::size_t used = 0;
    auto copy = [&](std::string_view s) {
        char *p = m_texts.data() + used;
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        used += s.size() + 1;
        return static_cast<const char *>(p);
    };
    if (onCommand) {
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
        // One handler at a time in the process, whichever listener delivers it (a handler may
        // have started another listener before it returned).
        std::lock_guard one(m_handlerMutex);
        // The handler takes the low 16 bits, read as signed.
        onCommand(command, recorder, std::int16_t(std::uint16_t(std::uint32_t(c.channel))),
                  extension, user, comment, dialed, caller,
                  std::int16_t(std::uint16_t(std::uint32_t(c.callType))));
    } else if (onStatus) {
        const proto::Status &s = m.status;
        const char *recorder = copy(s.recorderId);
        const char *extension = copy(s.extension);
        std::lock_guard one(m_handlerMutex);
        onStatus(VADUV_CMD_STATUS, recorder, s.channel, extension, s.status);
    }
}

// The listener on port, running; nullptr with the reason set when it cannot be had.
std::unique_ptr<Listener> bindListener(std::uint16_t port, DuplicateTable &seen,
                                       std::mutex &handlerMutex, int &error)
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
    // A new sealed instance with each bind (the Listener's admission): whatever an earlier
    // one took was meant for that one, and is never run here.
    auto l = std::make_unique<Listener>(std::move(sock), std::move(waker), bound, seen,
                                        handlerMutex);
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
            return fail(keyState.error, keyState.detail);
        if (keyState.peers && !keyState.peers->get())
            return fail(VADUV_ERR_PEERS_FILE,
                        keyState.peers->path() + ": " + keyState.peers->problem().text());
        // From a handler another listener may still be closing its socket: give it a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        int error = VADUV_OK;
        for (;;) {
            m_current = bindListener(port, m_seen, m_handlerMutex, error);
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

    // With the mutex held. From a handler: stop without waiting; receivers that have ended
    // are joined at once (that costs nothing), the rest by a later call.
    void stopAll(bool inHandler)
    {
        if (m_current) {
            m_current->requestStop();
            if (m_current.get() == t_receiver)
                m_current->closeSocketNow();
            m_stopped.push_back(std::move(m_current));
        }
        for (auto &l : m_stopped)
            l->requestStop();
        if (inHandler) // each destructor joins its thread
            std::erase_if(m_stopped, [](const auto &l) {
                return l.get() != t_receiver && l->finished();
            });
        else
            m_stopped.clear();
    }

    std::mutex m_mutex;
    std::mutex m_handlerMutex; // held while a handler runs
    DuplicateTable m_seen{randomSecret()}; // outlives every listener, survives Disable/Enable
    std::unique_ptr<Listener> m_current;
    std::vector<std::unique_ptr<Listener>> m_stopped;
};

// In a forked child, on the thread that forked (perhaps inside a handler): it is no receiver
// there, and a receiver loop it returns to ends.
void listenerInChild()
{
    g_forks.fetch_add(1);
    t_receiver = nullptr;
}

Control &control()
{
    static std::atomic<bool> hooked{false};
    if (!hooked.exchange(true)) {
        platform::onForkChild(&listenerInChild);
        // The Control is never destroyed, so a call racing with exit still finds it; this
        // stops the listener instead, ordered like a static destructor.
        platform::atProcessExit([] {
            if (Control *c = PerProcess<Control>::peek())
                c->shutdown();
        });
    }
    return PerProcess<Control>::get();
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
