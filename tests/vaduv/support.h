// SPDX-License-Identifier: MIT
// Helpers shared by the library's tests: free ports, a raw UDP peer, handler recording.
#ifndef VADUV_TESTS_SUPPORT_H
#define VADUV_TESTS_SUPPORT_H

#include "defines.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vaduv::test {

using namespace std::chrono_literals;

#ifdef _WIN32
using SocketHandle = SOCKET;
#else
using SocketHandle = int;
#endif

// True when the tests run under Wine, whose Winsock lacks a few things Windows has; a test
// leaves out only the part Wine cannot do, and says so.
bool underWine();

// Closes a socket of the tests' own (close, or closesocket on Windows).
void closeSocket(SocketHandle s);

// A UDP port that nothing was bound to a moment ago (IPv4 and IPv6).
std::uint16_t freeUdpPort();

// Enables the library's listener on some free port; 0 when none could be had.
std::uint16_t enableOnFreePort();

// A plain dual-stack UDP socket on an ephemeral port, for crafting datagrams and relaying.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    SocketHandle fd() const { return m_fd; }
    std::uint16_t port() const;
    bool sendTo(const std::vector<std::uint8_t> &bytes, std::uint16_t port,
                const char *ip = "::1");
    bool sendTo(const std::vector<std::uint8_t> &bytes, const sockaddr_in6 &to);
    // A datagram within timeout, or nullopt.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout,
                                                     sockaddr_in6 *from = nullptr);

private:
    SocketHandle m_fd;
};

sockaddr_in6 loopback(std::uint16_t port);

struct Command {
    std::string command, recorderId;
    std::int16_t channel = 0;
    std::string extension, user, comment, dialedNumber, callerId;
    std::int16_t callType = 0;
};

struct StatusReport {
    std::string command, recorderId;
    std::int32_t channel = 0;
    std::string extension;
    std::int16_t status = 0;
};

// Collects what the handlers receive; install() registers both slots.
class Recorder {
public:
    static Recorder &instance();
    static void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                                     const char *extension, const char *user, const char *comment,
                                     const char *dialedNumber, const char *callerId,
                                     int16_t callType);
    static void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                                    const char *extension, int16_t status);

    void clear();
    std::vector<Command> commands();
    std::vector<StatusReport> reports();
    // Waits until pred(commands, reports) holds, at most timeout.
    bool waitFor(const std::function<bool(const std::vector<Command> &,
                                          const std::vector<StatusReport> &)> &pred,
                 std::chrono::milliseconds timeout = 3s);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Command> m_commands;
    std::vector<StatusReport> m_reports;
};

} // namespace vaduv::test

#endif // VADUV_TESTS_SUPPORT_H
