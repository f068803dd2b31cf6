// SPDX-License-Identifier: MIT
// Identities as units: key files, the peers file, what a role may do, where a request is
// sealed for, the keys of each pair, and a peers file that changes under a running process.
#include "cli_process.h"
#include "defines.h"
#include "vaduv/sealed/authorization.h"
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/identity_file.h"
#include "vaduv/sealed/peer_table.h"
#include "vaduv/sealed/peers.h"
#include "vaduv/sealed/peers_watch.h"
#include "vaduv/sealed/routing.h"
#include "vaduv/sealed/seal.h"
#include "vaduv/sealed/secret_memory.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vaduv;
using namespace std::chrono_literals;
using identity::Identity;
using identity::KeyPair;
using identity::PublicKey;
using peers::Request;
using peers::Role;
using vaduv::test::CliProcess;

// The text carries no line end, so a caller that compares it with a file or with command output
// adds the "\n" itself.
std::string hexOf(const PublicKey &k) { return identity::publicKeyText(k); }

// A literal that does not parse records a failure and yields a default address, so the caller goes
// on and may fail again. EXPECT is used because gtest's ASSERT macros return void and cannot stand
// in a function with a result.
platform::Address at(const char *ip, std::uint16_t port = 9000)
{
    auto a = platform::parseNumeric(ip, port);
    EXPECT_TRUE(a) << ip;
    return a.value_or(platform::Address{});
}

// Reads byte for byte, blanks and line ends included. A file that cannot be opened gives an empty
// string instead of an error, so a comparison with expected text fails there.
std::string contents(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three identities (a controller and two stations) and a folder for their files.
class Identities : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture. A skip or a failed ASSERT here keeps the test body
    // from running, but gtest still calls TearDown.
    void SetUp() override
    {
        if (!identity::available())
            GTEST_SKIP() << "built without libsodium";
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // string literal. The folder it makes has mode 0700.
        char tmpl[] = "/tmp/vaduv-identities-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        // Just the key in use is set. A test about rotation sets next itself.
        for (Identity *id : {&controller, &stationA, &stationB})
            id->current = *identity::generate();
    }
    void TearDown() override
    {
        // dir is still empty when SetUp skipped or mkdtemp failed, and then there is nothing to
        // remove.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // Puts a new file in the test folder and returns its full path. The name may contain a
    // subfolder, which must already exist. Failures to write are not reported here; they show up
    // in the test that reads the file.
    std::string write(const std::string &name, const std::string &content, mode_t mode = 0600)
    {
        const std::string path = dir + "/" + name;
        // Removing first means the file is created anew: an older one left at mode 0400 could not
        // be opened for writing by an ordinary user.
        std::remove(path.c_str());
        // The stream is a temporary, closed at the end of this statement, so the content is in the
        // file before chmod sets the mode. Until then the mode is what the umask gave.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A peers file line for one of the three.
    std::string line(const char *name, const Identity &id, const char *role, const char *addresses,
                     const char *recorders = "")
    {
        // Without recorders the line ends in a blank before its newline, which the parser accepts.
        // With them it reads "a KEY station any 001,002". The key is the current one; next is not
        // written.
        return std::string(name) + " " + hexOf(id.current.publicKey) + " " + role + " " + addresses
            + " " + recorders + "\n";
    }

    Identity controller, stationA, stationB;
    std::string dir; // removed with all it holds
};

// ---- identity files ----

TEST(IdentityText, KnownKeyPairAndTheFormsAFileMayTake)
{
    // This test does not use the fixture, so it needs its own check for the library.
    if (!identity::available())
        GTEST_SKIP() << "built without libsodium";
    // X25519's published test vector: the public key is the private one times the base point.
    const std::string priv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const std::string pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    // 64 digits with one upper case F at the end: a second valid key, distinct from priv.
    const std::string other = std::string(63, '1') + "F";
    // In keys, 1 stands for a current key alone and 2 for a current and a next one.
    struct Case {
        const char *name;
        std::string text;
        int keys;            // 0: refused
        const char *reason;  // part of the refusal
    };
    // The refusals differ from a good line in one point where possible. Dropping the first digit
    // of priv leaves 63, while adding a "g" brings it back to 64, so there the length is right and
    // the digit alone is at fault.
    const Case cases[] = {
        {"one", "identity " + priv + "\n", 1, ""},
        {"two, CRLF, blanks, empty lines", "\n  identity\t" + priv + " \r\n\nidentity " + other, 2, ""},
        {"upper case digits", "identity " + std::string(64, 'A'), 1, ""},
        {"empty", "", 0, "no private key"},
        {"a public key token", pub + "\n", 0, "not an identity"},
        {"a pre-shared key file", std::string(64, 'a') + "\n", 0, "pre-shared key"},
        {"another word", "private " + priv, 0, "expected lines"},
        {"a third field", "identity " + priv + " x", 0, "expected lines"},
        {"63 digits", "identity " + priv.substr(1), 0, "not 64 hex digits"},
        {"not hex", "identity " + priv.substr(1) + "g", 0, "not 64 hex digits"},
        {"three keys", "identity " + priv + "\nidentity " + other + "\nidentity " + priv, 0, "more than two"},
        {"the same key twice", "identity " + priv + "\nidentity " + priv, 0, "twice"},
    };
    for (const auto &c : cases) {
        std::string reason;
        const auto id = identity::parseIdentityText(c.text, reason);
        // Turns the result into a count: no identity is 0, an identity without next is 1, with
        // next 2.
        EXPECT_EQ(id ? (id->next ? 2 : 1) : 0, c.keys) << c.name;
        if (!id) {
            // Accepted texts have no reason to compare, so their empty reason in the table is not
            // looked at.
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        }
    }
    std::string reason;
    const auto id = identity::parseIdentityText("identity " + priv + "\n", reason);
    ASSERT_TRUE(id);
    // The file holds no public key, so this one was derived from the private key while parsing.
    EXPECT_EQ(hexOf(id->current.publicKey), pub);
    // The private key comes back with the digits it was given, not in the clamped form X25519
    // computes with. Clamping would turn the first byte 77 into 70 and the last byte 2a into 6a.
    EXPECT_EQ(identity::identityText(id->current), "identity " + priv + "\n");
    EXPECT_EQ(identity::parsePublicKey(pub), id->current.publicKey);
    // 65 digits are refused as a whole; the 64 good ones at the front are not taken.
    EXPECT_FALSE(identity::parsePublicKey(pub + "0"));
}

TEST_F(Identities, FileReadOnlyFromAPrivateRegularFile)
{
    const std::string good = identity::identityText(controller.current);
    struct Case {
        const char *name;
        std::string content; // empty: no file at all
        mode_t mode;
        identity::FileError expected;
    };
    // The three refusals for mode or absence use good content or none, so the content cannot be
    // their cause. The last two are private files, so there only the content can be.
    const Case cases[] = {
        {"private", good, 0600, identity::FileError::None},
        {"owner read only", good, 0400, identity::FileError::None},
        {"missing", "", 0600, identity::FileError::Missing},
        {"group readable", good, 0640, identity::FileError::NotPrivate},
        {"world readable", good, 0604, identity::FileError::NotPrivate},
        {"a public key", hexOf(controller.current.publicKey) + "\n", 0600, identity::FileError::Malformed},
        {"huge", std::string(100000, 'a'), 0600, identity::FileError::Malformed},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Every case has its own file name, so the missing one cannot find a file left by another
        // case. n has already moved on when the file is written, hence n - 1 there: the first case
        // uses id0 for both.
        const std::string path = dir + "/id" + std::to_string(n++);
        if (!c.content.empty())
            write("id" + std::to_string(n - 1), c.content, c.mode);
        const auto r = identity::readIdentityFile(path.c_str());
        EXPECT_EQ(r.error, c.expected) << c.name << ": " << r.reason;
        // An identity is given exactly when there is no error, so callers may test either one.
        EXPECT_EQ(bool(r.identity), c.expected == identity::FileError::None) << c.name;
    }
    // mkdtemp gave this folder mode 0700, so the permission bits for group and others would pass.
    // It is refused for not being a regular file, under the same error as a file others can read.
    EXPECT_EQ(identity::readIdentityFile(dir.c_str()).error, identity::FileError::NotPrivate)
        << "a directory";
    const auto r = identity::readIdentityFile(write("ok", good).c_str());
    ASSERT_TRUE(r.identity);
    EXPECT_EQ(r.identity->current.publicKey, controller.current.publicKey);
}

TEST_F(Identities, TheCommandLinePeerMakesIdentitiesAndTellsTheirPublicKeys)
{
    const std::string made = dir + "/made.id";
    std::string printed;
    // One run gives three results that the lines below check: the private file, the .pub file
    // beside it and the public key on the output.
    ASSERT_EQ(CliProcess::run({"keygen", "--identity", made}, &printed), 0) << printed;
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((made + ".pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const auto read = identity::readIdentityFile(made.c_str());
    ASSERT_TRUE(read.identity) << read.reason;
    const std::string token = hexOf(read.identity->current.publicKey);
    // The expected token is derived from the private file, so the .pub file and the printed text
    // are held against the key that is really in use, not just against one another.
    EXPECT_EQ(contents(made + ".pub"), token + "\n");
    EXPECT_EQ(printed, token + "\n");
    std::string output;
    EXPECT_EQ(CliProcess::run({"pubkey", made}, &output), 0);
    EXPECT_EQ(output, token + "\n");

    // Rotation: a file holding the identity in use and the next prints both, in that order.
    const KeyPair next = *identity::generate();
    // An identity file is plain lines, so appending the next key's line makes a rotation file. The
    // order matters: the first line is the key in use, the second the next one.
    const std::string both = write("both.id", contents(made) + identity::identityText(next));
    // Each run replaces what output held; otherwise the token from the run before would stand in
    // front of these two.
    EXPECT_EQ(CliProcess::run({"pubkey", both}, &output), 0);
    EXPECT_EQ(output, token + "\n" + hexOf(next.publicKey) + "\n");

    // Neither file of an identity is ever replaced, and a refused run leaves nothing behind.
    const std::string text = contents(made);
    // Exit status 2 marks a refusal. The file is compared with its earlier text as well, since a
    // status alone would not show that it was left untouched.
    EXPECT_EQ(CliProcess::run({"keygen", "--identity", made}, &output), 2);
    EXPECT_NE(output.find("not overwritten"), std::string::npos) << output;
    EXPECT_EQ(contents(made), text);
    // Here the .pub file alone exists. The run must refuse because of it and also leave no private
    // file, whichever of the two it handles first.
    const std::string lone = dir + "/lone.id";
    write("lone.id.pub", "someone else's\n", 0644);
    EXPECT_EQ(CliProcess::run({"keygen", "--identity", lone}, &output), 2);
    EXPECT_NE(output.find("lone.id.pub: exists"), std::string::npos) << output;
    EXPECT_NE(::access(lone.c_str(), F_OK), 0) << "a private key without its public file was left";
    EXPECT_EQ(contents(lone + ".pub"), "someone else's\n");

    struct Refused {
        std::vector<std::string> args;
        const char *says;
    };
    // Each row holds the arguments of a run that must fail and a part of what it says. The third
    // names two outputs at once, a plain key file and an identity, which cannot be combined.
    const Refused refused[] = {
        {{"pubkey", made + ".pub"}, "not an identity"},
        {{"pubkey", dir + "/absent"}, "cannot be read"},
        {{"keygen", dir + "/k", "--identity", dir + "/i"}, "excludes"},
        {{"keygen"}, "required"},
    };
    for (const auto &r : refused) {
        EXPECT_NE(CliProcess::run(r.args, &output), 0) << r.args[1];
        EXPECT_NE(output.find(r.says), std::string::npos) << output;
    }
    // access returns non-zero when the path does not exist, so the refused run with two outputs
    // left neither of them.
    EXPECT_NE(::access((dir + "/k").c_str(), F_OK), 0);
    EXPECT_NE(::access((dir + "/i").c_str(), F_OK), 0);
}

// The provisioning script: every peer's folder, with peers files the library reads, from one
// list of the deployment; a second run keeps the identities and follows the list.
TEST_F(Identities, ProvisioningScriptMakesEachPeersFiles)
{
    // Writes the list, runs the script on it and returns its exit status. The out folder is kept
    // between calls, and the checks on later runs depend on what the first run left there. The
    // tool's path reaches the script through the VADUV variable; both macros must be string
    // literals, as they are joined with the text beside them.
    auto provision = [&](const std::string &deployment, std::string *output = nullptr) {
        const std::string list = write("deployment", deployment);
        const std::string command = "VADUV='" VADUV_CLI_PATH "' bash '" PROVISION_SCRIPT "' '" + list
            + "' '" + dir + "/out' > '" + dir + "/log' 2>&1";
        // system returns a wait status, not an exit code, so it has to be unpacked. A shell that
        // did not exit normally gives -1, which no expected value matches.
        const int status = std::system(command.c_str());
        if (output)
            *output = contents(dir + "/log");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Goes through the library's reader, so it also proves that the script left a private regular
    // file. On failure it returns an empty key after recording the fault, and the test continues.
    auto publicKey = [&](const std::string &name) {
        const auto r = identity::readIdentityFile((dir + "/out/" + name + "/identity").c_str());
        EXPECT_TRUE(r.identity) << name << ": " << r.reason;
        return r.identity ? r.identity->current.publicKey : PublicKey{};
    };
    // Checks the mode and parses the file with the library, so a script whose format drifts away
    // from the parser fails here. A refused file gives a table without peers, and the size checks
    // then stop the test.
    auto peersOf = [&](const std::string &name) {
        const std::string path = dir + "/out/" + name + "/peers";
        struct stat st{};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        const auto parsed = peers::parse(contents(path));
        EXPECT_TRUE(parsed.table) << path << ": " << parsed.problem.text();
        return parsed.table.value_or(peers::Table{});
    };

    ASSERT_EQ(provision("controller ctl 10.0.0.5  # the desk\n"
                        "station s1 10.1.0.1 001,002\n"
                        "\n"
                        "station s2 10.1.0.2\n"),
              0);
    // These keys are kept so that the second run can be compared with the first.
    const PublicKey ctl = publicKey("ctl"), s1 = publicKey("s1"), s2 = publicKey("s2");
    // A station's file lists the controller and not the other station; the controller's file lists
    // both stations in the order of the deployment list.
    const auto station = peersOf("s1");
    ASSERT_EQ(station.peers.size(), 1u);
    EXPECT_EQ(station.peers[0].name, "ctl");
    EXPECT_EQ(station.peers[0].keys, std::vector<PublicKey>{ctl});
    EXPECT_EQ(station.peers[0].role, Role::Controller);
    const auto desk = peersOf("ctl");
    ASSERT_EQ(desk.peers.size(), 2u);
    EXPECT_EQ(desk.peers[0].keys, std::vector<PublicKey>{s1});
    EXPECT_EQ(*desk.peers[0].recorders, (std::vector<std::string>{"001", "002"}));
    EXPECT_EQ(desk.peers[1].keys, std::vector<PublicKey>{s2});
    // With no RECORDERS field the optional is unset, which means that any recorder is allowed. It
    // is not the same as a list.
    EXPECT_FALSE(desk.peers[1].recorders);

    // s2 leaves; a station that made its own identity sends only its .pub.
    const KeyPair own = *identity::generate();
    // The script has not seen s3 yet, and write does not create folders.
    std::filesystem::create_directories(dir + "/out/s3");
    // Only the public half is put there. The script has to take this key into the controller's
    // file and must not make a private key for s3, which the last check of this run confirms.
    write("out/s3/identity.pub", identity::publicKeyText(own.publicKey) + "\n", 0644);
    ASSERT_EQ(provision("controller ctl 10.0.0.5\nstation s1 10.1.0.1 001,002\nstation s3 10.1.0.3\n"), 0);
    EXPECT_EQ(publicKey("ctl"), ctl) << "an identity was made again";
    const auto after = peersOf("ctl");
    // Still two peers, but s2 is replaced by s3: the peers file follows the list given now, not
    // the one from the first run.
    ASSERT_EQ(after.peers.size(), 2u);
    EXPECT_EQ(after.peers[0].keys, std::vector<PublicKey>{s1});
    EXPECT_EQ(after.peers[1].keys, std::vector<PublicKey>{own.publicKey});
    EXPECT_NE(::access((dir + "/out/s3/identity").c_str(), F_OK), 0);

    std::string output;
    EXPECT_EQ(provision("controller ctl 10.0.0.5\nstation s1\n", &output), 2);
    EXPECT_NE(output.find("line 2: expected ROLE NAME ADDRESSES"), std::string::npos) << output;
    EXPECT_EQ(provision("controller ctl any 001\n", &output), 2);
    EXPECT_NE(output.find("only a station has RECORDERS"), std::string::npos) << output;
}

// ---- the peers file ----

TEST_F(Identities, PeersFileParsesEveryFieldForm)
{
    const std::string a = hexOf(stationA.current.publicKey), b = hexOf(stationB.current.publicKey);
    // The lines mix the permitted forms: tabs and blanks between fields, blanks in front, a
    // comment after the fields, two keys joined by a comma, a network, a bracketed IPv6 address
    // with a port, a bare one without, and both kinds of line end.
    const std::string text = "# the deployment's peers\n"
                             "\n"
                             "ctl " + hexOf(controller.current.publicKey) + " controller 192.0.2.1  # the desk\n"
                             "st-a\t" + a + "," + b + "\tstation 192.0.2.0/24,[2001:db8::7]:9001,::1 001,002\r\n"
                             "  st_b.x " + hexOf(identity::generate()->publicKey) + " station any\n";
    const auto parsed = peers::parse(text);
    ASSERT_TRUE(parsed.table) << parsed.problem.text();
    const auto &list = parsed.table->peers;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "ctl");
    EXPECT_EQ(list[0].role, Role::Controller);
    EXPECT_EQ(list[0].line, 3u);
    EXPECT_FALSE(list[0].recorders);
    // Both keys belong to one peer and keep the order of the file.
    EXPECT_EQ(list[1].keys, (std::vector<PublicKey>{stationA.current.publicKey, stationB.current.publicKey}));
    EXPECT_EQ(list[1].addresses.size(), 3u);
    EXPECT_EQ(*list[1].recorders, (std::vector<std::string>{"001", "002"}));
    EXPECT_EQ(list[2].name, "st_b.x");
    EXPECT_TRUE(peers::parse("# nobody yet\n\n").table) << "an empty file is a table of no peers";
}

TEST_F(Identities, PeersFileRefusesAnyBadLineNamingIt)
{
    const std::string k = hexOf(controller.current.publicKey), k2 = hexOf(stationA.current.publicKey);
    // Uses the third key, so a case clashes with this line only when it repeats the name or the
    // key on purpose.
    const std::string ok = "fine " + hexOf(stationB.current.publicKey) + " station any\n";
    struct Case {
        const char *name;
        std::string line; // the second line, after a good one
        const char *reason;
    };
    const Case cases[] = {
        {"too few fields", "p " + k + " station", "found 3 field(s)"},
        {"too many fields", "p " + k + " station any 1 x", "more than five"},
        {"bad name", "p/q " + k + " station any", "name 'p/q'"},
        {"name taken", "fine " + k + " station any", "already on line 1"},
        {"short key", "p " + k.substr(1) + " station any", "not 64 hex digits"},
        {"three keys", "p " + k + "," + k2 + "," + k + " station any", "at most two"},
        {"key twice", "p " + k + "," + k + " station any", "same public key twice"},
        {"key of another peer", "p " + hexOf(stationB.current.publicKey) + " station any", "belongs to 'fine'"},
        {"role", "p " + k + " admin any", "role 'admin'"},
        {"host name", "p " + k + " station example.com", "host names are not looked up"},
        {"port zero", "p " + k + " station 192.0.2.1:0", "not a port"},
        {"port too big", "p " + k + " station 192.0.2.1:65536", "not a port"},
        {"prefix not a number", "p " + k + " station 192.0.2.0/x", "prefix length"},
        {"prefix too long", "p " + k + " station 192.0.2.0/33", "prefix longer"},
        {"host bits", "p " + k + " station 192.0.2.1/24", "bits set after the prefix"},
        {"v4 in brackets", "p " + k + " station [192.0.2.1]:9", "brackets are for IPv6"},
        {"no closing bracket", "p " + k + " station [::1:9", "no closing"},
        {"empty address", "p " + k + " station 192.0.2.1,,::1", "not an IPv4 or IPv6"},
        {"recorders of a controller", "p " + k + " controller any 001", "only a station"},
        {"empty recorder", "p " + k + " station any 001,", "empty recorder id"},
        {"NUL in an address", "p " + k + " station 192.0.2.1" + std::string(1, '\0') + "junk", "control character"},
    };
    for (const auto &c : cases) {
        // The bad line stands between a good one and a comment, so a parser that reported the
        // first or the last line would be caught.
        const std::string text = ok + c.line + "\n# after\n";
        const auto parsed = peers::parse(text);
        EXPECT_FALSE(parsed.table) << c.name;
        EXPECT_EQ(parsed.problem.line, 2u) << c.name;
        EXPECT_NE(parsed.problem.text().find(c.reason), std::string::npos)
            << c.name << ": " << parsed.problem.text();
        // rfind with position 0 can match only at the start, so this tests that the text begins
        // with the line number.
        EXPECT_EQ(parsed.problem.text().rfind("line 2: ", 0), 0u) << parsed.problem.text();
        // A sender's check refuses it for the same reason.
        const auto scanned = peers::scan(std::make_shared<const std::string>(text));
        // Whatever the table refuses, the scan must refuse with identical text, so an operator
        // gets the same message on both sides.
        EXPECT_FALSE(scanned.lines) << c.name;
        EXPECT_EQ(scanned.problem.text(), parsed.problem.text()) << c.name;
    }
}

// Lines are read ahead of the look-up of their names and keys: the problem reported must
// still be the first one met reading line after line, within a line too.
TEST_F(Identities, PeersFileReportsTheFirstProblemInTheFilesOrder)
{
    const std::string k = hexOf(controller.current.publicKey), kA = hexOf(stationA.current.publicKey);
    std::string many; // more lines than are read ahead at once
    for (int i = 0; i < 40; ++i)
        many += "s" + std::to_string(i) + " " + hexOf(identity::generate()->publicKey) + " station 10.0.0."
            + std::to_string(i) + "\n";
    // problem is the beginning of the expected message, compared from its first character.
    struct Case {
        const char *name;
        std::string text;
        const char *problem;
    };
    const Case cases[] = {
        {"a repeated name before a bad line", many + "s3 " + kA + " station any\nbad\n",
         "line 41: name 's3' is already on line 4"},
        {"a bad line before a repeated name", many + "bad\ns3 " + kA + " station any\n",
         "line 41: expected NAME"},
        {"a repeated name before a bad key on its line", many + "s3 " + k.substr(2) + " station any\n",
         "line 41: name 's3' is already on line 4"},
        {"a repeated key before a bad second key", "a " + kA + " station any\n" + many + "b " + kA + ",zz station any\n",
         "line 42: b: public key already belongs to 'a' (line 1)"},
        {"a bad first key before anything of the second", "a " + kA + " station any\nb zz," + kA + " station any\n",
         "line 2: b: public key 'zz' is not 64 hex digits"},
        {"a bad name before its repeated key", "a " + kA + " station any\nb/ " + kA + " station any\n",
         "line 2: name 'b/'"},
        {"a repeated key before a bad role", "a " + kA + " station any\nb " + kA + " boss any\n",
         "line 2: b: public key already belongs to 'a' (line 1)"},
        {"the repeat of the first line at the end", "first " + kA + " station any\n" + many + many.substr(0, 0)
                                                       + "first " + k + " station any\n",
         "line 42: name 'first' is already on line 1"},
    };
    for (const auto &c : cases) {
        const auto parsed = peers::parse(c.text);
        EXPECT_EQ(parsed.problem.text().rfind(c.problem, 0), 0u) << c.name << ": " << parsed.problem.text();
        const auto scanned = peers::scan(std::make_shared<const std::string>(c.text));
        EXPECT_EQ(scanned.problem.text(), parsed.problem.text()) << c.name;
    }
}

// A sender's lines build the very peers a listener's table holds, and refuse what it refuses,
// whatever a byte changed in a good file does.
TEST_F(Identities, ASendersLinesAgreeWithTheTableOnEveryPeer)
{
    std::string good;
    for (int i = 0; i < 30; ++i)
        good += "p" + std::to_string(i) + "\t" + hexOf(identity::generate()->publicKey)
            + (i % 7 == 0 ? "," + hexOf(identity::generate()->publicKey) : "")
            + (i % 3 ? " station 10.1.0." + std::to_string(i) + ":900" + std::to_string(i % 10) + ",2001:db8::/32 00" + std::to_string(i)
                     : " controller 192.0.2.0/24,any")
            + (i % 5 ? "\n" : "  # comment\r\n");
    // Compares field by field, line number included. The sizes of the address lists are compared
    // first because this form of std::equal takes the second range to be at least as long as the
    // first.
    auto same = [](const peers::Peer &a, const peers::Peer &b) {
        return a.name == b.name && a.keys == b.keys && a.role == b.role && a.line == b.line
            && a.recorders == b.recorders && a.addresses.size() == b.addresses.size()
            && std::equal(a.addresses.begin(), a.addresses.end(), b.addresses.begin(),
                          [](const peers::AddressRule &x, const peers::AddressRule &y) {
                              return x.ip == y.ip && x.prefix == y.prefix && x.port == y.port;
                          });
    };
    // The fixed seed repeats the same sequence of random numbers, but the keys in the file are new
    // in each run. The failing text is therefore printed and not left to be reproduced.
    std::mt19937 rng(7);
    // Mostly the characters the format gives a meaning to, where a change is likeliest to matter,
    // and then a NUL, a DEL and a byte above 127. The literal is made a std::string first, so that
    // + appends a character instead of moving a pointer.
    const std::string bytes = std::string(" \t\n,:./#[]0aZf-_") + '\0' + '\x7f' + '\xe9';
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
            // The size cannot reach zero: the keys alone take over 2000 bytes, and three edits
            // remove at most nine.
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[at] = bytes[rng() % bytes.size()]; break;
            // Removes one to three bytes, or fewer at the end of the text, where erase stops by
            // itself.
            case 1: text.erase(at, 1 + rng() % 3); break;
            default: text.insert(at, 1, bytes[rng() % bytes.size()]); break;
            }
        }
        const auto parsed = peers::parse(text);
        const auto scanned = peers::scan(std::make_shared<const std::string>(text));
        // Fatal, because the lines below dereference both results on the strength of this
        // agreement.
        ASSERT_EQ(bool(parsed.table), bool(scanned.lines)) << text;
        ASSERT_EQ(parsed.problem.text(), scanned.problem.text()) << text;
        if (!parsed.table)
            continue;
        ++accepted;
        ASSERT_EQ(parsed.table->peers.size(), scanned.lines->size());
        // Both sides number the peers by their order in the file, so the same index must name the
        // same peer.
        for (std::uint32_t i = 0; i < scanned.lines->size(); ++i) {
            ASSERT_TRUE(same(parsed.table->peers[i], scanned.lines->peer(i))) << "peer " << i << " of\n" << text;
            // A peer can have two keys, and either must lead to its index.
            for (const auto &key : parsed.table->peers[i].keys)
                ASSERT_EQ(scanned.lines->find(key), std::optional<std::uint32_t>(i));
        }
    }
    // Files that are refused skip the comparison of peers. Without this lower bound the test could
    // pass with hardly a peer compared.
    EXPECT_GT(accepted, 100) << "the edits should leave some files good";
}

TEST(PeerAddresses, CoverHostsAndPortsWithIPv4AsIPv4Mapped)
{
    // host says whether the rule covers the address whatever the port; destination also asks for
    // the rule's port, if it has one.
    struct Case {
        const char *rule;
        const char *ip;
        std::uint16_t port;
        bool host, destination;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", 1, true, true},
        {"192.0.2.7", "::ffff:192.0.2.7", 1, true, true},
        {"::ffff:192.0.2.7", "192.0.2.7", 1, true, true},
        {"192.0.2.7", "192.0.2.8", 1, false, false},
        {"192.0.2.7:9000", "192.0.2.7", 9000, true, true},
        {"192.0.2.7:9000", "192.0.2.7", 9001, true, false},
        {"192.0.2.0/24", "192.0.2.255", 1, true, true},
        {"192.0.2.0/24", "192.0.3.0", 1, false, false},
        {"192.0.2.128/25", "192.0.2.127", 1, false, false},
        {"0.0.0.0/0", "203.0.113.9", 1, true, true},
        {"0.0.0.0/0", "2001:db8::1", 1, false, false},
        {"2001:db8::/32", "2001:db8:ffff::1", 1, true, true},
        {"2001:db8::/32", "2001:db9::1", 1, false, false},
        {"[2001:db8::7]:9000", "2001:db8::7", 9000, true, true},
        {"[2001:db8::7]:9000", "2001:db8::7", 80, true, false},
        {"[::1]", "::1", 5, true, true},
        {"::1", "192.0.2.7", 1, false, false},
        {"any", "2001:db8::1", 1, true, true},
        {"any", "192.0.2.7", 65535, true, true},
    };
    for (const auto &c : cases) {
        std::string reason;
        const auto rule = peers::parseAddress(c.rule, reason);
        // Fatal, since the rule is dereferenced next.
        ASSERT_TRUE(rule) << c.rule << ": " << reason;
        EXPECT_EQ(rule->coversHost(at(c.ip, c.port)), c.host) << c.rule << " / " << c.ip;
        EXPECT_EQ(rule->coversDestination(at(c.ip, c.port)), c.destination)
            << c.rule << " / " << c.ip << " port " << c.port;
    }
}

TEST(Authorization, RoleSourceAndRecorderDecide)
{
    peers::Peer station;
    station.role = Role::Station;
    std::string reason;
    station.addresses = {*peers::parseAddress("192.0.2.0/24", reason)};
    station.recorders = std::vector<std::string>{"001"};
    // Copied from the station, so both have the same addresses and a difference in verdict cannot
    // come from the source. RECORDERS are cleared because a controller has none.
    peers::Peer controller = station;
    controller.role = Role::Controller;
    controller.recorders.reset();
    // No list at all means any recorder, which the id 777 shows further down.
    peers::Peer anyRecorder = station;
    anyRecorder.recorders.reset();

    using authorization::Verdict;
    struct Case {
        const char *name;
        // A reference to one of the three peers above, which outlive the table.
        const peers::Peer &peer;
        Request request;
        const char *source;
        const char *recorder;
        Verdict expected;
    };
    // Each refused row breaks a single rule, so the table fixes which verdict belongs to which
    // rule and leaves open the order in which they are checked. A station's ping passes with an
    // empty recorder although the station has a list: the id counts for a status, not for a ping.
    const Case cases[] = {
        {"controller starts", controller, Request::Command, "192.0.2.9", "", Verdict::Allowed},
        {"controller pings", controller, Request::Ping, "192.0.2.9", "", Verdict::Allowed},
        {"controller reports status", controller, Request::Status, "192.0.2.9", "001", Verdict::Role},
        {"station starts", station, Request::Command, "192.0.2.9", "001", Verdict::Role},
        {"station pings", station, Request::Ping, "192.0.2.9", "", Verdict::Allowed},
        {"station reports its recorder", station, Request::Status, "::ffff:192.0.2.9", "001", Verdict::Allowed},
        {"station reports another's", station, Request::Status, "192.0.2.9", "002", Verdict::Recorder},
        {"recorder ids compare exactly", station, Request::Status, "192.0.2.9", "001 ", Verdict::Recorder},
        {"station without RECORDERS", anyRecorder, Request::Status, "192.0.2.9", "777", Verdict::Allowed},
        {"from elsewhere", station, Request::Status, "198.51.100.1", "001", Verdict::Source},
        {"controller from elsewhere", controller, Request::Command, "2001:db8::9", "", Verdict::Source},
    };
    for (const auto &c : cases)
        EXPECT_EQ(authorization::admit(c.peer, c.request, at(c.source, 40000), c.recorder), c.expected)
            << c.name;
}

// ---- routing ----

TEST_F(Identities, RoutingFindsTheOnePeerOrSaysWhyNot)
{
    // Every peer needs its own key, as the parser refuses a file in which two share one.
    auto key = [] { return hexOf(identity::generate()->publicKey); };
    std::string text = "ctl " + key() + " controller 10.0.0.1\n"
                       "s1 " + key() + " station 10.0.1.1\n"
                       "s2 " + key() + " station 10.0.1.2,2001:db8::2\n"
                       "net " + key() + " station 10.0.2.0/24\n"
                       "p1 " + key() + " station 10.0.3.1:9001\n"
                       "p2 " + key() + " station 10.0.3.1:9002\n"
                       "w1 " + key() + " station 10.0.4.0/24\n"
                       "w2 " + key() + " station 10.0.4.7\n"
                       "both " + key() + " station 10.0.5.1,10.0.5.0/24,10.0.5.1:9000\n";
    // The table is moved or copied out of the parse result, which ends with this statement, and so
    // stays valid for the index and the look-ups.
    const auto table = *peers::parse(text).table;
    struct Case {
        Request request;
        const char *ip;
        std::uint16_t port;
        const char *peer;   // "": refused
        const char *reason; // part of the refusal
    };
    const Case cases[] = {
        {Request::Command, "10.0.1.1", 9000, "s1", ""},
        {Request::Command, "::ffff:10.0.1.2", 9000, "s2", ""},
        {Request::Command, "2001:db8::2", 9000, "s2", ""},
        {Request::Command, "10.0.2.77", 9000, "net", ""},
        {Request::Command, "10.0.3.1", 9001, "p1", ""},
        {Request::Command, "10.0.3.1", 9002, "p2", ""},
        {Request::Command, "10.0.3.1", 9003, "", "no station in the peers file covers 10.0.3.1:9003"},
        {Request::Command, "10.0.0.1", 9000, "", "(stations: s1, s2, net, p1, p2 and 3 more)"},
        {Request::Command, "10.0.5.1", 9000, "both", ""}, // three of one peer's rules cover it
        {Request::Command, "10.0.4.7", 9000, "", "covered by more than one station: w1, w2"},
        // The one controller takes every destination: the station side of a pair needs no address.
        {Request::Status, "10.0.0.1", 9000, "ctl", ""},
        {Request::Status, "198.51.100.1", 1, "ctl", ""},
        {Request::Ping, "10.0.0.1", 9000, "ctl", ""},
        {Request::Ping, "10.0.1.1", 9000, "s1", ""},
        {Request::Ping, "10.0.4.7", 9000, "", "more than one peer: w1, w2"},
    };
    // Visiting every peer, looking up the index and a sender's lines give the same answers.
    const routing::Index index(table);
    const auto lines = peers::scan(std::make_shared<const std::string>(text)).lines;
    ASSERT_TRUE(lines);
    for (const auto &c : cases) {
        for (const int way : {0, 1, 2}) {
            const auto r = way == 0 ? routing::route(table, c.request, at(c.ip, c.port))
                : way == 1          ? routing::route(table, index, c.request, at(c.ip, c.port))
                                    : routing::route(*lines, c.request, at(c.ip, c.port));
            // All three ways return a position in the file's order, so the table supplies the name
            // for the sender's lines as well.
            const std::string got = r.peer ? table.peers[*r.peer].name : "";
            EXPECT_EQ(got, c.peer) << c.ip << ":" << c.port << " way " << way << " " << r.reason;
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
            // The plain visit serves as the reference. Reason and ambiguity must match it in full,
            // whereas the table of cases holds just a part of the reason.
            const auto visited = routing::route(table, c.request, at(c.ip, c.port));
            EXPECT_EQ(r.reason, visited.reason) << "way " << way;
            EXPECT_EQ(r.ambiguous, visited.ambiguous) << "way " << way;
        }
    }
    // The station's rule is "any", so the address would match; it is the missing controller that
    // leaves a status without a destination.
    const auto stationsOnly = *peers::parse(line("s", stationA, "station", "any")).table;
    EXPECT_EQ(routing::route(stationsOnly, Request::Status, at("10.0.0.1")).reason,
              "the peers file lists no controller to send this to");
    const auto stationLines = peers::scan(std::make_shared<const std::string>(line("s", stationA, "station", "any"))).lines;
    EXPECT_EQ(routing::route(*stationLines, Request::Status, at("10.0.0.1")).reason,
              "the peers file lists no controller to send this to");
}

// A private key that clamps to a degenerate scalar has a public key anyone can compute: it is
// refused whatever digits spell it, and so is that public key in a peers file.
TEST_F(Identities, DegenerateKeysAreRefused)
{
    // The second value shows why comparing digits would not do. Clamping clears the low three bits
    // of the first byte (07 becomes 00) and the top bit of the last, then sets the one below it
    // (80 becomes 40), so none of the digits given remain.
    for (const char *digits : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0700000000000000000000000000000000000000000000000000000000000080",
                               "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
        std::string error;
        EXPECT_FALSE(identity::parseIdentityText(std::string("identity ") + digits + "\n", error)) << digits;
        EXPECT_NE(error.find("not a usable private key"), std::string::npos) << error;
    }
    std::array<std::uint8_t, identity::kKeySize> zero{};
    std::array<std::uint8_t, identity::kKeySize> pub{};
    // Computed by libsodium directly, because the identity parser refuses this private key and so
    // cannot supply its public one.
    ASSERT_EQ(crypto_scalarmult_base(pub.data(), zero.data()), 0);
    const auto parsed = peers::parse("z " + hexOf(pub) + " station any\n");
    EXPECT_FALSE(parsed.table);
    EXPECT_NE(parsed.problem.text().find("line 1: z: public key"), std::string::npos) << parsed.problem.text();
    // A random key passes.
    std::string error;
    EXPECT_TRUE(identity::parseIdentityText(identity::identityText(*identity::generate()), error)) << error;
}
// A peers file that lists this peer's own key, in use or next, is refused whole, naming its
// line: a listener would take its own reflected handshakes for a peer's.
TEST_F(Identities, ATableListingThisPeersOwnKeyIsRefused)
{
    // Set before makeOwn, so that the own keys cover both the one in use and the next.
    controller.next = *identity::generate();
    const auto own = peertable::makeOwn(controller);
    const std::string both = line("a", stationA, "station", "any") + line("b", stationB, "station", "any");
    // Shows first that these two lines build a table for this identity. The refusals below can
    // then come only from the third line.
    ASSERT_TRUE(peertable::build(*peers::parse(both).table, own).keyed);
    for (const KeyPair *self : {&controller.current, &*controller.next}) {
        // The text parses without trouble: parsing does not know whose file it is. The own keys
        // come in at the build step, which therefore reports the line.
        const auto bad = peertable::build(
            *peers::parse(both + "self " + hexOf(self->publicKey) + " station any\n").table, own);
        EXPECT_FALSE(bad.keyed);
        EXPECT_EQ(bad.problem.line, 3u);
        EXPECT_NE(bad.problem.reason.find("self: "), std::string::npos) << bad.problem.reason;
    }
}

// ---- a peers file that changes while the process runs ----

class PeersWatchTest : public Identities {
protected:
    // Station a is peer 0 and b is peer 1, an order the reader threads of the last test rely on.
    std::string both() { return line("a", stationA, "station", "any") + line("b", stationB, "station", "any"); }

    // No table and a table without peers both give an empty list. Tests that must tell them apart
    // also look at the pointer or at the state.
    static std::vector<std::string> names(const std::shared_ptr<const peertable::PeerTable> &t)
    {
        std::vector<std::string> n;
        if (t)
            for (std::uint32_t i = 0; i < t->size(); ++i)
                n.push_back(t->peer(i).name);
        return n;
    }
    using Names = std::vector<std::string>;
};

// What each kind of file does to the table in force: a typo keeps the last good one (a call
// centre keeps working), a file that is gone or unsafe closes everything until it is mended.
TEST_F(PeersWatchTest, EachKindOfFileDecidesWhatIsInForce)
{
    using peerswatch::FileState;
    const std::string path = write("peers", both());
    // The constructor reads the file itself, so a table is there before the first look.
    peerswatch::PeersWatch watch(path, controller);
    // look is told the time, so the steps below let seconds pass without waiting for them.
    const auto t0 = peerswatch::Clock::now();
    EXPECT_EQ(names(watch.get()), (Names{"a", "b"}));
    EXPECT_EQ(watch.status().state, FileState::Good);

    struct Step {
        const char *what;
        std::string content; // with mode; empty content and mode 0: removed
        mode_t mode;
        Names inForce;
        FileState state;
        const char *problem;
    };
    const std::string a = line("a", stationA, "station", "any");
    // The steps build on each other, as each starts from the table the one before left in force.
    // That is why the typo still shows "a" alone. The file at mode 0644 has the same content as
    // the good ones around it, so its mode alone closes the table.
    const Step steps[] = {
        {"b removed", a, 0600, {"a"}, FileState::Good, ""},
        {"a typo", a + "b nonsense\n", 0600, {"a"}, FileState::Refused,
         "line 2: expected NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS], found 2 field(s)"},
        {"mended", both(), 0600, {"a", "b"}, FileState::Good, ""},
        {"left readable by others (cp under umask 022)", both(), 0644, {}, FileState::Closed, "chmod 600"},
        {"private again", both(), 0600, {"a", "b"}, FileState::Good, ""},
        {"removed", "", 0, {}, FileState::Closed, "missing or unreadable"},
        {"back", a, 0600, {"a"}, FileState::Good, ""},
    };
    int second = 1;
    for (const Step &s : steps) {
        if (s.mode)
            write("peers", s.content, s.mode);
        else
            std::remove(path.c_str());
        // One look is enough for each step: these files are either complete with a final newline,
        // or refused or closed straight away.
        watch.look(t0 + std::chrono::seconds(second++));
        EXPECT_EQ(names(watch.get()), s.inForce) << s.what;
        const auto status = watch.status();
        EXPECT_EQ(status.state, s.state) << s.what;
        // Steps that end well have an empty problem in the table, which matches any text; for them
        // the state is what counts.
        EXPECT_NE(status.problem.text().find(s.problem), std::string::npos) << s.what << ": " << status.problem.text();
    }
}

// A file written in place can be read half-way: a cut last line could drop a station's
// RECORDERS (and so let it report for any recorder), and a truncated file would refuse everyone.
TEST_F(PeersWatchTest, AFileThatMayBeHalfWrittenIsTakenOnlyOnceItSettles)
{
    const std::string full = line("a", stationA, "station", "any", "001,002");
    const std::string path = write("peers", both());
    peerswatch::PeersWatch watch(path, controller);
    const auto t0 = peerswatch::Clock::now();

    // Cuts before the blank in front of 001, which leaves "a KEY station any" with no newline.
    // That is a valid line by itself, so the missing newline is the one sign that something may be
    // lost.
    const std::string cut = full.substr(0, full.find(" 001"));
    write("peers", cut, 0600);
    // The return value tells the caller when to look again, here after the settling time and not
    // at the usual interval.
    EXPECT_EQ(watch.look(t0), t0 + peerswatch::kSettle) << "looked at again soon";
    EXPECT_EQ(names(watch.get()), (Names{"a", "b"})) << "a cut line was taken at once";
    write("peers", full, 0600); // the writer finished
    watch.look(t0 + peerswatch::kSettle);
    ASSERT_EQ(names(watch.get()), Names{"a"});
    EXPECT_TRUE(watch.get()->peer(0).recorders) << "RECORDERS lost";

    // Emptied after a good file, and still empty a moment later: then it is meant.
    write("peers", "", 0600);
    const auto t1 = t0 + std::chrono::seconds(5);
    // The first look at the empty file starts the wait and leaves the old table in force. Half the
    // settling time later nothing has changed, and at exactly the full time the file is accepted,
    // so the limit itself counts as settled.
    watch.look(t1);
    EXPECT_EQ(names(watch.get()), Names{"a"});
    watch.look(t1 + peerswatch::kSettle / 2);
    EXPECT_EQ(names(watch.get()), Names{"a"});
    watch.look(t1 + peerswatch::kSettle);
    EXPECT_EQ(names(watch.get()), Names{});
    EXPECT_TRUE(watch.get()) << "an empty file is a table with no peers";

    // A last line without its newline that stays so is taken too.
    write("peers", cut, 0600);
    // It takes two looks: the first notes the unfinished file, the second finds it unchanged after
    // the settling time.
    watch.look(t1 + std::chrono::seconds(2));
    watch.look(t1 + std::chrono::seconds(2) + peerswatch::kSettle);
    EXPECT_EQ(names(watch.get()), Names{"a"}) << watch.problem().text();
}

// The library's thread looks at the file while nothing is sent or received.
TEST_F(PeersWatchTest, AnIdleProcessSeesAChangeWithinASecond)
{
    const std::string path = write("peers", both());
    const auto watch = peerswatch::PeersWatch::watched(path, controller);
    EXPECT_EQ(names(watch->get()), (Names{"a", "b"}));
    // The content stays the same and only the mode is opened, so a watch that compared the text
    // alone would miss it.
    write("peers", both(), 0644);
    // Three seconds leave room for a slow machine beyond the one second expected. The loop ends as
    // soon as the table is withdrawn, so the normal run is short.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (watch->get() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(watch->get()) << "a file open to others was not noticed by an idle process";
    EXPECT_EQ(watch->status().state, peerswatch::FileState::Closed);
}

TEST_F(PeersWatchTest, NothingBeforeTheFirstGoodFile)
{
    struct Case {
        const char *name;
        std::string content; // empty: no file
        mode_t mode;
        const char *problem;
    };
    // Before a first good file there is no older table to keep, so a malformed file leaves none in
    // force, just like a missing one. The large file is one comment a single byte over the limit,
    // so its size is the only ground for refusing it.
    const Case cases[] = {
        {"missing", "", 0600, "missing or unreadable"},
        {"malformed", "a b c d e f\n", 0600, "line 1: more than five fields"},
        {"open to others", both(), 0640, "chmod 600"},
        {"too large", std::string(peerswatch::kMaxFileSize + 1, '#'), 0600, "larger than 64 MiB"},
    };
    for (const auto &c : cases) {
        const std::string path = dir + "/first";
        // The cases share one name, so the file of the case before has to go first.
        std::remove(path.c_str());
        if (!c.content.empty())
            write("first", c.content, c.mode);
        peerswatch::PeersWatch watch(path, controller);
        // The pointer itself must be null. A table without peers would mean that a good, empty
        // file had been read.
        EXPECT_FALSE(watch.get()) << c.name;
        EXPECT_NE(watch.problem().text().find(c.problem), std::string::npos)
            << c.name << ": " << watch.problem().text();
    }
    // Longer than the usual size, within the largest: read whole.
    const std::string long_ = std::string(peerswatch::kUsualFileSize * 3, '#') + "\n" + both();
    peerswatch::PeersWatch watch(write("long", long_), controller);
    EXPECT_EQ(names(watch.get()), (Names{"a", "b"})) << watch.problem().text();
    // An empty name is a missing file, never "no peers file".
    peerswatch::PeersWatch unnamed("", controller);
    EXPECT_FALSE(unnamed.get());
    EXPECT_EQ(unnamed.problem().text(), "the name is empty");
}

#ifdef __linux__ // reads the process's mappings from /proc/self/smaps
#endif

TEST_F(PeersWatchTest, ReadersAndTheRereadingCallerNeverSeeAHalfTable)
{
    const std::string path = write("peers", both());
    const std::string one = line("a", stationA, "station", "any");
    peerswatch::PeersWatch watch(path, controller);
    std::atomic<bool> stop{false};
    // The readers only count, and the main thread judges the total after they have ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            // The loop does not pause, so that many reads fall into the moments when a table is
            // exchanged.
            while (!stop) {
                // Whole: one peer or two, each found by its key, never a table being built.
                const auto t = watch.get();
                // All the questions are put to the one pointer taken above, which keeps that table
                // alive while another replaces it. Asking the watch again for each could mix two
                // tables. A null pointer counts as bad too, since the file is good throughout.
                if (!t || (t->size() != 1 && t->size() != 2) || t->find(stationA.current.publicKey) != 0u
                    || (t->size() == 2 && t->find(stationB.current.publicKey) != 1u))
                    ++bad;
            }
        });
    // Even rounds install one peer and odd rounds two, so each look has a change to take in.
    for (int i = 0; i < 200; ++i) {
        // Replaced whole (renamed into place), as an editor or a deployment tool does.
        const std::string tmp = write("peers.new", i % 2 ? both() : one);
        // The new file is prepared under another name, and rename puts it in place in one step.
        // The watched path is thus never missing or half written, either of which could take the
        // table away or delay it.
        ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
        watch.look();
    }
    // Must come before the joins, as the readers run until they see it. They use locals of this
    // test by reference, so they have to be finished before it returns.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(watch.get());
}

} // namespace
