// SPDX-License-Identifier: MIT
// The sealed datagram and the key file: what opens, what does not, what a key file may be.
#include "defines.h"
#include "vaduv/sealed/keys.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/secret_memory.h"
#if VADUV_TEST_SODIUM
#include "hand_seal.h"
#endif

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv::seal;
using Bytes = std::vector<std::uint8_t>;

class Sealing : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "built without libsodium";
        ring.current = makeKey(randomKey());
        other.current = makeKey(randomKey());
    }

    // Sealed as a request bound to `to` (or as an answer, bound to nothing).
    Bytes sealed(const Key &key, std::int64_t stamp, const Bytes &plain, const Bytes &to = {})
    {
        Bytes out(plain.size() + kOverhead);
        out.resize(seal(key, to, Inner{0x1122334455667788ull, stamp}, plain, out));
        return out;
    }
    std::optional<Opened> opened(const Bytes &datagram, const Bytes &to = {})
    {
        return open(ring, to, datagram, buffer);
    }

    KeyRing ring, other;
    Bytes buffer = Bytes(kMaxSealed);
    const Bytes plain{'V', 'D', 1, 3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0xAA, 0xBB};
    // Two destinations that differ in the last byte of the port.
    const Bytes here{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23, 0x28};
    const Bytes there{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x23, 0x29};
};

TEST_F(Sealing, OpensToWhatWasSealedAndHidesIt)
{
    const Bytes s = sealed(ring.current, -0x0102030405060708ll, plain, here);
    ASSERT_EQ(s.size(), plain.size() + kOverhead);
    EXPECT_EQ(kOverhead, 60u);
    EXPECT_TRUE(looksSealed(s));
    EXPECT_EQ(s[2], 3) << "the sealed form's version";
    EXPECT_EQ(s[3], ring.current.id);
    // The body is not in clear anywhere in the sealed datagram.
    EXPECT_EQ(std::search(s.begin(), s.end(), plain.begin() + 4, plain.end()), s.end());

    const auto o = opened(s, here);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->inner.instance, 0x1122334455667788ull);
    EXPECT_EQ(o->inner.stamp, -0x0102030405060708ll) << "a stamp may be negative";
    EXPECT_EQ(Bytes(o->plain.begin(), o->plain.end()), plain);
    EXPECT_FALSE(o->withNext);
    // A fresh nonce every time: sealing the same datagram twice gives different bytes.
    EXPECT_NE(sealed(ring.current, 1, plain), sealed(ring.current, 1, plain));
}

TEST_F(Sealing, RefusesAnythingAlteredForeignOrSentElsewhere)
{
    const Bytes good = sealed(ring.current, 42, plain, here);
    struct Case {
        const char *name;
        Bytes datagram;
        Bytes to;
    };
    auto flip = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    const std::vector<Case> cases = {
        {"magic", flip(0), here},
        {"version", flip(2), here},
        {"key id", flip(3), here},
        {"nonce", flip(4 + 10), here},
        {"instance", flip(kOuterSize), here},
        {"stamp", flip(kOuterSize + 8), here},
        {"header inside", flip(kOuterSize + kInnerSize + 3), here},
        {"body", flip(good.size() - kTagSize - 1), here},
        {"tag", flip(good.size() - 1), here},
        {"one byte short", Bytes(good.begin(), good.end() - 1), here},
        {"one byte more", [&] { Bytes b = good; b.push_back(0); return b; }(), here},
        {"header only", Bytes(good.begin(), good.begin() + kOuterSize), here},
        {"empty", {}, here},
        {"another key", sealed(other.current, 42, plain, here), here},
        {"the plain datagram", plain, here},
        {"another destination", good, there},
        {"no destination (as an answer)", good, {}},
        {"an answer taken for a request", sealed(ring.current, 42, plain), here},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(opened(c.datagram, c.to)) << c.name;
    EXPECT_TRUE(opened(good, here));
    EXPECT_TRUE(opened(sealed(ring.current, 42, plain), {})) << "an answer opens unbound";
}

TEST_F(Sealing, SealsAndOpensUpTo1232BytesAndNoMore)
{
    const Bytes most(kMaxSealed - kOverhead, 0x61), tooMany(kMaxSealed - kOverhead + 1, 0x61);
    Bytes out(kMaxSealed + 100);
    EXPECT_EQ(seal(ring.current, here, {}, most, out), kMaxSealed);
    EXPECT_EQ(seal(ring.current, here, {}, tooMany, out), 0u);
#if VADUV_TEST_SODIUM
    // Made by hand, as another peer could: 1232 bytes open, 1233 do not.
    EXPECT_TRUE(opened(vaduv::test::sealByHand(ring.current.bytes, ring.current.id, here, 1, 2, most), here));
    EXPECT_FALSE(opened(vaduv::test::sealByHand(ring.current.bytes, ring.current.id, here, 1, 2, tooMany), here));
#endif
}

#if VADUV_TEST_SODIUM
// The layout as docs/protocol.md states it, sealed by libsodium alone, opens to its fields.
TEST_F(Sealing, TheDocumentedLayoutOpens)
{
    const Bytes byHand = vaduv::test::sealByHand(ring.current.bytes, ring.current.id, here,
                                                 0x0102030405060708ull, -5, plain);
    ASSERT_EQ(byHand.size(), plain.size() + kOverhead);
    const auto o = opened(byHand, here);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->inner.instance, 0x0102030405060708ull);
    EXPECT_EQ(o->inner.stamp, -5);
    EXPECT_EQ(Bytes(o->plain.begin(), o->plain.end()), plain);
}

// Sealing derives a subkey once per thread and key: every datagram must still be byte for
// byte what libsodium's one-step XChaCha20-Poly1305 makes for its nonce, whichever thread,
// key, destination, size and counter, and no nonce may come twice.
TEST_F(Sealing, EveryDatagramIsWhatTheOneStepConstructionMakes)
{
    struct Made {
        Bytes datagram, to, plain;
        const Key *key;
        std::int64_t stamp;
    };
    auto sealMany = [&](int thread, std::vector<Made> &made) {
        for (int i = 0; i < 300; ++i) {
            const Key &key = i % 3 == 0 ? other.current : ring.current;
            const Bytes to = i % 2 ? here : Bytes{};
            const Bytes body(std::size_t((i * 37 + thread) % 200), std::uint8_t(i));
            const std::int64_t stamp = std::int64_t(i) * 1000 - thread;
            made.push_back({sealed(key, stamp, body, to), to, body, &key, stamp});
        }
    };
    std::vector<std::vector<Made>> made(5);
    {
        std::vector<std::thread> threads;
        for (int t = 1; t < 5; ++t)
            threads.emplace_back(sealMany, t, std::ref(made[std::size_t(t)]));
        sealMany(0, made[0]);
        for (auto &t : threads)
            t.join();
    }
    std::set<Bytes> nonces;
    for (const auto &one : made)
        for (const Made &m : one) {
            std::array<std::uint8_t, kNonceSize> nonce;
            std::copy_n(m.datagram.begin() + 4, kNonceSize, nonce.begin());
            EXPECT_TRUE(nonces.insert(Bytes(nonce.begin(), nonce.end())).second)
                << "a nonce came twice";
            const Bytes byHand = vaduv::test::sealByHand(m.key->bytes, m.key->id, m.to,
                                                         0x1122334455667788ull, m.stamp, m.plain,
                                                         &nonce);
            ASSERT_EQ(m.datagram, byHand) << "stamp " << m.stamp;
        }
}

// Opening keeps the subkeys of the nonces it has opened: a forgery reusing one, a datagram
// of another key with the same nonce, and more senders than it keeps must change nothing.
TEST_F(Sealing, OpeningIsUnchangedByWhatItRemembers)
{
    const Bytes good = sealed(ring.current, 5, plain, here);
    ASSERT_TRUE(opened(good, here));
    Bytes forged = good;
    forged[kOuterSize + 2] ^= 0x40;
    EXPECT_FALSE(opened(forged, here)) << "same nonce, altered";
    std::array<std::uint8_t, kNonceSize> nonce;
    std::copy_n(good.begin() + 4, kNonceSize, nonce.begin());
    const Bytes foreign = vaduv::test::sealByHand(other.current.bytes, ring.current.id, here, 1,
                                                  5, plain, &nonce);
    EXPECT_FALSE(opened(foreign, here)) << "same nonce and id, another key";
    EXPECT_TRUE(opened(good, here));

    // After a key change the same nonce opens only under the new key.
    KeyRing changed;
    changed.current = other.current;
    changed.current.id = ring.current.id; // as foreign claims
    EXPECT_TRUE(open(changed, here, foreign, buffer));
    EXPECT_FALSE(open(changed, here, good, buffer));

    // Far more senders (nonce prefixes) than are remembered: all open, the first again too.
    std::vector<Bytes> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(vaduv::test::sealByHand(ring.current.bytes, ring.current.id, here, 1,
                                               i, plain));
    for (const Bytes &m : many)
        EXPECT_TRUE(opened(m, here));
    EXPECT_TRUE(opened(many.front(), here));
    EXPECT_TRUE(opened(good, here));
}
#endif

TEST_F(Sealing, TheNextKeyOpensTooEvenWhenTheIdsClash)
{
    ring.next = other.current;
    const auto o = opened(sealed(other.current, 7, plain));
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->withNext);

    // Ids are one byte: find a key whose id is the current key's, and still open with it.
    Key clash;
    do
        clash = makeKey(randomKey());
    while (clash.id != ring.current.id);
    ring.next = clash;
    EXPECT_TRUE(opened(sealed(clash, 7, plain)));
    EXPECT_TRUE(opened(sealed(ring.current, 7, plain)));
}

#ifndef _WIN32 // Windows has no fork
// Nonces are drawn ahead in blocks: a forked child must not seal with the ones its parent
// has drawn and not used yet (the same nonce twice under one key gives the key stream away).
TEST_F(Sealing, AForkedChildNeverRepeatsItsParentsNonces)
{
    (void)sealed(ring.current, 1, plain); // the parent now holds nonces drawn ahead
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Bytes s = sealed(ring.current, 1, plain);
        const bool ok = ::write(fds[1], s.data() + 4, kNonceSize) == ssize_t(kNonceSize);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    Bytes childNonce(kNonceSize);
    ASSERT_EQ(::read(fds[0], childNonce.data(), kNonceSize), ssize_t(kNonceSize));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Bytes s = sealed(ring.current, 1, plain);
    EXPECT_NE(Bytes(s.begin() + 4, s.begin() + 4 + kNonceSize), childNonce);
}
#endif

TEST_F(Sealing, RefusesWhatDoesNotFit)
{
    Bytes out(plain.size() + kOverhead - 1);
    EXPECT_EQ(seal(ring.current, {}, {}, plain, out), 0u);
    const Bytes s = sealed(ring.current, 1, plain);
    Bytes small(plain.size() + kInnerSize - 1);
    EXPECT_FALSE(open(ring, {}, s, small));
}

TEST(KeyText, ParsesOneOrTwoKeysOnly)
{
    const std::string a(64, 'a'), b = std::string(62, '0') + "Ff";
    struct Case {
        const char *name;
        std::string text;
        int keys; // 0: refused
    };
    const Case cases[] = {
        {"one", a + "\n", 1},
        {"no newline", a, 1},
        {"two, CRLF and blanks", "  " + a + "\r\n" + b + " \r\n\n", 2},
        {"empty", "", 0},
        {"blank", " \n", 0},
        {"63 digits", a.substr(1), 0},
        {"65 digits", a + "a", 0},
        {"not hex", std::string(63, 'a') + "g", 0},
        {"three keys", a + "\n" + a + "\n" + a + "\n", 0},
        {"raw 32 bytes", std::string(32, '\x01'), 0},
        {"second malformed", a + "\n" + "xyz\n", 0},
    };
    for (const auto &c : cases) {
        const auto ring = parseKeyText(c.text);
        EXPECT_EQ(ring ? (ring->next ? 2 : 1) : 0, c.keys) << c.name;
    }
    const auto ring = parseKeyText(a + "\n" + b);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->current.bytes[0], 0xAA);
    EXPECT_EQ(ring->next->bytes[31], 0xFF);
    EXPECT_EQ(parseKeyText(keyText(ring->current.bytes))->current.bytes, ring->current.bytes);
}

// POSIX mode bits; on Windows the access list stands for them (private_file_windows_test).
#ifndef _WIN32
TEST(KeyFile, ReadOnlyFromAPrivateRegularFile)
{
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    char dir[] = "/tmp/vaduv-keyfile-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string base = dir;
    const std::string good = keyText(randomKey());
    struct Case {
        const char *name;
        std::string content; // empty: no file at all
        mode_t mode;
        int expected;
    };
    const Case cases[] = {
        {"private", good, 0600, VADUV_OK},
        {"owner read only", good, 0400, VADUV_OK},
        {"missing", "", 0600, VADUV_ERR_KEY_MISSING},
        {"wrong size", good.substr(2), 0600, VADUV_ERR_KEY_MALFORMED},
        {"binary", std::string(32, 'k'), 0600, VADUV_ERR_KEY_MALFORMED},
        {"huge", std::string(100000, 'a'), 0600, VADUV_ERR_KEY_MALFORMED},
        {"group readable", good, 0640, VADUV_ERR_KEY_PERMISSIONS},
        {"world readable", good, 0604, VADUV_ERR_KEY_PERMISSIONS},
        {"group writable", good, 0620, VADUV_ERR_KEY_PERMISSIONS},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = base + "/key" + std::to_string(n++);
        if (!c.content.empty()) {
            std::ofstream(path) << c.content;
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        KeyRing ring;
        EXPECT_EQ(vaduv::keys::readKeyFile(path.c_str(), ring), c.expected) << c.name;
        std::remove(path.c_str());
    }
    KeyRing ring;
    EXPECT_EQ(vaduv::keys::readKeyFile(base.c_str(), ring), VADUV_ERR_KEY_PERMISSIONS)
        << "a directory";
    ::rmdir(dir);
}

// Where the key file sits matters as much as its mode: whoever may rename or replace it, or a
// directory on its way, chooses the key. Each row builds its own small tree in a private
// directory under /tmp (sticky, so accepted above a key's own directory).
TEST(KeyFile, ReadOnlyWhereNobodyElseCanChangeIt)
{
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    char tmpl[] = "/tmp/vaduv-keydir-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path base = tmpl;
    const std::string good = keyText(randomKey());
    constexpr uid_t kOther = 65534; // nobody
    const auto dir = [](const std::filesystem::path &d, mode_t mode) {
        std::filesystem::create_directory(d);
        ::chmod(d.c_str(), mode); // not through the umask
        return d;
    };
    const auto key = [&](const std::filesystem::path &f) {
        std::ofstream(f) << good;
        ::chmod(f.c_str(), 0600);
        return f;
    };
    struct Case {
        const char *name;
        std::function<std::filesystem::path(const std::filesystem::path &)> make; // from a fresh name
        int expected;
        bool asRoot = false; // gives files away: only root can
    };
    const Case cases[] = {
        {"private directory", [&](auto p) { return key(dir(p, 0700) / "k"); }, VADUV_OK},
        {"directory readable by all", [&](auto p) { return key(dir(p, 0755) / "k"); }, VADUV_OK},
        {"directory group-writable", [&](auto p) { return key(dir(p, 0770) / "k"); },
         VADUV_ERR_KEY_DIRECTORY},
        {"directory world-writable", [&](auto p) { return key(dir(p, 0777) / "k"); },
         VADUV_ERR_KEY_DIRECTORY},
        {"directory sticky and world-writable (as /tmp)",
         [&](auto p) { return key(dir(p, 01777) / "k"); }, VADUV_ERR_KEY_DIRECTORY},
        {"world-writable above it",
         [&](auto p) { return key(dir(dir(p, 0777) / "in", 0700) / "k"); }, VADUV_ERR_KEY_DIRECTORY},
        {"group-writable above it",
         [&](auto p) { return key(dir(dir(p, 0775) / "in", 0700) / "k"); }, VADUV_ERR_KEY_DIRECTORY},
        {"sticky and world-writable above it",
         [&](auto p) { return key(dir(dir(p, 01777) / "in", 0700) / "k"); }, VADUV_OK},
        {"the file a symbolic link",
         [&](auto p) {
             key(dir(p, 0700) / "real");
             std::filesystem::create_symlink("real", p / "k");
             return p / "k";
         },
         VADUV_ERR_KEY_PERMISSIONS},
        {"through a linked directory: the real one is checked",
         [&](auto p) {
             key(dir(p, 0700) / "k");
             std::filesystem::create_directory_symlink(p, p.string() + "-link");
             return std::filesystem::path(p.string() + "-link") / "k";
         },
         VADUV_OK},
        {"through a link to a directory others may change",
         [&](auto p) {
             key(dir(p, 0777) / "k");
             std::filesystem::create_directory_symlink(p, p.string() + "-link");
             return std::filesystem::path(p.string() + "-link") / "k";
         },
         VADUV_ERR_KEY_DIRECTORY},
        {"file of another user",
         [&](auto p) {
             const auto f = key(dir(p, 0700) / "k");
             return ::chown(f.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_OWNER, true},
        {"directory of another user",
         [&](auto p) {
             const auto f = key(dir(p, 0700) / "k");
             return ::chown(p.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_DIRECTORY, true},
        {"another user's directory above it",
         [&](auto p) {
             const auto f = key(dir(dir(p, 0755) / "in", 0700) / "k");
             return ::chown(p.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_DIRECTORY, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        if (c.asRoot && ::geteuid() != 0)
            continue; // cannot give a file away
        const std::filesystem::path path = c.make(base / ("case" + std::to_string(n++)));
        ASSERT_FALSE(path.empty()) << c.name << ": could not give it away";
        KeyRing ring;
        EXPECT_EQ(vaduv::keys::readKeyFile(path.c_str(), ring), c.expected) << c.name;
    }
    KeyRing ring;
    EXPECT_EQ(vaduv::keys::readKeyFile("", ring), VADUV_ERR_KEY_MISSING) << "an empty name";
    EXPECT_EQ(vaduv::keys::readKeyFile((base.string() + "/").c_str(), ring),
              VADUV_ERR_KEY_PERMISSIONS)
        << "a directory named with a slash";
    std::filesystem::remove_all(base);
}
#endif

// --- Key memory: through the secret allocator's seam, which sees each block just before it
// is freed (never after). -----------------------------------------------------------------

class KeyMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "built without libsodium";
        released().clear();
        vaduv::secret::setReleaseWatcher(&watch);
    }
    void TearDown() override
    {
        vaduv::keys::set(nullptr, nullptr);
        vaduv::secret::setReleaseWatcher(nullptr);
    }

    static std::vector<Bytes> &released()
    {
        static std::vector<Bytes> blocks;
        return blocks;
    }
    static void watch(const void *block, std::size_t size)
    {
        const auto *p = static_cast<const std::uint8_t *>(block);
        released().emplace_back(p, p + size);
    }
    static bool holds(const Bytes &block, const KeyBytes &key)
    {
        return std::search(block.begin(), block.end(), key.begin(), key.end()) != block.end();
    }
};

TEST_F(KeyMemory, AKeyIsWipedWhenReplacedOrReleased)
{
    const KeyBytes a = randomKey(), b = randomKey(), c = randomKey();
    ASSERT_EQ(vaduv::keys::set(a.data(), b.data()), VADUV_OK);
    ASSERT_TRUE(vaduv::keys::cached().ring); // held as a sender on this thread holds it
    ASSERT_EQ(vaduv::keys::set(c.data(), nullptr), VADUV_OK);
    ASSERT_EQ(released().size(), 1u) << "the replaced keys are still in memory";
    EXPECT_FALSE(holds(released()[0], a));
    EXPECT_FALSE(holds(released()[0], b)) << "the next key";

    ASSERT_TRUE(vaduv::keys::cached().ring);
    ASSERT_EQ(vaduv::keys::set(nullptr, nullptr), VADUV_OK);
    ASSERT_EQ(released().size(), 2u) << "going back to plain left the key in memory";
    EXPECT_FALSE(holds(released()[1], c));
    EXPECT_FALSE(vaduv::keys::cached().ring);
}

// Linux lists memory left out of core dumps with "dd" among the VmFlags of its mapping.
#ifdef __linux__ // reads the process's mappings from /proc/self/smaps
TEST_F(KeyMemory, KeysAreLeftOutOfCoreDumps)
{
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps)
        GTEST_SKIP() << "no /proc/self/smaps";
    const KeyBytes a = randomKey();
    ASSERT_EQ(vaduv::keys::set(a.data(), nullptr), VADUV_OK);
    const auto ring = vaduv::keys::current().ring;
    ASSERT_TRUE(ring);
    const auto at = reinterpret_cast<std::uintptr_t>(ring.get());
    std::string line, flags;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long low = 0, high = 0;
        char after = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx%c", &low, &high, &after) == 3 && after == ' ')
            inside = at >= low && at < high;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            flags = line + " ";
    }
    ASSERT_FALSE(flags.empty()) << "the key ring's mapping was not found";
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
}

#endif

} // namespace
