// SPDX-License-Identifier: MIT
// vaduv: a command-line peer of the library, for integrators and end-to-end tests.
#include "failure.h"
#include "identity.h"
#include "keygen.h"
#include "listen.h"
#include "system.h"
#include "text.h"

#include <vaduv/defines.h>
#include <vaduv/version.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::cli;
using Clock = std::chrono::steady_clock;

// The receiver hands channel and call type to its handler as 16-bit values: anything wider
// would arrive changed, so it is refused here.
constexpr std::int64_t kInt16Min = -32768;
constexpr std::int64_t kInt16Max = 32767;
constexpr std::int64_t kInt32Min = -2147483648LL;
constexpr std::int64_t kInt32Max = 2147483647LL;

// Options that every subcommand takes.
struct Common {
    std::string keyFile;
    std::string identityFile;
    std::string peersFile;
};

void addCommonOptions(CLI::App &command, Common &common)
{
    command.add_option("--key-file", common.keyFile,
                       "seal every datagram with the pre-shared key in FILE (see `vaduv keygen`); "
                       "the same as the environment variable VADUV_KEY_FILE, which it overrides");
    command.add_option("--identity", common.identityFile,
                       "this peer's identity (see `vaduv keygen --identity`), with --peers: every "
                       "datagram sealed for one listed peer; as VADUV_IDENTITY_FILE, which it overrides");
    command.add_option("--peers", common.peersFile,
                       "the peers this identity talks to (vaduv-peers(5)); as VADUV_PEERS_FILE, "
                       "which it overrides");
}

// The library reads the files itself, at its first use, with every check it makes.
void applyCommonOptions(const Common &common)
{
    if (!common.keyFile.empty())
        sys::setEnvironment("VADUV_KEY_FILE", common.keyFile.c_str());
    if (!common.identityFile.empty())
        sys::setEnvironment("VADUV_IDENTITY_FILE", common.identityFile.c_str());
    if (!common.peersFile.empty())
        sys::setEnvironment("VADUV_PEERS_FILE", common.peersFile.c_str());
}

struct Target {
    std::string host;
    std::uint16_t port = 0;

    std::string name() const { return host + " port " + std::to_string(port); }
};

void addTarget(CLI::App &command, Target &target)
{
    command.add_option("HOST", target.host,
                       "IPv4 or IPv6 address or host name of the peer (the library resolves it)")
        ->required();
    command.add_option("PORT", target.port, "UDP port of the peer")
        ->required()
        ->check(CLI::Range(1, 65535));
}

// The server window's sample call, also the defaults here.
struct Call {
    std::string recorder = "001";
    std::int64_t channel = 1;
    std::string extension = "222";
    std::string user = "velkandor";
    std::string comment = "Um comentário qualquer";
    std::string dialed = "3344551122";
    std::string caller = "3344559988";
    std::int64_t type = VADUV_CALL_INCOMING;
};

void addCall(CLI::App &command, Call &call)
{
    command.add_option("--recorder", call.recorder, "recorder ID")->capture_default_str();
    command.add_option("--channel", call.channel, "channel, -32768 to 32767")
        ->check(CLI::Range(kInt16Min, kInt16Max))
        ->capture_default_str();
    command.add_option("--extension", call.extension, "extension")->capture_default_str();
    command.add_option("--user", call.user, "user")->capture_default_str();
    command.add_option("--comment", call.comment, "comment")->capture_default_str();
    command.add_option("--dialed", call.dialed, "dialed number")->capture_default_str();
    command.add_option("--caller", call.caller, "caller ID")->capture_default_str();
    command.add_option("--type", call.type, "call type: 0 incoming, any other outgoing")
        ->check(CLI::Range(kInt16Min, kInt16Max))
        ->capture_default_str();
}

struct Status {
    std::string recorder = "001";
    std::int64_t channel = 1;
    std::string extension = "222";
    std::int64_t code = VADUV_STATUS_RECORDING;
};

// Text options are UTF-8 on the command line and Windows-1252 on the wire.
std::optional<std::string> toWire(const char *option, const std::string &utf8)
{
    auto converted = utf8ToCp1252(utf8);
    if (!converted)
        badInput(std::string(option) + ": not UTF-8 text that Windows-1252 can hold");
    return converted;
}

void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout); // readers follow us through a pipe
}

using CallEntry = int16_t(VADUV_CALL *)(const char *, uint16_t, const char *, int32_t,
                                        const char *, const char *, const char *, const char *,
                                        const char *, int32_t);

int sendCall(const char *verb, CallEntry send, const Target &t, const Call &c)
{
    const auto recorder = toWire("--recorder", c.recorder);
    const auto extension = toWire("--extension", c.extension);
    const auto user = toWire("--user", c.user);
    const auto comment = toWire("--comment", c.comment);
    const auto dialed = toWire("--dialed", c.dialed);
    const auto caller = toWire("--caller", c.caller);
    if (!recorder || !extension || !user || !comment || !dialed || !caller)
        return kExitBadInput;
    if (send(t.host.c_str(), t.port, recorder->c_str(), int32_t(c.channel), extension->c_str(),
             user->c_str(), comment->c_str(), dialed->c_str(), caller->c_str(), int32_t(c.type))
        == -1)
        return libraryFailure(std::string(verb) + " to " + t.name());
    printLine("ok");
    return 0;
}

int sendStatus(const Target &t, const Status &s)
{
    const auto recorder = toWire("--recorder", s.recorder);
    const auto extension = toWire("--extension", s.extension);
    if (!recorder || !extension)
        return kExitBadInput;
    if (vaduv_SendStatus(t.host.c_str(), t.port, recorder->c_str(), int32_t(s.channel),
                         extension->c_str(), int16_t(s.code))
        == -1)
        return libraryFailure("status to " + t.name());
    printLine("ok");
    return 0;
}

std::atomic<bool> g_interrupted{false};

void onInterrupt(int)
{
    g_interrupted = true;
}

// Like ping(8): one line per round, a summary after several, SIGINT ends the rounds early.
// Exit status 0 when any answer came.
int ping(const Target &t, unsigned count, double interval)
{
    sys::onInterrupt(onInterrupt);

    unsigned sent = 0, answered = 0;
    std::int64_t minUs = 0, maxUs = 0, sumUs = 0;
    int lastError = VADUV_OK;
    for (unsigned seq = 1; seq <= count && !g_interrupted; ++seq) {
        if (seq > 1) {
            const auto until = Clock::now()
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
            while (!g_interrupted && Clock::now() < until)
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    std::chrono::milliseconds(20), until - Clock::now()));
            if (g_interrupted)
                break;
        }
        const auto start = Clock::now();
        const int16_t ms = vaduv_Ping(t.host.c_str(), t.port);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                            .count();
        ++sent;
        if (ms == -1) {
            lastError = vaduv_LastError();
            if (exitStatusFor(lastError) == kExitBadInput || isKeyFailure(lastError))
                return libraryFailure("ping " + t.name());
            printLine("no answer seq=" + std::to_string(seq));
            continue;
        }
        minUs = answered ? std::min(minUs, std::int64_t(us)) : us;
        maxUs = answered ? std::max(maxUs, std::int64_t(us)) : us;
        sumUs += us;
        ++answered;
        printLine("ok seq=" + std::to_string(seq) + " rtt_us=" + std::to_string(us)
                  + " rtt_ms=" + std::to_string(ms));
    }
    if (count > 1 || g_interrupted) {
        std::string summary = std::to_string(sent) + " sent, " + std::to_string(answered)
            + " answered, " + std::to_string(sent ? (sent - answered) * 100 / sent : 0) + "% lost";
        if (answered)
            summary += ", rtt_us min/avg/max " + std::to_string(minUs) + "/"
                + std::to_string(sumUs / answered) + "/" + std::to_string(maxUs);
        printLine(summary);
    }
    if (answered == 0 && sent > 0) {
        std::fprintf(stderr, "vaduv: ping %s: %s\n", t.name().c_str(), vaduv_StrError(lastError));
        return exitStatusFor(lastError);
    }
    return 0;
}

constexpr const char *kFooter =
    "Texts are taken as UTF-8 and sent in Windows-1252; received texts are shown in UTF-8.\n"
    "With a key (--key-file or VADUV_KEY_FILE) every datagram is sealed and only sealed ones are\n"
    "heard: both peers need the same key. With an identity and a peers file (--identity and\n"
    "--peers) each pair of peers has keys of its own, and only listed peers are heard.\n"
    "Exit status: 0 success, 1 no answer (or the port or the key cannot be used), 2 bad input.";

} // namespace

int main(int argc, char **argv)
{
    // Windows hands main() its arguments in the ANSI code page: take them as UTF-8 instead.
    const std::vector<std::string> utf8Args = sys::utf8Arguments(argc, argv);
    std::vector<char *> utf8Argv;
    for (const std::string &a : utf8Args)
        utf8Argv.push_back(const_cast<char *>(a.c_str()));
    utf8Argv.push_back(nullptr);
    argv = utf8Argv.data();
    CLI::App app{"vaduv: a command-line peer for steering call recording over UDP", "vaduv"};
    app.allow_windows_style_options(false); // one syntax everywhere; "/path" stays a path
    app.set_version_flag("--version", std::string("vaduv " VADUV_VERSION_STRING " (library ")
                                          + vaduv_VersionString() + ")");
    app.require_subcommand(1);
    app.footer(kFooter);

    Common common;
    std::function<int()> run;

    std::uint16_t listenPort = 0;
    bool json = false;
    auto *listen = app.add_subcommand("listen", "print every request and status report received");
    listen->add_option("PORT", listenPort, "local UDP port (IPv4 and IPv6)")
        ->required()
        ->check(CLI::Range(1, 65535));
    listen->add_flag("--json", json, "one JSON object per line, with a timestamp");
    listen->callback([&] {
        run = [&] { return vaduv::cli::listen(listenPort, json ? Format::Json : Format::Text); };
    });

    Target target;
    unsigned count = 1;
    double interval = 1.0;
    auto *pingCommand = app.add_subcommand(
        "ping", "measure the round trip: microseconds by this program, milliseconds by the library");
    addTarget(*pingCommand, target);
    pingCommand->add_option("-c,--count", count, "rounds to send")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    pingCommand->add_option("-i,--interval", interval, "seconds between rounds")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    pingCommand->callback([&] { run = [&] { return ping(target, count, interval); }; });

    struct Request {
        const char *name;
        const char *help;
        CallEntry send;
        std::int64_t type;
    };
    const Request requests[] = {
        {"start", "ask the peer to start recording (command \"" VADUV_CMD_RECORD "\")",
         vaduv_StartRec, VADUV_CALL_INCOMING},
        {"stop", "ask the peer to stop recording (command \"" VADUV_CMD_STOP_REC "\")",
         vaduv_StopRec, VADUV_CALL_INCOMING},
        {"fields", "send the call data alone (command \"" VADUV_CMD_SET_FIELDS "\")",
         vaduv_SetFields, VADUV_CALL_OUTGOING},
    };
    Call call;
    for (const Request &r : requests) {
        auto *command = app.add_subcommand(r.name, r.help);
        addTarget(*command, target);
        command->preparse_callback([&call, &r](std::size_t) { call.type = r.type; });
        addCall(*command, call);
        command->callback([&] { run = [&] { return sendCall(r.name, r.send, target, call); }; });
    }
    // The default of --type differs per request: show each its own.
    for (const Request &r : requests)
        app.get_subcommand(r.name)->get_option("--type")->default_str(std::to_string(r.type));

    Status status;
    auto *statusCommand = app.add_subcommand("status", "report a recording status to the peer");
    addTarget(*statusCommand, target);
    statusCommand->add_option("--recorder", status.recorder, "recorder ID")->capture_default_str();
    statusCommand->add_option("--channel", status.channel, "channel, a 32-bit integer")
        ->check(CLI::Range(kInt32Min, kInt32Max))
        ->capture_default_str();
    statusCommand->add_option("--extension", status.extension, "extension")->capture_default_str();
    statusCommand->add_option("--status", status.code, "status code, -32768 to 32767")
        ->check(CLI::Range(kInt16Min, kInt16Max))
        ->capture_default_str();
    statusCommand->callback([&] { run = [&] { return sendStatus(target, status); }; });

    std::string keyPath, identityPath;
    auto *keygenCommand = app.add_subcommand(
        "keygen", "write a new pre-shared key to FILE, or with --identity a new identity key pair "
                  "(mode 0600; an existing file is kept)");
    auto *keyFileOption = keygenCommand->add_option("FILE", keyPath, "the key file to create");
    auto *identityOption = keygenCommand->add_option(
        "--identity", identityPath,
        "instead, write a new identity's private key to FILE and its public key to FILE.pub "
        "(and print the public key)");
    keyFileOption->excludes(identityOption);
    keygenCommand->require_option(1);
    keygenCommand->callback([&] {
        run = [&] {
            return identityPath.empty() ? vaduv::cli::keygen(keyPath)
                                        : vaduv::cli::keygenIdentity(identityPath);
        };
    });

    std::string privatePath;
    auto *pubkeyCommand = app.add_subcommand(
        "pubkey", "print the public key of the identity in FILE (one line per key it holds)");
    pubkeyCommand->add_option("FILE", privatePath, "an identity file (see keygen --identity)")
        ->required();
    pubkeyCommand->callback([&] { run = [&] { return vaduv::cli::pubkey(privatePath); }; });

    for (CLI::App *command : app.get_subcommands({}))
        if (command != keygenCommand && command != pubkeyCommand)
            addCommonOptions(*command, common);

    // The top level takes no option with a value, so a first word is the subcommand.
    std::string command = "vaduv";
    if (argc > 1 && argv[1][0] != '-') {
        const auto subs = app.get_subcommands({});
        if (std::none_of(subs.begin(), subs.end(),
                         [&](const CLI::App *sub) { return sub->get_name() == argv[1]; }))
            return badInput(std::string("unknown command '") + argv[1]
                            + "'\nTry 'vaduv --help'.");
        command += std::string(" ") + argv[1];
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return badInput(std::string(e.what()) + "\nTry '" + command + " --help'.");
    }
    applyCommonOptions(common);
    return run ? run() : kExitBadInput;
}
