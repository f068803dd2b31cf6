// SPDX-License-Identifier: MIT
// The library with a key, attacked: forged, altered, stale and replayed datagrams against a
// keyed listener (in this process and in `vaduv listen` children), forged answers against a
// keyed sender. Each attack: no handler call, nothing acknowledged, and the sender's result
// is the truth.
#include "cli_process.h"
#include "defines.h"
#include "handler_recorder.h"
#include "ports.h"
#include "udp_peer.h"
#include "vaduv/protocol.h"
#include "vaduv/sealed/replay.h"
#include "vaduv/sealed/seal.h"

#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>

using namespace vaduv::test;
namespace proto = vaduv::proto;
namespace seal = vaduv::seal;
using Bytes = std::vector<std::uint8_t>;
using vaduv::ReplayGuard;

namespace {

std::int64_t now() { return ReplayGuard::wallClockUs(); }

Bytes plainRequest(proto::Type type, std::uint64_t sender, std::uint32_t sequence,
                   const std::string &recorderId)
{
    proto::Message m;
    m.header = {type, sender, sequence};
    m.call.recorderId = recorderId;
    m.call.channel = 1;
    Bytes out(proto::kMaxDatagram);
    out.resize(proto::encode(m, out));
    return out;
}

Bytes sealBytes(const seal::Key &key, std::int64_t stamp, const Bytes &plain)
{
    Bytes out(plain.size() + seal::kOverhead);
    out.resize(seal::seal(key, std::uint64_t(stamp), plain, out));
    return out;
}

// What a sealed answer says, or nullopt when it does not open with ring.
struct Answer {
    proto::Header header;
    std::int64_t stamp;
};
std::optional<Answer> openAnswer(const seal::KeyRing &ring, const Bytes &datagram)
{
    Bytes buffer(proto::kMaxDatagram);
    const auto o = seal::open(ring, datagram, buffer);
    if (!o)
        return std::nullopt;
    const auto m = proto::decode(o->plain);
    if (!m)
        return std::nullopt;
    return Answer{m->header, std::int64_t(o->stamp)};
}

int countRecorder(const std::string &id)
{
    const auto commands = Recorder::instance().commands();
    return int(std::count_if(commands.begin(), commands.end(),
                             [&](const Command &c) { return c.recorderId == id; }));
}

// A key for the whole process (vaduv_SetKey) and a keyed listener on a free port.
class Keyed : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!seal::available())
            GTEST_SKIP() << "built without libsodium";
        ring.current = seal::makeKey(seal::randomKey());
        wrong.current = seal::makeKey(seal::randomKey());
        ASSERT_EQ(vaduv_SetKey(ring.current.bytes.data(), nullptr), 0);
        Recorder::instance().clear();
        vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
        beforeBind = now();
        port = enableOnFreePort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
        vaduv_SetKey(nullptr, nullptr);
    }

    // Sends bytes to the listener; true when some answer came back within wait.
    bool answered(RawSocket &from, const Bytes &bytes, std::chrono::milliseconds wait = 300ms)
    {
        from.sendTo(bytes, port);
        return bool(from.receive(wait));
    }

    seal::KeyRing ring, wrong;
    std::int64_t beforeBind = 0;
    std::uint16_t port = 0;
};

TEST_F(Keyed, APairWithTheSameKeyWorks)
{
    EXPECT_GE(vaduv_Ping("127.0.0.1", port), 0);
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 3, "222", "u", "c", "d", "e", 1), 0);
    EXPECT_EQ(vaduv_SendStatus("127.0.0.1", port, "genuine", 70000, "222", -2), 0);
    ASSERT_TRUE(Recorder::instance().waitFor(
        [](const auto &c, const auto &r) { return c.size() == 1 && r.size() == 1; }));
    const Command c = Recorder::instance().commands()[0];
    EXPECT_EQ(c.recorderId, "genuine");
    EXPECT_EQ(c.comment, "c");
    EXPECT_EQ(Recorder::instance().reports()[0].channel, 70000);
    // A sealed datagram is smaller inside: the room for texts shrinks by the overhead.
    const std::string fits(1144, 'x'), tooLong(1145, 'x');
    EXPECT_EQ(vaduv_StartRec("::1", port, fits.c_str(), 1, "", "", "", "", "", 0), 0);
    EXPECT_EQ(vaduv_StartRec("::1", port, tooLong.c_str(), 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_TOO_LONG_RECORDER_ID);
}

TEST_F(Keyed, DropsEveryForgedAlteredOrStaleDatagram)
{
    const std::uint64_t attacker = 0xA77AC4E5;
    std::uint32_t seq = 1;
    struct Row {
        const char *name;
        Bytes datagram;
    };
    std::vector<Row> rows;
    auto genuineLike = [&](std::int64_t stamp) {
        return sealBytes(ring.current, stamp,
                         plainRequest(proto::Type::Start, attacker, seq, "forged" + std::to_string(seq)));
    };
    auto add = [&](const char *name, Bytes b) {
        rows.push_back({name, std::move(b)});
        ++seq;
    };
    auto flipped = [&](std::size_t at) {
        Bytes b = genuineLike(now());
        b[at < b.size() ? at : b.size() - 1] ^= 0x20;
        return b;
    };
    add("tampered header (key id)", flipped(3));
    add("tampered nonce", flipped(10));
    add("tampered body", flipped(seal::kOuterSize + 30));
    add("tampered tag", flipped(10000));
    add("wrong key", sealBytes(wrong.current, now(),
                               plainRequest(proto::Type::Start, attacker, seq, "forged")));
    add("unsealed request", plainRequest(proto::Type::Start, attacker, seq, "forged"));
    add("unsealed ping", plainRequest(proto::Type::Ping, attacker, seq, ""));
    add("stale", genuineLike(now() - ReplayGuard::kWindowUs - 1'000'000));
    add("from the future", genuineLike(now() + ReplayGuard::kWindowUs + 1'000'000));
    add("stamped before the listener bound", genuineLike(beforeBind - 1000));
    add("sealed acknowledgement", sealBytes(ring.current, now(),
                                            plainRequest(proto::Type::Ack, attacker, seq, "")));
    RawSocket from;
    for (const Row &row : rows)
        from.sendTo(row.datagram, port);
    while (const auto answer = from.receive(500ms)) {
        const auto a = openAnswer(ring, *answer);
        ADD_FAILURE() << "answered: "
                      << (a && a->header.sequence >= 1 && a->header.sequence <= rows.size()
                              ? rows[a->header.sequence - 1].name
                              : "(an answer that does not open)");
    }
    // The one thing that gets through: a genuine request.
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return !c.empty(); }));
    std::this_thread::sleep_for(100ms);
    const auto commands = Recorder::instance().commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].recorderId, "genuine");
}

TEST_F(Keyed, RetransmissionsAreAcknowledgedAndReplaysAreNot)
{
    // One request as its sender would send it, then a retransmission sealed afresh.
    const std::uint64_t sender = 0x5E4D;
    const Bytes plain = plainRequest(proto::Type::Start, sender, 1, "once");
    const std::int64_t firstStamp = now();
    const Bytes first = sealBytes(ring.current, firstStamp, plain);
    RawSocket from;
    from.sendTo(first, port);
    auto ack = from.receive(2s);
    ASSERT_TRUE(ack);
    const auto a = openAnswer(ring, *ack);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.type, proto::Type::Ack);
    EXPECT_EQ(a->header.sequence, 1u);
    EXPECT_EQ(a->stamp, firstStamp) << "the answer echoes the stamp of the copy it answers";
    EXPECT_LE(ack->size(), first.size());
    EXPECT_TRUE(answered(from, sealBytes(ring.current, now(), plain), 2s));

    // 70,000 other requests, from this sender and another, taken by the listener: more than
    // a table of the last 65,536 would hold. (Under ThreadSanitizer each round trip costs
    // about 40 times as much, so there 10,000: the guard's own test covers 70,000 in every
    // build.)
#if defined(__SANITIZE_THREAD__)
    constexpr std::uint32_t kOthers = 10000;
#else
    constexpr std::uint32_t kOthers = 70000;
#endif
    for (std::uint32_t n = 0; n < kOthers;) {
        int sent = 0;
        for (; sent < 200 && n < kOthers; ++sent, ++n) {
            from.sendTo(sealBytes(ring.current, now(),
                                  plainRequest(proto::Type::Stop, n % 2 ? sender : sender + 1,
                                               2 + n, "other")),
                        port);
        }
        while (sent-- > 0 && from.receive(200ms)) {
        }
    }
    // Past the time a retransmission could come, the first copy is a replay: dropped.
    const auto waitUntil = std::chrono::microseconds(firstStamp + ReplayGuard::kRetransmitGraceUs - now());
    if (waitUntil.count() > 0)
        std::this_thread::sleep_for(waitUntil + 50ms);
    EXPECT_FALSE(answered(from, first)) << "a replay after " << kOthers << " other requests";
    // And after Disable/Enable on the same port, any earlier copy is refused too.
    ASSERT_EQ(vaduv_Disable(), 0);
    ASSERT_EQ(vaduv_Enable(port), 0);
    EXPECT_FALSE(answered(from, sealBytes(ring.current, now() - 20000, plain)))
        << "a copy stamped before the listener was enabled again";
    EXPECT_FALSE(answered(from, first));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("once"), 1);
}

// A peer that answers a keyed sender with forged answers: it knows the request (it holds the
// key here, which only makes the forgeries better informed) but forges as one without the
// key would, or replays an answer planted in advance.
TEST_F(Keyed, ForgedAnswersNeverMakeARequestSucceed)
{
    for (const bool thenGenuine : {false, true}) {
        SCOPED_TRACE(thenGenuine ? "forgeries, then the genuine answer" : "forgeries only");
        RawSocket peer;
        auto result = std::async(std::launch::async, [&] {
            const int r = vaduv_StartRec("::1", peer.port(), "x", 1, "", "", "", "", "", 0);
            return std::make_pair(r, vaduv_LastError());
        });
        sockaddr_in6 sender{};
        const auto request = peer.receive(2s, &sender);
        ASSERT_TRUE(request);
        const auto r = openAnswer(ring, *request);
        ASSERT_TRUE(r);
        const proto::Header h = r->header;
        auto answer = [&](proto::Type type, std::uint32_t seqDelta) {
            return plainRequest(type, h.sender, h.sequence + seqDelta, "");
        };
        const Bytes forgeries[] = {
            answer(proto::Type::Ack, 0),                                  // in clear
            sealBytes(wrong.current, r->stamp, answer(proto::Type::Ack, 0)), // wrong key
            sealBytes(ring.current, r->stamp - 1, answer(proto::Type::Ack, 0)), // planted earlier
            sealBytes(ring.current, r->stamp, answer(proto::Type::Ack, 1)),  // another request's
            sealBytes(ring.current, r->stamp, answer(proto::Type::Pong, 0)), // wrong kind
        };
        for (const Bytes &f : forgeries)
            peer.sendTo(f, sender);
        if (thenGenuine)
            peer.sendTo(sealBytes(ring.current, r->stamp, answer(proto::Type::Ack, 0)), sender);
        const auto [code, reason] = result.get();
        if (thenGenuine) {
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(reason, VADUV_ERR_NO_ANSWER_KEYED) << vaduv_StrError(reason);
        }
    }
}

TEST_F(Keyed, ARequestForgedWithThePredictedSequenceDoesNotTakeItsPlace)
{
    // Learn the sender id and its latest sequence, as one watching the network could.
    RawSocket peer;
    auto ping = std::async(std::launch::async, [&] { return vaduv_Ping("::1", peer.port()); });
    sockaddr_in6 sender{};
    const auto seen = peer.receive(2s, &sender);
    ASSERT_TRUE(seen);
    const auto r = openAnswer(ring, *seen);
    ASSERT_TRUE(r);
    peer.sendTo(sealBytes(ring.current, r->stamp,
                          plainRequest(proto::Type::Pong, r->header.sender, r->header.sequence, "")),
                sender);
    ASSERT_GE(ping.get(), 0);
    const std::uint32_t next = r->header.sequence + 1;

    RawSocket attacker;
    attacker.sendTo(plainRequest(proto::Type::Start, r->header.sender, next, "forged"), port);
    attacker.sendTo(sealBytes(wrong.current, now(),
                              plainRequest(proto::Type::Start, r->header.sender, next, "forged")),
                    port);
    EXPECT_FALSE(attacker.receive(300ms));
    EXPECT_EQ(vaduv_StartRec("::1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    ASSERT_TRUE(Recorder::instance().waitFor([](const auto &c, const auto &) { return !c.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecorder("genuine"), 1);
    EXPECT_EQ(countRecorder("forged"), 0);
}

// A next key alone is a caller's mistake: refused, and whatever was configured stays, keyed
// or plain, as the first datagram that leaves afterwards shows.
TEST(KeyRing, ANextKeyAloneIsRefusedAndChangesNothing)
{
    if (!seal::available())
        GTEST_SKIP() << "built without libsodium";
    seal::KeyRing ring;
    ring.current = seal::makeKey(seal::randomKey());
    const seal::KeyBytes next = seal::randomKey();
    for (const bool keyed : {true, false}) {
        ASSERT_EQ(vaduv_SetKey(keyed ? ring.current.bytes.data() : nullptr, nullptr), 0);
        EXPECT_EQ(vaduv_SetKey(nullptr, next.data()), -1) << keyed;
        EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_NEXT_ONLY) << keyed;
        RawSocket target;
        auto ping = std::async(std::launch::async, [&] { return vaduv_Ping("::1", target.port()); });
        const auto sent = target.receive(2s);
        ASSERT_TRUE(sent) << keyed;
        Bytes buffer(proto::kMaxDatagram);
        EXPECT_EQ(bool(seal::open(ring, *sent, buffer)), keyed);
        EXPECT_EQ(seal::looksSealed(*sent), keyed);
        EXPECT_EQ(ping.get(), -1); // nobody answers
    }
    vaduv_SetKey(nullptr, nullptr);
}

TEST(KeyRing, ARotationWorksWithoutDowntime)
{
    if (!seal::available())
        GTEST_SKIP() << "built without libsodium";
    const seal::KeyBytes oldKey = seal::randomKey(), newKey = seal::randomKey();
    ASSERT_EQ(vaduv_SetKey(oldKey.data(), newKey.data()), 0);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    // The listener holds old and new; a sender sealing with either is answered.
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    // A sender sealing with the new key (and still accepting the old) is answered too: the
    // listener reads its key ring for every datagram.
    ASSERT_EQ(vaduv_SetKey(newKey.data(), oldKey.data()), 0);
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    ASSERT_EQ(vaduv_SetKey(newKey.data(), nullptr), 0);
    EXPECT_GE(vaduv_Ping("::1", port), 0);
    vaduv_Disable();
    vaduv_SetKey(nullptr, nullptr);
}

// A library that cannot seal refuses a key rather than ignore it: nothing goes out in clear.
TEST(WithoutSealing, AKeyIsRefusedAndNothingWorksUntilItIsTakenBack)
{
    if (seal::available())
        GTEST_SKIP() << "built with libsodium";
    const seal::KeyBytes key{};
    EXPECT_EQ(vaduv_SetKey(key.data(), nullptr), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    RawSocket target;
    EXPECT_EQ(vaduv_Enable(0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    EXPECT_EQ(vaduv_Ping("::1", target.port()), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_KEY_UNSUPPORTED);
    EXPECT_EQ(vaduv_StartRec("::1", target.port(), "", 1, "", "", "", "", "", 0), -1);
    // The same from a key file.
    CliProcess ping({"ping", "::1", std::to_string(target.port())}, CliProcess::Stdout::Read,
                    {"VADUV_KEY_FILE=/nonexistent/but/configured"});
    EXPECT_EQ(ping.finish(), 1);
    EXPECT_FALSE(target.receive(100ms));
    EXPECT_EQ(vaduv_SetKey(nullptr, nullptr), 0);
    EXPECT_EQ(vaduv_Enable(0), 0);
    vaduv_Disable();
}

#ifndef _WIN32 // key files made with POSIX modes; a Windows build cannot seal anyway

// --- Two processes: `vaduv listen` with a key file. -------------------------------------

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!seal::available())
            GTEST_SKIP() << "built without libsodium";
        char tmpl[] = "/tmp/vaduv-sealed-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        key = seal::randomKey();
        ring.current = seal::makeKey(key);
        good = write("good", seal::keyText(key), 0600);
    }
    void TearDown() override
    {
        for (const auto &f : files)
            std::remove(f.c_str());
        if (!dir.empty())
            ::rmdir(dir.c_str());
        vaduv_SetKey(nullptr, nullptr);
    }

    std::string write(const std::string &name, const std::string &content, mode_t mode)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        files.push_back(path);
        return path;
    }

    // `vaduv listen PORT` with the key file named in its environment (none when empty).
    static std::unique_ptr<CliProcess> listen(std::uint16_t port, const std::string &keyFile)
    {
        std::vector<std::string> env;
        if (!keyFile.empty())
            env.push_back("VADUV_KEY_FILE=" + keyFile);
        auto child = std::make_unique<CliProcess>(
            std::vector<std::string>{"listen", std::to_string(port)}, CliProcess::Stdout::Read, env);
        if (child->readLine() != "listening on port " + std::to_string(port))
            return nullptr;
        return child;
    }

    std::string dir, good;
    std::vector<std::string> files;
    seal::KeyBytes key{};
    seal::KeyRing ring;
};

TEST_F(KeyFiles, AReplayToARestartedListenerIsRefused)
{
    const std::uint16_t port = freeUdpPort();
    auto first = listen(port, good);
    ASSERT_TRUE(first);
    const Bytes request = sealBytes(ring.current, now(),
                                    plainRequest(proto::Type::Start, 0xC0FFEE, 1, "captured"));
    RawSocket from;
    from.sendTo(request, port);
    ASSERT_TRUE(from.receive(2s));
    EXPECT_NE(first->readLine().find("recorder=\"captured\""), std::string::npos);
    first->signal(SIGTERM);
    ASSERT_EQ(first->finish(), 0);

    auto second = listen(port, good);
    ASSERT_TRUE(second);
    from.sendTo(request, port);
    EXPECT_FALSE(from.receive(500ms)) << "the restarted listener acknowledged a replay";
    // The genuine library, holding the same key, still gets through: the pair works.
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "genuine", 1, "", "", "", "", "", 0), 0);
    EXPECT_NE(second->readLine().find("recorder=\"genuine\""), std::string::npos)
        << "only the genuine request is printed, not the replay";
}

TEST_F(KeyFiles, ASealedRequestToAnUnkeyedListenerFailsAndSaysWhy)
{
    const std::uint16_t port = freeUdpPort();
    auto plain = listen(port, "");
    ASSERT_TRUE(plain);
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    EXPECT_EQ(vaduv_StartRec("127.0.0.1", port, "sealed", 1, "", "", "", "", "", 0), -1);
    EXPECT_EQ(vaduv_LastError(), VADUV_ERR_NO_ANSWER_KEYED);
    EXPECT_NE(std::string(vaduv_StrError(VADUV_ERR_NO_ANSWER_KEYED)).find("key"), std::string::npos);
    EXPECT_EQ(plain->readLine(200ms), "");
}

TEST_F(KeyFiles, ABadKeyFileFailsClosedAndSendsNothing)
{
    struct Case {
        const char *name;
        std::string path;
    };
    const Case cases[] = {
        {"missing", dir + "/absent"},
        {"wrong size", write("short", seal::keyText(key).substr(4), 0600)},
        {"loose permissions", write("loose", seal::keyText(key), 0644)},
    };
    RawSocket target;
    for (const auto &c : cases) {
        CliProcess ping({"ping", "127.0.0.1", std::to_string(target.port())},
                        CliProcess::Stdout::Read, {"VADUV_KEY_FILE=" + c.path});
        std::string output;
        EXPECT_EQ(ping.finish(&output), 1) << c.name << ": " << output;
        CliProcess listener({"listen", std::to_string(freeUdpPort())}, CliProcess::Stdout::Read,
                            {"VADUV_KEY_FILE=" + c.path});
        EXPECT_EQ(listener.finish(&output), 1) << c.name << ": " << output;
        EXPECT_NE(output.find("key file"), std::string::npos) << c.name << ": " << output;
        EXPECT_EQ(output.find("listening"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(target.receive(100ms)) << "a datagram left in clear";
}

TEST_F(KeyFiles, TheCommandLinePeerMakesKeysAndUsesThem)
{
    const std::string made = dir + "/made.key", other = dir + "/other.key";
    files.insert(files.end(), {made, other});
    ASSERT_EQ(CliProcess::run({"keygen", made}), 0);
    ASSERT_EQ(CliProcess::run({"keygen", other}), 0);
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto contents = [](const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string text = contents(made);
    ASSERT_TRUE(seal::parseKeyText(text));
    std::string output;
    EXPECT_EQ(CliProcess::run({"keygen", made}, &output), 2) << "an existing key is never replaced";
    EXPECT_NE(output.find("not overwritten"), std::string::npos) << output;
    EXPECT_EQ(contents(made), text);

    const std::uint16_t port = freeUdpPort();
    auto listener = CliProcess::listen(port, {"--key-file", made});
    ASSERT_TRUE(listener);
    EXPECT_EQ(CliProcess::run({"start", "::1", std::to_string(port), "--recorder", "sealed",
                               "--key-file", made}),
              0);
    EXPECT_NE(listener->nextLine(VADUV_CMD_RECORD).find("recorder=\"sealed\""), std::string::npos);
    // Another key: the listener hears nothing and the sender says a key may differ.
    EXPECT_EQ(CliProcess::run({"stop", "::1", std::to_string(port), "--key-file", other}, &output), 1);
    EXPECT_NE(output.find("a key is in use"), std::string::npos) << output;
    EXPECT_EQ(listener->nextLine(VADUV_CMD_STOP_REC, 100ms), "");
}

TEST_F(KeyFiles, TheCommandLinePeerSpeaksSealedToTheLibrary)
{
    ASSERT_EQ(vaduv_SetKey(key.data(), nullptr), 0);
    Recorder::instance().clear();
    vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
    const std::uint16_t port = enableOnFreePort();
    ASSERT_NE(port, 0);
    CliProcess start({"start", "::1", std::to_string(port), "--recorder", "from-cli"},
                     CliProcess::Stdout::Read, {"VADUV_KEY_FILE=" + good});
    EXPECT_EQ(start.finish(), 0);
    EXPECT_TRUE(Recorder::instance().waitFor(
        [](const auto &c, const auto &) { return c.size() == 1 && c[0].recorderId == "from-cli"; }));
    // Without the key the same command is not heard.
    EXPECT_EQ(CliProcess::run({"start", "::1", std::to_string(port), "--recorder", "clear"}), 1);
    EXPECT_EQ(countRecorder("clear"), 0);
    vaduv_Disable();
    vaduv_SetCallback(nullptr, nullptr);
}

#endif // _WIN32

} // namespace
