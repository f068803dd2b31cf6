// SPDX-License-Identifier: MIT
#include "listener.h"

#include "duplicates.h"
#include "error.h"
#include "per_process.h"
#include "platform.h"
#include "receiver.h"
#include "sealed/keys.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vaduv {
namespace {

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
            stopAll(Receiver::ofThisThread() != nullptr);
    }

    int enable(std::uint16_t port)
    {
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (!acquire(lock))
            return fail(VADUV_ERR_BUSY);
        const bool inHandler = Receiver::ofThisThread() != nullptr;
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
            m_current = Receiver::bind(port, m_seen, m_oneHandler, error);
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
        stopAll(Receiver::ofThisThread() != nullptr);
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
        if (!Receiver::ofThisThread()) {
            lock.lock();
            return true;
        }
        while (!lock.try_lock()) {
            if (Receiver::ofThisThread()->stopping())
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
            if (m_current.get() == Receiver::ofThisThread())
                m_current->closeSocketNow();
            m_stopped.push_back(std::move(m_current));
        }
        for (auto &l : m_stopped)
            l->requestStop();
        if (inHandler) // each destructor joins its thread
            std::erase_if(m_stopped, [](const auto &l) {
                return l.get() != Receiver::ofThisThread() && l->finished();
            });
        else
            m_stopped.clear();
    }

    std::mutex m_mutex;
    std::mutex m_oneHandler; // held while a handler runs
    DuplicateTable m_seen{randomSecret()}; // outlives every listener, survives Disable/Enable
    std::unique_ptr<Receiver> m_current;
    std::vector<std::unique_ptr<Receiver>> m_stopped;
};

Control &control()
{
    static std::atomic<bool> hooked{false};
    if (!hooked.exchange(true)) {
        platform::onForkChild(&Receiver::inForkedChild);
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

} // namespace vaduv
