// SPDX-License-Identifier: MIT
// Identities end to end: this process is the controller (the library), `vaduv` children are
// the stations. Who may send what to whom, from where, with which files, and a peers file that
// changes under a running listener.
#include "cli_process.h"
#include "defines.h"
#include "handler_recorder.h"
#include "ports.h"
#include "udp_peer.h"
#include "hand_session.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/handshake.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/replay.h"
#include "vaduv/sealed/session_table.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::test;
namespace identity = vaduv::identity;
using vaduv::noise::Pattern;

// Three identities (the controller and stations a and b), one that no file lists, and a folder
// for their files. This process plays the controller, listening on controllerPort.
class IdentityLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!identity::available())
            GTEST_SKIP() << "built without libsodium";
        char tmpl[] = "/tmp/vaduv-identity-link-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        for (const char *name : {"ctl", "a", "b", "x"}) {
            const auto pair = *identity::generate();
            write(std::string(name) + ".id", identity::identityText(pair));
            keys[name] = identity::publicKeyText(pair.publicKey);
            pairs[name] = pair;
        }
        portA = freeUdpPort();
        portB = freeUdpPort();
        // The controller reaches each station at its own port; both stations hear the controller.
        controllerPeers = write("ctl.peers", line("a", "station", "[::1]:" + std::to_string(portA), "001")
                                                 + line("b", "station", "[::1]:" + std::to_string(portB)));
        stationPeers = write("station.peers", line("ctl", "controller", "::1"));
        Recorder::instance().clear();
        vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
        ASSERT_EQ(vaduv_SetIdentity(path("ctl.id").c_str(), controllerPeers.c_str()), 0)
            << vaduv_LastErrorDetail();
        controllerPort = enableOnFreePort();
        ASSERT_NE(controllerPort, 0);
    }
    void TearDown() override
    {
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
        vaduv_SetIdentity(nullptr, nullptr);
        vaduv_SetKey(nullptr, nullptr);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    static std::string contentsOf(const std::string &file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600)
    {
        const std::string p = path(name);
        const std::string tmp = p + ".new";
        std::ofstream(tmp) << content;
        ::chmod(tmp.c_str(), mode);
        std::filesystem::rename(tmp, p); // whole, as a deployment tool replaces it
        return p;
    }

    std::string line(const std::string &name, const char *role, const std::string &addresses,
                     const std::string &recorders = "")
    {
        return name + " " + keys[name] + " " + role + " " + addresses + " " + recorders + "\n";
    }

    // `vaduv ARGS... --identity NAME.id --peers PEERS`: its exit status.
    int run(std::vector<std::string> args, const std::string &name, const std::string &peers,
            std::string *output = nullptr)
    {
        args.insert(args.end(), {"--identity", path(name + ".id"), "--peers", peers});
        return CliProcess::run(args, output);
    }

    std::unique_ptr<CliProcess> station(const std::string &name, std::uint16_t port,
                                        const std::vector<std::string> &more = {})
    {
        std::vector<std::string> options{"--identity", path(name + ".id"), "--peers", stationPeers};
        options.insert(options.end(), more.begin(), more.end());
        return CliProcess::listen(port, options);
    }

    static bool reported(const std::string &recorder)
    {
        return Recorder::instance().waitFor(
            [&](const auto &, const auto &r) {
                return std::any_of(r.begin(), r.end(), [&](const auto &s) { return s.recorderId == recorder; });
            },
            500ms);
    }

    std::string dir;
    std::map<std::string, std::string> keys; // public key tokens by name
    std::map<std::string, identity::KeyPair> pairs;
    std::uint16_t portA = 0, portB = 0, controllerPort = 0;
    std::string controllerPeers, stationPeers;
};

TEST_F(IdentityLink, EachPeerSendsWhatItsRoleMayAndNothingMore)
{
    const std::string to = std::to_string(controllerPort);
    // Files a thief of a's key would write: the controller as a station, b as a station.
    const std::string ctlAsStation = write("ctl-as-station.peers", line("ctl", "station", "any"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *who;
        std::string peers;
        const char *recorder; // the report the controller gets, or "" for none
        int status;
    };
    const Case cases[] = {
        {"station reports for its recorder", {"status", "::1", to, "--recorder", "001"}, "a", stationPeers, "001", 0},
        {"station without RECORDERS reports for any", {"status", "::1", to, "--recorder", "777"}, "b", stationPeers, "777", 0},
        {"station pings", {"ping", "::1", to}, "a", stationPeers, "", 0},
        {"station reports for another's recorder", {"status", "::1", to, "--recorder", "002"}, "a", stationPeers, "", 1},
        {"station starts at the controller", {"start", "::1", to, "--recorder", "001"}, "a", ctlAsStation, "", 1},
        {"a peer nobody lists", {"status", "::1", to, "--recorder", "001"}, "x", stationPeers, "", 1},
    };
    for (const auto &c : cases) {
        Recorder::instance().clear();
        std::string output;
        EXPECT_EQ(run(c.args, c.who, c.peers, &output), c.status) << c.name << ": " << output;
        if (*c.recorder) {
            EXPECT_TRUE(reported(c.recorder)) << c.name;
        } else {
            EXPECT_TRUE(Recorder::instance().reports().empty()) << c.name;
        }
        EXPECT_TRUE(Recorder::instance().commands().empty()) << c.name;
    }
}

TEST_F(IdentityLink, TheControllerCommandsEachStationAndOneStationNotTheOther)
{
    auto a = station("a", portA), b = station("b", portB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vaduv_StartRec("::1", portA, "001", 1, "", "", "", "", "", 0), 0) << vaduv_StrError(vaduv_LastError());
    EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find("recorder=\"001\""), std::string::npos);
    EXPECT_EQ(vaduv_StopRec("::1", portB, "009", 1, "", "", "", "", "", 0), 0) << vaduv_StrError(vaduv_LastError());
    EXPECT_NE(b->nextLine(VADUV_CMD_STOP_REC).find("recorder=\"009\""), std::string::npos);

    // a's key, with a file that lists b as a station: b does not hear it.
    const std::string attack = write("a-attacks-b.peers", line("b", "station", "any"));
    std::string output;
    EXPECT_EQ(run({"start", "::1", std::to_string(portB), "--recorder", "stolen"}, "a", attack, &output), 1)
        << output;
    EXPECT_EQ(b->nextLine(VADUV_CMD_RECORD, 200ms), "");
    // The sender's failure names the peer it sealed for and what may be wrong there.
    EXPECT_NE(output.find("sealed for peer 'b': it may not list this identity"), std::string::npos) << output;
}

// Sealed peers driven by hand (hand_session.h) with the listed keys: an initiation that gets
// nowhere gets no answer, and a request that opens nowhere runs nowhere.
TEST_F(IdentityLink, ARequestOpensOnlyAtThePeerItWasSealedFor)
{
    auto a = station("a", portA), b = station("b", portB);
    ASSERT_TRUE(a && b);
    auto keysFor = [&](const char *from, const char *to) {
        return HandSession::Keys{.pattern = Pattern::IK, .identity = &pairs[from], .responder = pairs[to].publicKey};
    };
    HandSession toA(keysFor("ctl", "a"), portA, 0x1234), toB(keysFor("ctl", "b"), portB, 0x5678);

    // An initiation addressed to a's identity, taken to b: refused whether its mac1 is the one
    // for a, or made again for b, so that only the handshake itself can refuse it.
    auto initiation = toA.initiation();
    toA.socket().sendTo(initiation, portB);
    EXPECT_FALSE(toA.socket().receive(300ms)) << "b answered an initiation addressed to a";
    vaduv::cookie::Maker forB(vaduv::sealed::handshake::mac1Material(Pattern::IK, &pairs["b"].publicKey, nullptr)->b);
    ASSERT_TRUE(forB.stamp(initiation, vaduv::platform::bootTimeUs()));
    toA.socket().sendTo(initiation, portB);
    EXPECT_FALSE(toA.socket().receive(300ms)) << "b answered an initiation addressed to a, mac1 made for b";

    // The controller's sessions with both; a request in a's, taken to b (which holds a
    // session with the controller too) and reflected to the controller: no session there.
    ASSERT_TRUE(toA.connect());
    ASSERT_TRUE(toB.connect());
    vaduv::proto::Message start;
    start.header = {vaduv::proto::Type::Start, 0, 7};
    start.call.recorderId = "001";
    const auto request = toA.seal(start);
    for (const std::uint16_t elsewhere : {portB, controllerPort}) {
        toA.socket().sendTo(request, elsewhere);
        EXPECT_FALSE(toA.socket().receive(300ms)) << "a request in a's session answered at port " << elsewhere;
    }
    EXPECT_EQ(b->nextLine(VADUV_CMD_RECORD, 100ms), "");
    EXPECT_TRUE(Recorder::instance().commands().empty());
    // The same datagram where it was sealed for runs: the fixture is sound.
    toA.send(request);
    const auto answer = toA.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, vaduv::proto::Type::Ack);
    EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find("recorder=\"001\""), std::string::npos);

    // Identities a listener does not list get no session: x (listed nowhere) at the controller
    // and at a, and station b at station a (a lists the controller alone).
    struct Stranger {
        const char *who, *to;
        std::uint16_t port;
    };
    for (const Stranger &s : {Stranger{"x", "ctl", controllerPort}, Stranger{"x", "a", portA},
                              Stranger{"b", "a", portA}}) {
        HandSession stranger(keysFor(s.who, s.to), s.port, 0x9999);
        EXPECT_FALSE(stranger.connect(900ms)) << s.who << " set up a session at " << s.to;
    }
}

// A stolen station's key in the hands of someone who makes up a new sender id for every
// session (hand_session.h, so nothing limits them): the controller keeps the station's 64
// newest sessions and records for its senders up to the station's share; its senders already
// known, other stations, and the station once its records went stale, still get in.
TEST_F(IdentityLink, AStationThatMakesUpSendersFillsOnlyItsOwnShare)
{
    namespace proto = vaduv::proto;
    constexpr std::size_t kShare = vaduv::ReplayGuard::kMaxSendersPerShare;
    static_assert(kShare > vaduv::sealed::SessionTable::kPerPeerCap);
    const HandSession::Keys asA{.pattern = Pattern::IK, .identity = &pairs["a"], .responder = pairs["ctl"].publicKey};
    // A status report in session s: the answer's type, or nothing. Stamped ahead (within what
    // the listener allows) so that the first records stay fresh while the rest are made.
    auto report = [](HandSession &s, std::uint32_t sequence) -> std::optional<proto::Type> {
        proto::Message m;
        m.header = {proto::Type::Status, 0, sequence};
        m.status.recorderId = "001";
        s.send(s.seal(m, 150'000));
        const auto answer = s.answer(300ms);
        return answer ? std::optional(answer->type) : std::nullopt;
    };
    std::vector<std::unique_ptr<HandSession>> made;
    const auto began = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i <= kShare; ++i) {
        made.push_back(std::make_unique<HandSession>(asA, controllerPort, 0xBAD0000 + i));
        ASSERT_TRUE(made.back()->connect()) << "session " << i;
        if (i < kShare) {
            ASSERT_EQ(report(*made.back(), 1), proto::Type::Ack) << "sender " << i;
        }
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_LT(took, 2s) << "too slow to fill a share while its first records are fresh";
    EXPECT_EQ(report(*made.back(), 1), std::nullopt) << "one sender past the station's share";
    // The station's 64 newest sessions are the ones kept: its own oldest went.
    EXPECT_EQ(report(*made.front(), 2), std::nullopt) << "a session past the station's 64 still opens";
    // A sender the controller already knows, in a session still kept, is not affected.
    EXPECT_EQ(report(*made[kShare - 1], 2), proto::Type::Ack);
    // Nor is station b's new sender.
    EXPECT_EQ(run({"status", "::1", std::to_string(controllerPort), "--recorder", "still"}, "b", stationPeers), 0);
    EXPECT_TRUE(reported("still"));
    // Once the station's records are stale, its new senders get in again.
    std::this_thread::sleep_for(std::chrono::microseconds(vaduv::ReplayGuard::kFreshUs + 400'000));
    EXPECT_EQ(report(*made.back(), 2), proto::Type::Ack);
}

TEST_F(IdentityLink, AListedPeerFromAnAddressItMayNotUseIsRefused)
{
    // a is listed at an IPv4 address only; its report comes from ::1.
    const std::string elsewhere = write("ctl.peers", line("a", "station", "192.0.2.1"));
    std::this_thread::sleep_for(1100ms); // the listener looks at its peers file once a second
    EXPECT_EQ(run({"status", "::1", std::to_string(controllerPort)}, "a", stationPeers), 1);
    EXPECT_TRUE(Recorder::instance().reports().empty());
    // IPv4 sources compare as IPv4, whichever form the socket reports.
    write("ctl.peers", line("a", "station", "127.0.0.1"));
    std::this_thread::sleep_for(1100ms);
    const std::string v4Peers = write("station-v4.peers", line("ctl", "controller", "127.0.0.1"));
    EXPECT_EQ(run({"status", "127.0.0.1", std::to_string(controllerPort), "--recorder", "v4"}, "a", v4Peers), 0);
    EXPECT_TRUE(reported("v4"));
}

TEST_F(IdentityLink, ARemovedPeerIsRefusedWithinASecondWithoutARestart)
{
    const std::string to = std::to_string(controllerPort);
    EXPECT_EQ(run({"status", "::1", to, "--recorder", "before"}, "b", stationPeers), 0);
    EXPECT_TRUE(reported("before"));
    write("ctl.peers", line("a", "station", "[::1]:" + std::to_string(portA), "001"));
    std::this_thread::sleep_for(1100ms);
    std::string output;
    EXPECT_EQ(run({"status", "::1", to, "--recorder", "after"}, "b", stationPeers, &output), 1) << output;
    EXPECT_EQ(run({"status", "::1", to, "--recorder", "001"}, "a", stationPeers), 0);
    EXPECT_TRUE(reported("001"));
    EXPECT_FALSE(reported("after"));
}

// A station whose peers file goes wrong says so once on its standard error (not every
// second), refuses everyone while the file is missing or open to others, keeps the last good
// file through a typo, and says when the file is in force again; all while idle.
TEST_F(IdentityLink, ARefusedPeersFileIsReportedOnceAndClosesAStationUntilMended)
{
    auto a = station("a", portA);
    ASSERT_TRUE(a);
    auto start = [&](const char *label) { return vaduv_StartRec("::1", portA, label, 1, "", "", "", "", "", 0); };
    ASSERT_EQ(start("before"), 0);
    EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find("before"), std::string::npos);

    ::chmod(stationPeers.c_str(), 0644); // as cp leaves it under umask 022
    std::string said = a->nextLine("vaduv:", 3s);
    EXPECT_NE(said.find("refused: must be a regular file that only its owner"), std::string::npos) << said;
    EXPECT_NE(said.find("every peer is refused"), std::string::npos) << said;
    EXPECT_EQ(start("while open to others"), -1);
    EXPECT_EQ(a->nextLine("vaduv:", 1200ms), "") << "reported again";

    ::chmod(stationPeers.c_str(), 0600);
    said = a->nextLine("vaduv:", 3s);
    EXPECT_NE(said.find("in force again"), std::string::npos) << said;
    EXPECT_EQ(start("mended"), 0);

    write("station.peers", line("ctl", "controller", "::1") + "oops\n");
    said = a->nextLine("vaduv:", 3s);
    EXPECT_NE(said.find("line 2: "), std::string::npos) << said;
    EXPECT_NE(said.find("the last good one stays in force"), std::string::npos) << said;
    EXPECT_EQ(start("through a typo"), 0);

    std::filesystem::remove(stationPeers);
    said = a->nextLine("vaduv:", 3s);
    EXPECT_NE(said.find("missing"), std::string::npos) << said;
    EXPECT_EQ(start("while removed"), -1);
    for (const char *refused : {"while open to others", "while removed"})
        EXPECT_EQ(a->nextLine(refused, 100ms), "");
}

// `vaduv peers check` judges a file as a listener would; `vaduv peers install` puts only such a
// file in place, private and whole, and leaves the old one when it cannot.
TEST_F(IdentityLink, PeersCheckAndInstallJudgeAsAListenerDoes)
{
    const std::string good = line("a", "station", "any") + line("b", "station", "any", "001");
    struct Case {
        const char *name;
        std::string text;
        mode_t mode;
        bool asController; // --identity ctl.id
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"good", good, 0600, true, 0, "takes it as it stands"},
        {"open to others", good, 0644, false, 1, "only its owner"},
        {"a typo", good + "c nonsense\n", 0600, false, 1, "line 3: expected NAME"},
        {"its own key", good + line("ctl", "controller", "any"), 0600, true, 1, "line 3: ctl: the peer's public key is this peer's own"},
        {"no newline at the end", good.substr(0, good.size() - 1), 0600, false, 0, "takes it"},
    };
    for (const auto &c : cases) {
        const std::string file = write("check.peers", c.text, c.mode);
        std::vector<std::string> args{"peers", "check", file};
        if (c.asController)
            args.insert(args.end(), {"--identity", path("ctl.id")});
        std::string output;
        EXPECT_EQ(CliProcess::run(args, &output), c.status) << c.name << ": " << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << c.name << ": " << output;
    }

    // Installed from a draft others may read: private, whole, with its last newline.
    const std::string live = write("live.peers", line("a", "station", "any"));
    const std::string draft = write("draft.peers", good.substr(0, good.size() - 1), 0644);
    std::string output;
    ASSERT_EQ(CliProcess::run({"peers", "install", draft, live}, &output), 0) << output;
    EXPECT_EQ(contentsOf(live), good);
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A draft a listener would refuse is never installed, and leaves nothing behind.
    write("draft.peers", good + "oops\n", 0600);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = files();
    EXPECT_EQ(CliProcess::run({"peers", "install", draft, live}, &output), 1);
    EXPECT_NE(output.find("line 3"), std::string::npos) << output;
    EXPECT_EQ(contentsOf(live), good);
    EXPECT_EQ(files(), before) << "a refused copy was left beside the file";
}

TEST_F(IdentityLink, AMalformedPeersFileFailsClosedNamingTheLine)
{
    const std::string bad = write("bad.peers", line("a", "station", "any") + "b " + keys["b"] + " admin any\n");
    EXPECT_EQ(vaduv_SetIdentity(path("ctl.id").c_str(), bad.c_str()), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_PEERS_FILE);
    EXPECT_NE(std::string(vaduv_LastErrorDetail()).find("line 2: b: role 'admin'"), std::string::npos)
        << vaduv_LastErrorDetail();
    RawSocket target;
    EXPECT_EQ(vaduv_Ping("::1", target.port()), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_PEERS_FILE);
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left while the peers file was unusable";

    // A running listener keeps its last good file, and the command-line peer names the line.
    ASSERT_EQ(vaduv_SetIdentity(path("ctl.id").c_str(), controllerPeers.c_str()), 0);
    write("ctl.peers", "garbage\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(run({"status", "::1", std::to_string(controllerPort), "--recorder", "kept"}, "b", stationPeers), 0);
    EXPECT_TRUE(reported("kept"));
    std::string output;
    EXPECT_EQ(run({"ping", "::1", std::to_string(controllerPort)}, "a", bad, &output), 1);
    EXPECT_NE(output.find("line 2"), std::string::npos) << output;
}

TEST_F(IdentityLink, ADestinationThatIsNotExactlyOnePeersIsRefusedAtOnce)
{
    RawSocket target;
    struct Case {
        const char *name;
        const char *identity;
        std::string peers;
        int error;
        const char *detail;
    };
    const Case cases[] = {
        {"two stations cover it", "ctl", line("a", "station", "any") + line("b", "station", "::1"),
         VADUV_ERR_AMBIGUOUS_PEER, "more than one station: a, b"},
        {"no station covers it", "ctl", line("a", "station", "192.0.2.1") + line("b", "station", "192.0.2.2"),
         VADUV_ERR_NO_PEER, "(stations: a, b)"},
        {"a station lists no station", "a", line("ctl", "controller", "any"), VADUV_ERR_NO_PEER,
         "lists no station"},
    };
    for (const auto &c : cases) {
        const std::string p = write("route.peers", c.peers);
        ASSERT_EQ(vaduv_SetIdentity(path(std::string(c.identity) + ".id").c_str(), p.c_str()), 0)
            << vaduv_LastErrorDetail();
        EXPECT_EQ(vaduv_StartRec("::1", target.port(), "001", 1, "", "", "", "", "", 0), -1) << c.name;
        EXPECT_EQ(vaduv_LastError(), c.error) << c.name;
        EXPECT_NE(std::string(vaduv_LastErrorDetail()).find(c.detail), std::string::npos)
            << c.name << ": " << vaduv_LastErrorDetail();
    }
    EXPECT_FALSE(target.receive(100ms)) << "a request left without its one peer";
}

TEST_F(IdentityLink, FilesAreCheckedLikeAKeyFile)
{
    const std::string good = identity::identityText(*identity::generate());
    const std::string peers = controllerPeers, id = path("ctl.id");
    struct Case {
        const char *name;
        std::optional<std::string> identityFile, peersFile; // nullopt: a null pointer
        int error;
    };
    const Case cases[] = {
        {"identity open to others", write("loose.id", good, 0644), peers, VADUV_ERR_IDENTITY_PERMISSIONS},
        {"identity missing", path("absent.id"), peers, VADUV_ERR_IDENTITY_MISSING},
        {"a public key as identity", write("pub.id", keys["a"] + "\n"), peers, VADUV_ERR_IDENTITY_MALFORMED},
        {"peers open to others", id, write("loose.peers", line("a", "station", "any"), 0640), VADUV_ERR_PEERS_FILE},
        {"peers a directory", id, dir, VADUV_ERR_PEERS_FILE},
        {"identity without peers", id, std::nullopt, VADUV_ERR_IDENTITY_INCOMPLETE},
        {"peers without identity", std::nullopt, peers, VADUV_ERR_IDENTITY_INCOMPLETE},
        // An empty name (a script's unset variable) is a missing file, never "no identities".
        {"both names empty", "", "", VADUV_ERR_IDENTITY_MISSING},
        {"identity name empty", "", peers, VADUV_ERR_IDENTITY_MISSING},
        {"peers name empty", id, "", VADUV_ERR_PEERS_FILE},
        {"empty peers name without identity", std::nullopt, "", VADUV_ERR_IDENTITY_INCOMPLETE},
    };
    RawSocket target;
    for (const auto &c : cases) {
        // With a pre-shared key too: a failed identity must not fall back to the shared key.
        std::array<std::uint8_t, VADUV_KEY_BYTES> psk{};
        ASSERT_EQ(vaduv_SetKey(psk.data(), nullptr), 0);
        EXPECT_EQ(vaduv_SetIdentity(c.identityFile ? c.identityFile->c_str() : nullptr,
                                    c.peersFile ? c.peersFile->c_str() : nullptr),
                  -1)
            << c.name;
        EXPECT_EQ(vaduv_LastError(), c.error) << c.name << ": " << vaduv_LastErrorDetail();
        EXPECT_EQ(vaduv_Enable(freeUdpPort()), -1) << c.name;
        EXPECT_EQ(vaduv_Ping("::1", target.port()), -1) << c.name;
        vaduv_SetKey(nullptr, nullptr);
        EXPECT_EQ(vaduv_Ping("::1", target.port()), -1) << c.name << ", without the key";
    }
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left in clear or under the shared key";
}

// The variables set but empty, as a script's unset variables leave them, and the options given
// empty: the command-line peer sends nothing, in clear or otherwise.
TEST_F(IdentityLink, EmptyNamesFailClosedInTheEnvironmentAndOnTheCommandLine)
{
    RawSocket target;
    const std::string to = std::to_string(target.port());
    const std::string keyFile = write("link.key", std::string(64, '7') + "\n");
    struct Case {
        const char *name;
        std::vector<std::string> args, env;
    };
    const Case cases[] = {
        {"both variables empty", {"ping", "::1", to}, {"VADUV_IDENTITY_FILE=", "VADUV_PEERS_FILE="}},
        {"both empty, a key file set", {"ping", "::1", to},
         {"VADUV_IDENTITY_FILE=", "VADUV_PEERS_FILE=", "VADUV_KEY_FILE=" + keyFile}},
        {"peers variable empty", {"ping", "::1", to},
         {"VADUV_IDENTITY_FILE=" + path("a.id"), "VADUV_PEERS_FILE="}},
        {"--identity \"\"", {"ping", "::1", to, "--identity", "", "--peers", stationPeers}, {}},
        {"--peers \"\"", {"ping", "::1", to, "--identity", path("a.id"), "--peers", ""}, {}},
    };
    for (const auto &c : cases) {
        CliProcess p(c.args, CliProcess::Stdout::Read, c.env);
        std::string output;
        EXPECT_NE(p.finish(&output), 0) << c.name << ": " << output;
        EXPECT_NE(output.find("vaduv: "), std::string::npos) << c.name << ": " << output;
    }
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left though a file was meant";
}

TEST_F(IdentityLink, ADeploymentKeyMixedInIsNeededByBothSides)
{
    std::array<std::uint8_t, VADUV_KEY_BYTES> psk{};
    psk.fill(0x42);
    std::string text;
    for (const auto b : psk)
        text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
    const std::string keyFile = write("link.key", text + "\n");
    ASSERT_EQ(vaduv_SetKey(psk.data(), nullptr), 0);
    auto withKey = station("a", portA, {"--key-file", keyFile});
    ASSERT_TRUE(withKey);
    EXPECT_EQ(vaduv_StartRec("::1", portA, "mixed", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(withKey->nextLine(VADUV_CMD_RECORD).find("mixed"), std::string::npos);
    // The station's identity alone, without the deployment key: nothing opens.
    auto without = station("b", portB);
    ASSERT_TRUE(without);
    EXPECT_EQ(vaduv_StartRec("::1", portB, "identity-only", 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(without->nextLine(VADUV_CMD_RECORD, 200ms), "");
}

// The deployment key's documented rotation (old; old,new; new,old; new) with identities: at
// every step, peers one step apart still talk, restarted one at a time.
TEST_F(IdentityLink, TheDeploymentKeyRotatesAsDocumentedWithIdentities)
{
    const std::string oldKey = std::string(64, '1') + "\n", newKey = std::string(64, '2') + "\n";
    struct Step {
        const char *name;
        std::string controllerKeys, stationKeys; // each side's key file
        bool works;
    };
    const Step steps[] = {
        {"both on the old key", oldKey, oldKey, true},
        {"the station holds old, new", oldKey, oldKey + newKey, true},
        {"both hold old, new", oldKey + newKey, oldKey + newKey, true},
        {"the station moved on to new, old", oldKey + newKey, newKey + oldKey, true},
        {"the controller too", newKey + oldKey, newKey + oldKey, true},
        {"the station holds the new key alone", newKey + oldKey, newKey, true},
        {"both on the new key alone", newKey, newKey, true},
        {"a controller left on the old key", oldKey, newKey, false},
    };
    for (const auto &s : steps) {
        const std::string stationKey = write("station.key", s.stationKeys);
        const std::string controllerKey = write("controller.key", s.controllerKeys);
        auto a = station("a", portA, {"--key-file", stationKey});
        ASSERT_TRUE(a) << s.name;
        std::string output;
        EXPECT_EQ(run({"start", "::1", std::to_string(portA), "--recorder", "001", "--user", s.name,
                       "--key-file", controllerKey},
                      "ctl", controllerPeers, &output),
                  s.works ? 0 : 1)
            << s.name << ": " << output;
        if (s.works) {
            EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find(s.name), std::string::npos) << s.name;
        }
    }
}

// A running station's core dump holds none of its secrets: its private key, the deployment
// key and DH(its key, the controller's), which it keeps for the controller's handshakes, live
// in memory left out of dumps, and what a handshake copied of them on its way was wiped.
TEST_F(IdentityLink, ACoreDumpOfAListenerHoldsNoSecret)
{
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string corePattern;
    std::getline(pattern, corePattern);
    if (corePattern.empty() || corePattern[0] == '|' || corePattern.find('/') != std::string::npos)
        GTEST_SKIP() << "core dumps go elsewhere here: " << corePattern;
    std::array<std::uint8_t, VADUV_KEY_BYTES> psk{};
    psk.fill(0xCC);
    ASSERT_EQ(vaduv_SetKey(psk.data(), nullptr), 0);
    const std::string keyFile = write("link.key", std::string(64, 'c') + "\n");

    rlimit old{};
    ::getrlimit(RLIMIT_CORE, &old);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0)
        GTEST_SKIP() << "core dumps cannot be enabled here";
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir); // the core is written into the process's folder
    auto a = station("a", portA, {"--key-file", keyFile});
    std::filesystem::current_path(cwd);
    ::setrlimit(RLIMIT_CORE, &old);
    ASSERT_TRUE(a);
    ASSERT_EQ(vaduv_StartRec("::1", portA, "dumped", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find("dumped"), std::string::npos);
    a->signal(SIGABRT);
    EXPECT_EQ(a->finish(), 128 + SIGABRT);

    std::string core;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("core", 0) == 0)
            core = contentsOf(e.path().string());
    if (core.empty())
        GTEST_SKIP() << "no core dump was written";
    // The search works: the controller's public key, which the station's table holds in
    // ordinary memory, is found.
    const auto &ctlKey = pairs["ctl"].publicKey;
    auto holds = [&](std::span<const std::uint8_t> bytes) {
        return core.find(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()))
            != std::string::npos;
    };
    ASSERT_TRUE(holds(ctlKey)) << "core of " << core.size() << " bytes";
    std::array<std::uint8_t, 32> ss{};
    ASSERT_EQ(::crypto_scalarmult(ss.data(), pairs["a"].privateKey.data(), ctlKey.data()), 0);
    struct Secret {
        const char *name;
        std::span<const std::uint8_t> bytes;
    };
    const Secret secrets[] = {
        {"the private key", pairs["a"].privateKey.b},
        {"the deployment key", psk},
        {"DH(its key, the controller's)", ss},
    };
    for (const auto &secret : secrets)
        EXPECT_FALSE(holds(secret.bytes)) << secret.name << " is in the core dump";
}

// A station's key the controller's peers file replaces (stolen: its thief is the station
// here) gets none of the controller's requests once the file is in force, not even in a session
// made with it before; and so for a destination the file gives to another peer.
TEST_F(IdentityLink, AKeyNoLongerListedGetsNoRequestInASessionMadeBefore)
{
    auto thief = station("a", portA);
    ASSERT_TRUE(thief);
    auto startAt = [&](const char *label) { return vaduv_StartRec("::1", portA, label, 1, "", "", "", "", "", 0); };
    ASSERT_EQ(startAt("before"), 0);
    EXPECT_NE(thief->nextLine(VADUV_CMD_RECORD).find("before"), std::string::npos);
    const std::string at = "[::1]:" + std::to_string(portA);
    struct Change {
        const char *name;
        std::string peers; // the controller's file from now on
    };
    const Change changes[] = {
        {"a's key replaced", "a " + identity::publicKeyText(identity::generate()->publicKey) + " station " + at + "\n"},
        {"a's address given to b", line("b", "station", at)},
    };
    for (const Change &c : changes) {
        ASSERT_EQ(startAt(c.name), 0) << "the session is in use";
        EXPECT_NE(thief->nextLine(VADUV_CMD_RECORD).find(c.name), std::string::npos);
        write("ctl.peers", c.peers);
        std::this_thread::sleep_for(1100ms); // the library looks at its peers file once a second
        EXPECT_EQ(startAt("after"), -1) << c.name;
        EXPECT_EQ(thief->nextLine(VADUV_CMD_RECORD, 300ms), "")
            << c.name << ": a request went in the session made with a key no longer listed there";
        write("ctl.peers", line("a", "station", at));
        std::this_thread::sleep_for(1100ms);
    }
}

// A station's identity rotated as security.md tells, step by step: the station restarts only
// when its identity file changed, the controller never does. At every step the controller's
// commands reach the station and the station's reports reach the controller.
TEST_F(IdentityLink, OneStationRotatesItsIdentity)
{
    const auto next = *identity::generate();
    const std::string oldId = contentsOf(path("a.id")), newId = identity::identityText(next);
    const std::string oldKey = keys["a"], newKey = identity::publicKeyText(next.publicKey);
    const std::string addr = "[::1]:" + std::to_string(portA);
    struct Step {
        const char *name;
        std::string stationFile; // what a's identity file holds
        std::string listedKeys;  // what the controller lists for a
    };
    const Step steps[] = {
        {"a holds the next identity too", oldId + newId, oldKey},
        {"the controller lists both, old first", oldId + newId, oldKey + "," + newKey},
        {"the controller addresses the new one", oldId + newId, newKey + "," + oldKey},
        {"a sets up sessions as the new one", newId + oldId, newKey + "," + oldKey},
        {"the old one dropped from both", newId, newKey},
    };
    std::unique_ptr<CliProcess> a;
    for (const auto &s : steps) {
        const bool restart = !a || contentsOf(path("a.id")) != s.stationFile;
        write("a.id", s.stationFile);
        write("ctl.peers", "a " + s.listedKeys + " station " + addr + "\n");
        std::this_thread::sleep_for(1100ms); // the controller looks at its peers file once a second
        if (restart) {
            a.reset();
            a = station("a", portA); // a reads its identity file once
            ASSERT_TRUE(a) << s.name;
            // A request that leaves within a round trip of a rebind cannot prove that the old
            // instance never saw it, and fails as restarted; on a loaded machine that trip is long.
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(vaduv_StartRec("::1", portA, s.name, 1, "", "", "", "", "", 0), 0) << s.name;
        EXPECT_NE(a->nextLine(VADUV_CMD_RECORD).find(s.name), std::string::npos) << s.name;
        Recorder::instance().clear();
        std::string output;
        EXPECT_EQ(run({"status", "::1", std::to_string(controllerPort), "--recorder", "r"}, "a", stationPeers, &output), 0)
            << s.name << ": " << output;
        EXPECT_TRUE(reported("r")) << s.name;
    }
    // The old identity is gone from both sides: a station still holding only it is not heard,
    // and its reports are refused.
    write("a.id", oldId);
    a.reset();
    auto stale = station("a", portA);
    ASSERT_TRUE(stale);
    EXPECT_EQ(vaduv_StartRec("::1", portA, "stale", 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(run({"status", "::1", std::to_string(controllerPort)}, "a", stationPeers), 1);
}

} // namespace
