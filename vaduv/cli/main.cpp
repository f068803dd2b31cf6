// SPDX-License-Identifier: MIT
// vaduv: a command-line peer of the library, for integrators and end-to-end tests.
#include "defines.h"
#include "text.h"

#include <netdb.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vaduv::cli::cp1252ToUtf8;
using vaduv::cli::quoted;

constexpr int kFailed = 1; // the peer did not answer, or the port could not be bound
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage:\n"
    "  vaduv listen PORT\n"
    "      print every command and status report received on PORT, one line each\n"
    "  vaduv ping HOST PORT\n"
    "      print the round trip in milliseconds\n"
    "  vaduv start|stop|fields HOST PORT [--recorder X] [--channel N] [--extension X]\n"
    "        [--user X] [--comment X] [--dialed X] [--caller X] [--type N]\n"
    "      send a start, stop or set-fields request (type: 0 incoming, 1 outgoing;\n"
    "      default 0 for start and stop, 1 for fields)\n"
    "  vaduv status HOST PORT [--recorder X] [--channel N] [--extension X] [--status N]\n"
    "      send a status report\n"
    "HOST is an IPv4 or IPv6 address or a host name. Texts are taken as UTF-8 and sent\n"
    "in Windows-1252; received texts are shown in UTF-8. Exit status: 0 success,\n"
    "1 no answer or port not available, 2 bad arguments.\n";

int usageError(const std::string &message)
{
    std::fprintf(stderr, "vaduv: %s\nTry 'vaduv --help'.\n", message.c_str());
    return kUsage;
}

// Decimal only, optional sign, nothing else around it.
std::optional<long long> parseInteger(std::string_view s, long long lo, long long hi)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    if (i == s.size())
        return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > hi - lo + 1) // far outside every range we accept; stops overflow early
            return std::nullopt;
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<std::uint16_t> parsePort(std::string_view s)
{
    const auto v = parseInteger(s, 1, 65535);
    return v ? std::optional<std::uint16_t>(std::uint16_t(*v)) : std::nullopt;
}

void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout); // readers follow us through a pipe
}

void VADUV_CALL onCommand(const char *command, const char *recorderId, int16_t channel,
                          const char *extension, const char *user, const char *comment,
                          const char *dialedNumber, const char *callerId, int16_t callType)
{
    printLine(std::string(command) + " recorder=" + quoted(cp1252ToUtf8(recorderId))
              + " channel=" + std::to_string(channel)
              + " extension=" + quoted(cp1252ToUtf8(extension))
              + " user=" + quoted(cp1252ToUtf8(user))
              + " comment=" + quoted(cp1252ToUtf8(comment))
              + " dialed=" + quoted(cp1252ToUtf8(dialedNumber))
              + " caller=" + quoted(cp1252ToUtf8(callerId))
              + " type=" + std::to_string(callType));
}

void VADUV_CALL onStatus(const char *command, const char *recorderId, int32_t channel,
                         const char *extension, int16_t status)
{
    printLine(std::string(command) + " recorder=" + quoted(cp1252ToUtf8(recorderId))
              + " channel=" + std::to_string(channel)
              + " extension=" + quoted(cp1252ToUtf8(extension))
              + " status=" + std::to_string(status));
}

int listen(const std::vector<std::string_view> &args)
{
    if (args.size() != 1)
        return usageError("listen takes exactly one argument: PORT");
    const auto port = parsePort(args[0]);
    if (!port)
        return usageError("bad port '" + std::string(args[0]) + "' (1 to 65535)");
    // Blocked before the receiver thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    vaduv_SetCallback(onCommand, onStatus);
    if (vaduv_Enable(*port) == -1) {
        std::fprintf(stderr, "vaduv: cannot listen on UDP port %u (in use or not permitted)\n",
                     unsigned(*port));
        return kFailed;
    }
    printLine("listening port=" + std::to_string(*port));
    int signal = 0;
    sigwait(&stopSignals, &signal);
    vaduv_Disable();
    return 0;
}

// Told apart from "no answer" only for the message; the library checks again.
bool resolves(const std::string &host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        ::freeaddrinfo(list);
        return true;
    }
    // Digits and dots that are no address are a typo, not a name to look up.
    if (host.empty() || host.find_first_not_of("0123456789.") == std::string::npos)
        return false;
    hints.ai_flags = 0;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        ::freeaddrinfo(list);
        return true;
    }
    return false;
}

struct Target {
    std::string host;
    std::uint16_t port = 0;
};

// HOST PORT, then --name value (or --name=value) pairs restricted to `allowed`.
int parseRequest(const std::vector<std::string_view> &args, std::string_view verb,
                 const std::vector<std::string_view> &allowed, Target &target,
                 std::map<std::string, std::string, std::less<>> &options)
{
    std::vector<std::string_view> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!a.starts_with("--")) {
            positional.push_back(a);
            continue;
        }
        std::string_view name = a.substr(2);
        std::string value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        } else if (i + 1 < args.size()) {
            value = std::string(args[++i]);
        } else {
            return usageError("option --" + std::string(name) + " needs a value");
        }
        bool known = false;
        for (const auto &k : allowed)
            known = known || k == name;
        if (!known)
            return usageError("unknown option --" + std::string(name) + " for " + std::string(verb));
        options[std::string(name)] = value;
    }
    if (positional.size() != 2)
        return usageError(std::string(verb) + " needs HOST and PORT");
    const auto port = parsePort(positional[1]);
    if (!port)
        return usageError("bad port '" + std::string(positional[1]) + "' (1 to 65535)");
    target = {std::string(positional[0]), *port};
    if (!resolves(target.host))
        return usageError("bad address '" + target.host + "' (not an IPv4 or IPv6 address, "
                          "nor a host name that resolves)");
    return 0;
}

// Options are UTF-8; the wire carries Windows-1252.
std::optional<std::string> textOption(const std::map<std::string, std::string, std::less<>> &o,
                                      const std::string &name, std::string_view fallback)
{
    const auto it = o.find(name);
    const std::string utf8 = it == o.end() ? std::string(fallback) : it->second;
    auto converted = vaduv::cli::utf8ToCp1252(utf8);
    if (!converted)
        std::fprintf(stderr, "vaduv: --%s is not UTF-8 text that Windows-1252 can hold\n",
                     name.c_str());
    return converted;
}

std::optional<long long> intOption(const std::map<std::string, std::string, std::less<>> &o,
                                   const std::string &name, long long fallback, long long lo,
                                   long long hi)
{
    const auto it = o.find(name);
    if (it == o.end())
        return fallback;
    const auto v = parseInteger(it->second, lo, hi);
    if (!v)
        std::fprintf(stderr, "vaduv: --%s must be a whole number from %lld to %lld\n",
                     name.c_str(), lo, hi);
    return v;
}

// Room left for texts in one 1232-byte datagram (see docs/protocol.md).
constexpr std::size_t kCallTextRoom = 1196;
constexpr std::size_t kStatusTextRoom = 1210;

int tooLong(std::size_t bytes, std::size_t room)
{
    std::fprintf(stderr, "vaduv: the texts are too long for one datagram: %zu bytes in "
                 "Windows-1252, at most %zu fit\n", bytes, room);
    return kUsage;
}

int noAnswer(const Target &t)
{
    std::fprintf(stderr, "vaduv: no answer from %s port %u within 2 s\n", t.host.c_str(),
                 unsigned(t.port));
    return kFailed;
}

int ping(const std::vector<std::string_view> &args)
{
    Target t;
    std::map<std::string, std::string, std::less<>> options;
    if (const int r = parseRequest(args, "ping", {}, t, options))
        return r;
    const int16_t ms = vaduv_Ping(t.host.c_str(), t.port);
    if (ms == -1)
        return noAnswer(t);
    printLine("ok rtt_ms=" + std::to_string(ms));
    return 0;
}

int call(const std::vector<std::string_view> &args, std::string_view verb)
{
    constexpr long long kInt32Min = std::numeric_limits<int32_t>::min();
    constexpr long long kInt32Max = std::numeric_limits<int32_t>::max();
    Target t;
    std::map<std::string, std::string, std::less<>> o;
    if (const int r = parseRequest(args, verb, {"recorder", "channel", "extension", "user",
                                                "comment", "dialed", "caller", "type"}, t, o))
        return r;
    const auto recorder = textOption(o, "recorder", "001");
    const auto extension = textOption(o, "extension", "222");
    const auto user = textOption(o, "user", "velkandor");
    const auto comment = textOption(o, "comment", "Um comentário qualquer");
    const auto dialed = textOption(o, "dialed", "3344551122");
    const auto caller = textOption(o, "caller", "3344559988");
    const auto channel = intOption(o, "channel", 1, kInt32Min, kInt32Max);
    const auto type = intOption(o, "type",
                               verb == "fields" ? VADUV_CALL_OUTGOING : VADUV_CALL_INCOMING,
                               kInt32Min, kInt32Max);
    if (!recorder || !extension || !user || !comment || !dialed || !caller || !channel || !type)
        return kUsage;
    // The library refuses an oversized request too, but cannot say why.
    const std::size_t textBytes = recorder->size() + extension->size() + user->size()
        + comment->size() + dialed->size() + caller->size();
    if (textBytes > kCallTextRoom)
        return tooLong(textBytes, kCallTextRoom);
    auto *send = verb == "start" ? vaduv_StartRec : verb == "stop" ? vaduv_StopRec : vaduv_SetFields;
    if (send(t.host.c_str(), t.port, recorder->c_str(), int32_t(*channel), extension->c_str(),
             user->c_str(), comment->c_str(), dialed->c_str(), caller->c_str(), int32_t(*type))
        == -1)
        return noAnswer(t);
    printLine("ok");
    return 0;
}

int status(const std::vector<std::string_view> &args)
{
    Target t;
    std::map<std::string, std::string, std::less<>> o;
    if (const int r = parseRequest(args, "status", {"recorder", "channel", "extension", "status"},
                                   t, o))
        return r;
    const auto recorder = textOption(o, "recorder", "001");
    const auto extension = textOption(o, "extension", "222");
    const auto channel = intOption(o, "channel", 1, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max());
    const auto code = intOption(o, "status", VADUV_STATUS_RECORDING,
                                std::numeric_limits<int16_t>::min(),
                                std::numeric_limits<int16_t>::max());
    if (!recorder || !extension || !channel || !code)
        return kUsage;
    if (recorder->size() + extension->size() > kStatusTextRoom)
        return tooLong(recorder->size() + extension->size(), kStatusTextRoom);
    if (vaduv_SendStatus(t.host.c_str(), t.port, recorder->c_str(), int32_t(*channel),
                         extension->c_str(), int16_t(*code))
        == -1)
        return noAnswer(t);
    printLine("ok");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (const auto a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        }
    }
    if (args.empty())
        return usageError("missing command");
    const std::string_view verb = args.front();
    const std::vector<std::string_view> rest(args.begin() + 1, args.end());
    if (verb == "listen")
        return listen(rest);
    if (verb == "ping")
        return ping(rest);
    if (verb == "start" || verb == "stop" || verb == "fields")
        return call(rest, verb);
    if (verb == "status")
        return status(rest);
    return usageError("unknown command '" + std::string(verb) + "'");
}
