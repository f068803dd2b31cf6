// SPDX-License-Identifier: MIT
// vaduv: a command-line peer of the library, for integrators and end-to-end tests.
#include "batch.h"
#include "failure.h"
#include "identity.h"
#include "keygen.h"
#include "listen.h"
#include "numbers.h"
#include "peers.h"
#include "request.h"
#include "system.h"
#include "text.h"
#include "../platform_texts.h"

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

// Options that every subcommand takes. Each names a file; one per subcommand of each.
struct Common {
    // Each of these strings is the target of one option on several subcommands. That works because
    // exactly one top-level subcommand is accepted per run.
    std::string keyFile;
    std::string identityFile;
    std::string peersFile;
    // Kept so that given() can tell an option passed with an empty value from one left out; the
    // strings are empty in both cases.
    std::vector<const CLI::Option *> keyFileOptions, identityOptions, peersOptions;
};

void addCommonOptions(CLI::App &command, Common &common)
{
    // CLI11 writes the value through a reference to the string, so common must outlive the parse.
    common.keyFileOptions.push_back(command.add_option(
        "--key-file", common.keyFile,
        "seal every datagram with the pre-shared key in FILE (see `vaduv keygen`); "
        "the same as the environment variable VADUV_KEY_FILE, which it overrides"));
    common.identityOptions.push_back(command.add_option(
        "--identity", common.identityFile,
        "this peer's identity (see `vaduv keygen --identity`), with --peers: every "
        "datagram sealed in a session with one listed peer; as VADUV_IDENTITY_FILE, which it overrides"));
    common.peersOptions.push_back(command.add_option(
        "--peers", common.peersFile,
        std::string("the peers this identity talks to (") + vaduv::platform::kTexts.peersManual
            + "); as VADUV_PEERS_FILE, which it overrides"));
}

bool given(const std::vector<const CLI::Option *> &options)
{
    return std::any_of(options.begin(), options.end(),
                       [](const CLI::Option *o) { return o->count() > 0; });
}

// The library reads the files itself, at its first use, with every check it makes.
// An empty file name (a script's unset variable) meant a file: it fails as a missing file
// does, here, since Windows cannot hold an empty variable for the library to refuse.
bool applyCommonOptions(const Common &common)
{
    // Ties an option to the environment variable it overrides and to the library reason reported
    // when its name is empty.
    struct File {
        const std::vector<const CLI::Option *> &options;
        const std::string &name;
        const char *option, *variable;
        int missing;
    };
    const File files[] = {
        {common.keyFileOptions, common.keyFile, "--key-file", "VADUV_KEY_FILE", VADUV_ERR_KEY_MISSING},
        {common.identityOptions, common.identityFile, "--identity", "VADUV_IDENTITY_FILE",
         VADUV_ERR_IDENTITY_MISSING},
        {common.peersOptions, common.peersFile, "--peers", "VADUV_PEERS_FILE", VADUV_ERR_PEERS_FILE},
    };
    for (const File &f : files) {
        // An option left out does not touch the environment, so a variable set by the caller stays
        // in force.
        if (!given(f.options))
            continue;
        if (f.name.empty()) {
            std::fprintf(stderr, "vaduv: %s: %s (the name is empty)\n", f.option,
                         vaduv_StrError(f.missing));
            return false;
        }
        // Has to happen before the subcommand runs, since the library takes the file names from
        // these variables.
        sys::setEnvironment(f.variable, f.name.c_str());
    }
    return true;
}

void addTarget(CLI::App &command, Target &target)
{
    command.add_option("HOST", target.host,
                       "IPv4 or IPv6 address or host name of the peer (the library resolves it)")
        ->required();
    // The transform runs before the range check, which then keeps out port 0 and anything above
    // 65535.
    command.add_option("PORT", target.port, "UDP port of the peer")
        ->required()
        ->transform(decimalInteger())
        ->check(CLI::Range(1, 65535));
}

// One option per field of the request's table, with its default and range.
template <class Record, std::size_t N>
void addFields(CLI::App &command, Record &record, const std::array<Field<Record>, N> &fields)
{
    // A field whose text pointer is null is a number and uses number, min and max instead. The
    // options write straight into record, so it must outlive the parse, and the values it holds
    // now are the defaults shown in the help.
    for (const Field<Record> &f : fields) {
        const std::string option = std::string("--") + f.name;
        if (f.text)
            command.add_option(option, record.*f.text, f.help)->capture_default_str();
        else
            command.add_option(option, record.*f.number, f.help)
                ->transform(decimalInteger())
                ->check(CLI::Range(f.min, f.max))
                ->capture_default_str();
    }
}

void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout); // readers follow us through a pipe
}

// Text options are UTF-8 on the command line and Windows-1252 on the wire.
template <class Record>
bool toWire(Record &record)
{
    // textsToWire returns the name of the field it could not convert, or null. The name is the
    // option's without its dashes, so the message points at what the user typed.
    if (const char *bad = textsToWire(record)) {
        badInput(std::string("--") + bad + ": " + vaduv::platform::kTexts.badText);
        return false;
    }
    return true;
}

// c is a copy, so converting its texts for the wire leaves the parsed options as they were. A text
// that cannot be converted ends in status 2 before anything is sent.
int sendCall(const CallKind &kind, const Target &t, Call c)
{
    if (!toWire(c))
        return kExitBadInput;
    // Reported at once and on this thread: libraryFailure reads the thread's last error.
    if (send(kind, t, c) == -1)
        return libraryFailure(std::string(kind.name) + " to " + t.name());
    printLine("ok");
    return 0;
}

int sendStatus(const Target &t, Status s)
{
    if (!toWire(s))
        return kExitBadInput;
    if (send(t, s) == -1)
        return libraryFailure("status to " + t.name());
    printLine("ok");
    return 0;
}

std::atomic<bool> g_interrupted{false};

// Only sets the flag. ping notices it within about 20 ms while waiting between rounds, or after
// the library call in progress returns.
void onInterrupt(int)
{
    g_interrupted = true;
}

// Like ping(8): one line per round, a summary after several, SIGINT ends the rounds early.
// Exit status 0 when any answer came.
int ping(const Target &t, unsigned count, double interval)
{
    // Installed before the first round, so an early interrupt still leads to the summary.
    sys::onInterrupt(onInterrupt);

    unsigned sent = 0, answered = 0;
    std::int64_t minUs = 0, maxUs = 0, sumUs = 0;
    int lastError = VADUV_OK;
    for (unsigned seq = 1; seq <= count && !g_interrupted; ++seq) {
        // The wait stands in front of the second and later rounds, so there is none before the
        // first or after the last.
        if (seq > 1) {
            // Counted from the end of the previous round, not its start: with an interval of 1 s
            // and a round of 0.2 s, rounds start 1.2 s apart. The cast is needed because
            // fractional seconds do not convert to the clock's integer ticks by themselves.
            const auto until = Clock::now()
                + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
            // Sleeps in slices of at most 20 ms so that an interrupt is seen soon; the last slice
            // is cut to what is left, for example 5 ms.
            while (!g_interrupted && Clock::now() < until)
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    std::chrono::milliseconds(20), until - Clock::now()));
            // Leaves before sent is raised, so a round that never started does not count as lost.
            if (g_interrupted)
                break;
        }
        // The clock brackets the whole library call, so rtt_us includes everything that call does;
        // ms is the library's own figure.
        const auto start = Clock::now();
        const int16_t ms = vaduv_Ping(t.host.c_str(), t.port);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                            .count();
        ++sent;
        if (ms == -1) {
            lastError = vaduv_LastError();
            // Bad input or a key problem would fail the same way in every round, so this returns
            // its status at once, without a summary. Other errors count as a lost round and the
            // loop goes on.
            if (exitStatusFor(lastError) == kExitBadInput || isKeyFailure(lastError))
                return libraryFailure("ping " + t.name());
            printLine("no answer seq=" + std::to_string(seq));
            continue;
        }
        // The first answer replaces the starting 0, which would otherwise remain the minimum for
        // good. answered must therefore be raised only after both comparisons.
        minUs = answered ? std::min(minUs, std::int64_t(us)) : us;
        maxUs = answered ? std::max(maxUs, std::int64_t(us)) : us;
        sumUs += us;
        ++answered;
        printLine("ok seq=" + std::to_string(seq) + " rtt_us=" + std::to_string(us)
                  + " rtt_ms=" + std::to_string(ms));
    }
    // A single round that ran undisturbed has already said everything in its own line.
    if (count > 1 || g_interrupted) {
        // The percentage is rounded down: 3 sent and 2 answered give 100 / 3 = 33. The test on
        // sent avoids a division by zero when the interrupt came before the first round. With
        // --count limited to 1000000, the product stays within 100000000 and fits an unsigned of
        // 32 bits.
        std::string summary = std::to_string(sent) + " sent, " + std::to_string(answered)
            + " answered, " + std::to_string(sent ? (sent - answered) * 100 / sent : 0) + "% lost";
        // Without an answer there is no average to compute, and the division would be by zero.
        if (answered)
            summary += ", rtt_us min/avg/max " + std::to_string(minUs) + "/"
                + std::to_string(sumUs / answered) + "/" + std::to_string(maxUs);
        printLine(summary);
    }
    // Names the reason of the last failed round. Codes that mean bad input have returned from
    // inside the loop, so the status here is 1. An interrupt before the first round has no error
    // to name and is kept out by the test on sent.
    if (answered == 0 && sent > 0) {
        std::fprintf(stderr, "vaduv: ping %s: %s\n", t.name().c_str(), vaduv_StrError(lastError));
        return exitStatusFor(lastError);
    }
    return 0;
}

// The first line, about texts, is the system's own (platform_texts.h).
constexpr const char *kFooterRest =
    "With a key (--key-file or VADUV_KEY_FILE) every datagram is sealed and only sealed ones are\n"
    "heard: both peers need the same key. With an identity and a peers file (--identity and\n"
    "--peers) each peer is known by its own key, and only listed peers are heard.\n"
    "Exit status: 0 success, 1 no answer (or the port or the key cannot be used), 2 bad input.";

} // namespace

// Works in two steps: parsing fills the variables below and stores the chosen work in run, and
// only then are the common options applied and run called. Options and callbacks refer to locals
// of this function, which therefore have to live until run returns.
int main(int argc, char **argv)
{
    // Windows hands main() its arguments in the ANSI code page: take them as UTF-8 instead.
    const std::vector<std::string> utf8Args = sys::utf8Arguments(argc, argv);
    // These pointers refer into utf8Args, which must stay alive and unchanged as long as argv is
    // used. argc keeps its old value, so utf8Arguments has to return as many arguments as it was
    // given.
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
    app.footer(std::string(vaduv::platform::kTexts.textEncoding) + kFooterRest);

    Common common;
    // Set by the callback of the subcommand that was parsed. Doing the work in the callback itself
    // would start it before applyCommonOptions has set the environment.
    std::function<int()> run;

    std::uint16_t listenPort = 0;
    bool json = false;
    auto *listen = app.add_subcommand("listen", "print every request and status report received");
    listen->add_option("PORT", listenPort, "local UDP port (IPv4 and IPv6)")
        ->required()
        ->transform(decimalInteger())
        ->check(CLI::Range(1, 65535));
    listen->add_flag("--json", json, "one JSON object per line, with a timestamp");
    listen->callback([&] {
        run = [&] { return vaduv::cli::listen(listenPort, json ? Format::Json : Format::Text); };
    });

    // Shared by ping, the request subcommands and status, since only one of them is parsed per
    // run.
    Target target;
    unsigned count = 1;
    double interval = 1.0;
    auto *pingCommand = app.add_subcommand(
        "ping", "measure the round trip: microseconds by this program, milliseconds by the library");
    addTarget(*pingCommand, target);
    pingCommand->add_option("-c,--count", count, "rounds to send")
        ->transform(decimalInteger())
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    pingCommand->add_option("-i,--interval", interval,
                            "seconds between rounds (0: the next as soon as one ends)")
        ->check(decimalAmount())
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    pingCommand->callback([&] { run = [&] { return ping(target, count, interval); }; });

    Call call;
    // kind must stay a reference into the table: the callbacks capture it by reference and run
    // after the loop has ended, when a copy made per iteration would be gone.
    for (const CallKind &kind : kCallKinds) {
        auto *command = app.add_subcommand(kind.name, kind.help);
        addTarget(*command, target);
        // Sets the type before the subcommand's options are stored, so an explicit --type still
        // wins. In the final callback it would overwrite the user's value.
        command->preparse_callback([&call, &kind](std::size_t) { call.type = kind.type; });
        addFields(*command, call, kCallFields);
        command->callback([&] { run = [&] { return sendCall(kind, target, call); }; });
    }
    // The default of --type differs per request: show each its own.
    for (const CallKind &kind : kCallKinds)
        app.get_subcommand(kind.name)->get_option("--type")->default_str(std::to_string(kind.type));

    Status status;
    auto *statusCommand = app.add_subcommand("status", "report a recording status to the peer");
    addTarget(*statusCommand, target);
    addFields(*statusCommand, status, kStatusFields);
    statusCommand->callback([&] { run = [&] { return sendStatus(target, status); }; });

    unsigned parallel = kBatchParallelDefault;
    auto *batchCommand = app.add_subcommand(
        "batch", std::string("read one JSON request per line on standard input, write one JSON "
                             "answer per line as each finishes (see ")
            + vaduv::platform::kTexts.programManual + ")");
    batchCommand->add_option("-p,--parallel", parallel,
                             "requests in flight at most; one at a time per destination")
        ->transform(decimalInteger())
        ->check(CLI::Range(1u, kBatchParallelMax))
        ->capture_default_str();
    batchCommand->callback([&] { run = [&] { return vaduv::cli::batch(parallel); }; });

    std::string keyPath, identityPath;
    auto *keygenCommand = app.add_subcommand(
        "keygen", std::string("write a new pre-shared key to FILE, or with --identity a new identity "
                              "key pair (")
            + vaduv::platform::kTexts.newFileAccess + "; an existing file is kept)");
    auto *keyFileOption = keygenCommand->add_option("FILE", keyPath, "the key file to create");
    auto *identityOption = keygenCommand->add_option(
        "--identity", identityPath,
        "instead, write a new identity's private key to FILE and its public key to FILE.pub "
        "(and print the public key)");
    keyFileOption->excludes(identityOption);
    // Together with excludes this demands exactly one of FILE and --identity: giving neither or
    // both is a parse error and ends in status 2.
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

    // peersPath serves both as FILE of check and as DEST of install, because only one of the two
    // can run.
    std::string peersPath, peersSource, peersIdentity;
    auto *peersCommand = app.add_subcommand(
        "peers", std::string("check a peers file as a listener would, or put one in place safely (")
                     + vaduv::platform::kTexts.peersManual + ")");
    peersCommand->require_subcommand(1);
    auto *checkCommand = peersCommand->add_subcommand(
        "check", "say whether a listener takes FILE as it stands, and if not, why and on which line "
                 "(exit status 0 or 1)");
    checkCommand->add_option("FILE", peersPath, "the peers file")->required();
    auto *installCommand = peersCommand->add_subcommand(
        "install", "copy SOURCE beside DEST as a file only its owner may use, check it, and put it "
                   "in DEST's place in one step; DEST stays as it was if anything fails");
    installCommand->add_option("SOURCE", peersSource, "the edited peers file")->required();
    installCommand->add_option("DEST", peersPath, "the peers file listeners read")->required();
    // Kept apart from the common --identity: this name is passed to the function as an argument
    // and does not go through the environment.
    for (CLI::App *sub : {checkCommand, installCommand})
        sub->add_option("--identity", peersIdentity,
                        "this peer's identity: a file that lists its own key is refused too");
    checkCommand->callback([&] {
        run = [&] { return vaduv::cli::peersCheck(peersPath, peersIdentity); };
    });
    installCommand->callback([&] {
        run = [&] { return vaduv::cli::peersInstall(peersSource, peersPath, peersIdentity); };
    });

    // An empty filter returns all top-level subcommands, so this has to come after the last of
    // them is added. The three left out take their file names as arguments of their own, and
    // keygen already has an --identity that a second one would clash with.
    for (CLI::App *command : app.get_subcommands({}))
        if (command != keygenCommand && command != pubkeyCommand && command != peersCommand)
            addCommonOptions(*command, common);

    // The top level takes no option with a value, so a first word is the subcommand.
    std::string command = "vaduv";
    // Catches a mistyped command before CLI11 sees it, to give a message that names the word.
    // Words starting with a dash are left to the parser, while an empty first word is reported as
    // an unknown command.
    if (argc > 1 && argv[1][0] != '-') {
        const auto subs = app.get_subcommands({});
        if (std::none_of(subs.begin(), subs.end(),
                         [&](const CLI::App *sub) { return sub->get_name() == argv[1]; }))
            return badInput(std::string("unknown command '") + argv[1]
                            + "'\nTry 'vaduv --help'.");
        // Makes the hint after a parse error specific, for example "Try 'vaduv ping --help'.".
        command += std::string(" ") + argv[1];
    }

    try {
        // CLI11 reports help and version requests as exceptions too. Their types derive from
        // ParseError, so their handlers must stand before it, or asking for help would be answered
        // as bad input.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Gives parse errors the program's status 2 in place of CLI11's own exit codes.
        return badInput(std::string(e.what()) + "\nTry '" + command + " --help'.");
    }
    if (!applyCommonOptions(common))
        return kExitNoAnswer; // as for any key file that cannot be used
    // Calling an empty std::function would throw, so a parse that stored no work counts as bad
    // input.
    return run ? run() : kExitBadInput;
}
