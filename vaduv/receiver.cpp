// SPDX-License-Identifier: MIT
#include "receiver.h"

#include "debug.h"
#include "error.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace vaduv {
namespace {

// Counts forks into children; a receiver loop that finds itself in a child (a handler forked
// and returned there) stops, for the child owns no receiver.
std::atomic<unsigned> g_forks{0};

thread_local Receiver *t_receiver = nullptr; // the receiver whose thread this is, if any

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

} // namespace

std::unique_ptr<Receiver> Receiver::bind(std::uint16_t port, DuplicateTable &seen,
                                         std::mutex &oneHandler, int &error)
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
    // A new sealed instance with each bind (the admission): whatever an earlier one took was
    // meant for that one, and is never run here.
    auto r = std::make_unique<Receiver>(std::move(sock), std::move(waker), bound, seen, oneHandler);
    r->m_thread = std::thread(&Receiver::run, r.get());
    return r;
}

Receiver::Receiver(platform::UdpSocket sock, platform::Waker waker, std::uint16_t port,
                   DuplicateTable &seen, std::mutex &oneHandler)
    : m_sock(std::move(sock)), m_waker(std::move(waker)), m_port(port), m_seen(seen),
      m_oneHandler(oneHandler), m_forks(g_forks.load())
{
    // The instance counts from the bind, before the thread starts: a restarted listener is
    // told apart by when it was bound.
    admissionFor(keys::current());
}

Receiver::~Receiver()
{
    requestStop();
    join();
}

Receiver *Receiver::ofThisThread()
{
    return t_receiver;
}

void Receiver::inForkedChild()
{
    g_forks.fetch_add(1);
    t_receiver = nullptr;
}

void Receiver::requestStop()
{
    if (!m_stop.exchange(true))
        m_waker.wake();
}

void Receiver::join()
{
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // exit() from a handler: the thread ends with the process
    else
        m_thread.join();
}

bool Receiver::running() const
{
    return !m_stop.load() && m_sock && m_forks == g_forks.load(std::memory_order_relaxed);
}

void Receiver::run()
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
void Receiver::receiveBatch()
{
    std::array<std::span<std::uint8_t>, platform::kBatch> slots;
    for (std::size_t i = 0; i < m_width; ++i)
        slots[i] = m_bufs[i];
    std::size_t count = 0;
    const platform::IoStatus received =
        m_sock.receiveMany(std::span(slots).first(m_width), std::span(m_got).first(m_width), count);
    switch (received) {
    case platform::IoStatus::Ok:
        m_width = count == m_width ? std::min(2 * m_width, platform::kBatch)
                                   : std::max<std::size_t>(count, 1);
        break;
    case platform::IoStatus::Failed:
        // Not expected from a bound socket; do not spin on it while waiting to be stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    default: // woken or timed out (the caller looks at the stop flag), or a transient error
        // Sessions of a replaced configuration, or of a peer no longer listed, end while idle too.
        if (sealed::SessionAdmission *admission = admissionFor(keys::current()))
            admission->tick();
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
        m_answers.flush();
}

// One datagram, handled by the form the key configuration asks for.
void Receiver::handle(std::span<const std::uint8_t> datagram, const platform::Received &got)
{
    // A copy held by value, so a handler that changes the key cannot free the ring still in
    // use here. Not the per-thread cache the senders use: a child forked while this thread
    // held a reference there would keep the ring, key included, where nothing can release it.
    const keys::State keyState = keys::current();
    if (keyState.error != VADUV_OK)
        return drop(got, "the key could not be read"); // take nothing rather than take it unchecked
    if (sealed::SessionAdmission *admission = admissionFor(keyState))
        return receiveSealed(*admission, datagram, got);
    receivePlain(datagram, got);
}

sealed::SessionAdmission *Receiver::admissionFor(const keys::State &keyState)
{
    if (m_admission && m_keysGeneration == keyState.generation)
        return m_admission.get();
    m_admission.reset();
    m_keysGeneration = keyState.generation;
    if (keyState.error != VADUV_OK || !keyState.sessions)
        return nullptr;
    sealed::SessionAdmission::Config c;
    c.keys = keyState.ring.get();
    c.pattern = noise::Pattern::NNpsk0;
    if (keyState.peers) {
        const identity::Identity &own = keyState.peers->own();
        c.pattern = c.keys ? noise::Pattern::IKpsk2 : noise::Pattern::IK;
        c.identity = &own.current;
        c.nextIdentity = own.next ? &*own.next : nullptr;
        c.peers = [watch = keyState.peers] { return watch->get(); };
    }
    m_admission = std::make_unique<sealed::SessionAdmission>(c);
    return m_admission.get();
}

void Receiver::receivePlain(std::span<const std::uint8_t> datagram, const platform::Received &got)
{
    const auto m = proto::decode(datagram);
    if (!m)
        return drop(got, "malformed");
    const proto::Type t = m->header.type;
    if (t == proto::Type::Ping) {
        acknowledge(m->header, got);
        return;
    }
    if (!proto::isRequest(t))
        return drop(got, "an answer, not a request"); // a stray pong or ack is never answered
    // A request nobody can take is neither acknowledged nor remembered: the sender gets -1
    // rather than a 0 for a command that was lost, and its retransmission is handled should
    // a handler be registered meanwhile.
    const Handlers handlers = Handlers::registered().forType(t);
    if (!handlers)
        return drop(got, "no handler registered for it (not acknowledged)");
    // Acknowledge first: the sender's latency does not include the handler.
    acknowledge(m->header, got);
    if (!m_seen.insert(m->header.sender, m->header.sequence)) {
        if (debugEnabled())
            debugLine("listener acknowledged a repeat of request %u from sender %016llx again, "
                      "not handled again",
                      unsigned(m->header.sequence), static_cast<unsigned long long>(m->header.sender));
        return;
    }
    deliver(*m, handlers);
}

// With a key only sealed datagrams count (pings too); the admission decides what each is.
void Receiver::receiveSealed(sealed::SessionAdmission &admission, std::span<const std::uint8_t> datagram,
                             const platform::Received &got)
{
    const Handlers handlers = Handlers::registered();
    const auto d = admission.decide(datagram, got, m_port,
                                    {handlers.onCommand != nullptr, handlers.onStatus != nullptr});
    using Kind = sealed::SessionAdmission::Decision::Kind;
    if (d.kind == Kind::Drop)
        return drop(got, d.why);
    if (d.kind == Kind::Answer && d.message.header.type != proto::Type::Ping && debugEnabled())
        debugLine("listener answered %s: %s", platform::toText(got.from).c_str(), d.why);
    // Acknowledge first: the sender's latency does not include the handler.
    m_answers.add(d.answer, got);
    if (d.kind == Kind::Run)
        deliver(d.message, handlers.forType(d.message.header.type));
}

// The plain answer to a ping or a request: its header, with the answer's type.
void Receiver::acknowledge(const proto::Header &h, const platform::Received &request)
{
    proto::Message answer;
    answer.header = {proto::replyType(h.type), h.sender, h.sequence};
    std::array<std::uint8_t, proto::kHeaderSize> plain;
    const std::size_t size = proto::encode(answer, plain);
    m_answers.add(std::span<const std::uint8_t>(plain.data(), size), request);
}

void Receiver::deliver(const proto::Message &m, Handlers handlers)
{
    // Every answer so far is on its way before the handler runs, this request's among them:
    // the sender's latency does not include the handler, and a handler that ends the
    // process or the listener loses no answer.
    m_answers.flush();
    m_delivery.deliver(m, handlers, m_oneHandler);
}

} // namespace vaduv
