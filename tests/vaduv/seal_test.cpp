// SPDX-License-Identifier: MIT
// The pre-shared key: its text, what a key file may be, and key memory.
#include "defines.h"
#include "vaduv/sealed/keys.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/secret_memory.h"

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

TEST(KeyText, ParsesOneOrTwoKeysOnly)
{
    // The first text decodes to 32 bytes of 0xAA, the second to 31 zero bytes and a last 0xFF. The
    // mixed case of "Ff" shows that both cases of a hex digit count.
    const std::string a(64, 'a'), b = std::string(62, '0') + "Ff";
    struct Case {
        const char *name;
        std::string text;
        int keys; // 0: refused
    };
    // A text is taken whole or not at all: a good first line does not save a malformed second one,
    // and a third key refuses the first two as well. Blanks around a key and empty lines after it
    // do no harm.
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
        // Folds the result into the table's count: no ring is 0, a ring without a next key is 1,
        // one with a next key is 2.
        EXPECT_EQ(ring ? (ring->next ? 2 : 1) : 0, c.keys) << c.name;
    }
    // The order of the lines decides the roles: the first key becomes current, the second next. No
    // newline ends the text here, so the last key must parse without one.
    const auto ring = parseKeyText(a + "\n" + b);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->current.bytes[0], 0xAA);
    EXPECT_EQ(ring->next->bytes[31], 0xFF);
    // What keyText writes, parseKeyText must read back to the same bytes; the key files below are
    // written that way.
    EXPECT_EQ(parseKeyText(keyText(ring->current.bytes))->current.bytes, ring->current.bytes);
}

// POSIX mode bits; on Windows the access list stands for them (private_file_windows_test).
#ifndef _WIN32
TEST(KeyFile, ReadOnlyFromAPrivateRegularFile)
{
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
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
    // The rows with a bad mode hold a good key, and those with bad content have a good mode, so
    // each expected error has one cause. Dropping two digits leaves the text one byte short of a
    // key.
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
        // The missing row skips the write, so its path names nothing when it is read.
        if (!c.content.empty()) {
            std::ofstream(path) << c.content;
            // The temporary stream is closed by the end of its statement, so the key is on file
            // before the mode changes. Setting the mode afterwards also lets the 0400 row be
            // written first, and keeps the umask out of it.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        KeyRing ring;
        EXPECT_EQ(vaduv::keys::readKeyFile(path.c_str(), ring), c.expected) << c.name;
        // The rmdir at the end removes an empty directory only, so each key file has to go first.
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
    // Under a umask of 022, a directory asked for as 0777 would come out as 0755, and the
    // world-writable rows would be testing an acceptable directory. Returning the path lets calls
    // nest, the outer directory being made before the inner one.
    const auto dir = [](const std::filesystem::path &d, mode_t mode) {
        std::filesystem::create_directory(d);
        ::chmod(d.c_str(), mode); // not through the umask
        return d;
    };
    // The content and mode are always good, so a refusal can come only from where the file sits,
    // from a link, or from an owner changed later.
    const auto key = [&](const std::filesystem::path &f) {
        std::ofstream(f) << good;
        ::chmod(f.c_str(), 0600);
        return f;
    };
    struct Case {
        const char *name;
        // Runs in the loop below, not when the table is built, so a row that is skipped leaves
        // nothing on disk.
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
             // The link's target is relative, so it resolves beside the link, in the same private
             // directory. Only the link itself is left to refuse.
             key(dir(p, 0700) / "real");
             std::filesystem::create_symlink("real", p / "k");
             return p / "k";
         },
         VADUV_ERR_KEY_PERMISSIONS},
        {"through a linked directory: the real one is checked",
         [&](auto p) {
             // The link sits beside the directory, in the private base, and the path handed back
             // goes through it.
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
             // An empty path reports a failed chown; the loop stops on it rather than check a file
             // that never changed hands.
             const auto f = key(dir(p, 0700) / "k");
             return ::chown(f.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_OWNER, true},
        {"directory of another user",
         [&](auto p) {
             // Only the directory is given away. The file keeps its owner, so the error must name
             // the directory.
             const auto f = key(dir(p, 0700) / "k");
             return ::chown(p.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_DIRECTORY, true},
        {"another user's directory above it",
         [&](auto p) {
             // Only the outer directory changes hands; the key and the directory holding it stay
             // the caller's.
             const auto f = key(dir(dir(p, 0755) / "in", 0700) / "k");
             return ::chown(p.c_str(), kOther, kOther) == 0 ? f : std::filesystem::path();
         },
         VADUV_ERR_KEY_DIRECTORY, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        if (c.asRoot && ::geteuid() != 0)
            continue; // cannot give a file away
        // The number keeps the trees apart, and with them the links named after them, such as
        // case10 and case10-link.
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
    // Removes the links themselves without following them.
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
        // The list is static and outlives each test, so blocks from an earlier one would upset the
        // counts.
        released().clear();
        vaduv::secret::setReleaseWatcher(&watch);
    }
    // Runs after a skipped SetUp too. The keys go before the watcher does, and no later test in
    // this process inherits them.
    void TearDown() override
    {
        vaduv::keys::set(nullptr, nullptr);
        vaduv::secret::setReleaseWatcher(nullptr);
    }

    // Static because the watcher is a plain function pointer, with no fixture object to reach.
    static std::vector<Bytes> &released()
    {
        static std::vector<Bytes> blocks;
        return blocks;
    }
    // Copies the bytes, since the block may not be read once it has been freed.
    static void watch(const void *block, std::size_t size)
    {
        const auto *p = static_cast<const std::uint8_t *>(block);
        released().emplace_back(p, p + size);
    }
    // Searches at every offset, so the test need not know where in the block a key lies.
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
    // Exactly one block: both keys of the ring share it, and this thread's cached hold must not
    // have kept it alive. The assertion also guards the indexing that follows.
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
    // The kernel produces the listing as it is read, and reading starts only in the loop, after
    // the key's memory is mapped.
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
        // A mapping's header looks like "7f00a000-7f00b000 rw-p" and yields all three fields. An
        // attribute line such as "AnonHugePages:" starts with a hex digit but has no dash after
        // it, so it yields one. The upper bound is exclusive: 7f00b000 belongs to the next
        // mapping.
        if (std::sscanf(line.c_str(), "%llx-%llx%c", &low, &high, &after) == 3 && after == ' ')
            inside = at >= low && at < high;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            flags = line + " ";
    }
    // Without this, a mapping that was never found would read as one lacking the flag. The space
    // appended above lets " dd " match even as the last flag.
    ASSERT_FALSE(flags.empty()) << "the key ring's mapping was not found";
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
}

#endif

} // namespace
