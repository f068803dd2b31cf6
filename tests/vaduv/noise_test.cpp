// SPDX-License-Identifier: MIT
// Noise handshakes (vaduv/sealed/noise.h): the published test vectors of our three protocols,
// HMAC-BLAKE2b and HKDF against values computed apart (Python's hmac and hashlib.blake2b),
// and every message under attack: flipped bits, truncation, wrong keys, small-order points.
//
// noise_vectors.json holds the entries for Noise_IK, Noise_IKpsk2 and Noise_NNpsk0 with
// 25519, ChaChaPoly and BLAKE2b, each marked with its "source", taken unchanged from
//   cacophony: https://github.com/haskell-cryptography/cacophony/blob/8ee9d41e34a1a596cfa3ab12aa4069ff87dc1247/vectors/cacophony.txt
//   snow:      https://github.com/mcginty/snow/blob/8ac60f51cfe3e010c84f0a454cc575ad9204fa12/tests/vectors/snow.txt
#include "vaduv/sealed/identity.h"
#include "vaduv/sealed/noise.h"
#include "vaduv/sealed/noise_hash.h"
#include "vaduv/sealed/secret_memory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vaduv::noise;
using vaduv::identity::KeyPair;
using Bytes = std::vector<std::uint8_t>;

// Pairs are read while a whole pair is left, so "0aff" gives {10, 255}, an empty string gives no
// bytes and a lone last digit is dropped. A pair that does not start with a hex digit makes stoi
// throw, which ends the test.
Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Two digits a byte, high half first, so 0xAF gives "af". The digits are lower case and results
// are compared as strings, so an expected value must be lower case too.
std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// A wrong length fails the test but does not stop it: std::min keeps the copy inside both buffers,
// and what the input does not cover stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(const Bytes &bytes)
{
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), a.begin());
    return a;
}

Key keyOf(const std::string &hex) { return Key(arrayOf<kKeySize>(fromHex(hex))); }

std::string text(const nlohmann::json &field) { return field.get<std::string>(); }

// New keys on each run, so the tests that use them compare the two sides with each other and never
// with fixed bytes.
Key randomKey()
{
    Key k;
    ::randombytes_buf(k.data(), k.size());
    return k;
}

// The result is dereferenced at once, so the private key must be one that fromPrivate accepts.
KeyPair pairOf(const Key &privateKey) { return *vaduv::identity::fromPrivate(privateKey.b); }

// DH(private, public) computed apart, as a peer's cache would hold it.
Key dh(const Key &privateKey, const PublicKey &publicKey)
{
    Key shared;
    // crypto_scalarmult returns non-zero when the shared secret is all zeros. For ordinary key
    // pairs both directions agree, DH(a, B) = DH(b, A), which is why runVector can compute ss
    // separately for either side.
    EXPECT_EQ(::crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()), 0);
    return shared;
}

// Writes a message that must succeed.
Bytes written(Handshake &side, std::span<const std::uint8_t> payload)
{
    // The buffer has the size of the largest message, so a small output buffer cannot be the cause
    // of a failure here. It is cut to the bytes really written below.
    Bytes out(kMaxMessage);
    const Outcome done = side.writeMessage(payload, out);
    EXPECT_TRUE(done.ok()) << statusText(done.status);
    out.resize(done.size);
    return out;
}

// Reads a message; the payload, or nothing with the status in status.
Bytes readBack(Handshake &side, std::span<const std::uint8_t> message, Status &status)
{
    Bytes payload(kMaxMessage);
    const Outcome done = side.readMessage(message, payload);
    status = done.status;
    // A failed read gives an empty vector, but so does a message with an empty payload. Callers
    // have to look at status to tell the two apart.
    payload.resize(done.ok() ? done.size : 0);
    return payload;
}

// For messages that must be accepted; a test that expects a failure goes through readBack and
// checks the status itself.
Bytes read(Handshake &side, std::span<const std::uint8_t> message)
{
    Status status;
    Bytes payload = readBack(side, message, status);
    EXPECT_EQ(status, Status::ok) << statusText(status);
    return payload;
}

// A PeerLookup with a canned answer that remembers what it was asked.
class CannedLookup final : public PeerLookup {
public:
    // Fills in only what the test has set and leaves the other fields of answer as they came. With
    // no psk here the one from the responder's Config stays in use, as the cachedSs row for IKpsk2
    // relies on. Returning false ends the read with Status::refused.
    bool admit(const PublicKey &initiatorStatic, PeerAnswer &answer) override
    {
        // Counted before anything is decided, so a refused call shows up too. The flipped-bit test
        // relies on this to show which forgeries get as far as the lookup.
        ++calls;
        seen = initiatorStatic;
        if (ss)
            answer.ss = *ss;
        if (psk)
            answer.psk = *psk;
        return accept;
    }

    bool accept = true;
    std::optional<Key> ss;
    std::optional<Key> psk;
    int calls = 0;
    PublicKey seen{};
};

// ---- HMAC-BLAKE2b and HKDF against Python: hmac.new(key, msg, hashlib.blake2b).

// The bytes (seed + 31 i) mod 256 for i < n, as the Python side made them.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed + 31 * i);
    // The cast keeps the low eight bits. With seed 1 the bytes run 1, 32, 63 and so on up to 249
    // at i = 8, then 280 - 256 = 24 at i = 9.
    return b;
}

TEST(NoiseHash, HmacBlake2bMatchesRfc2104OverBlocksOf128)
{
    // GTEST_SKIP returns from the test body, so none of the calls below run in a build without
    // libsodium.
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    // HMAC pads a key of up to 128 bytes with zeros and hashes a longer one first. The rows with
    // 128 and 129 bytes sit on either side of that step, so an off-by-one in the comparison breaks
    // one of them.
    struct Case {
        std::size_t keySize, messageSize;
        const char *expected;
    };
    // Keys below, at and above the block (hashed first), messages across a block boundary.
    const Case cases[] = {
        {64, 1, "79b98a37166bca4be2e70692d7f8e7353028ca99e6703e78ba59cd08877c2a5ac59ea9545e4e2584a21fbb98b6b2a353a5aa1792ccb96580b42b3fb3e895afa4"},
        {0, 0, "198cd2006f66ff83fbbd913f78aca2251caf4f19fe9475aade8cf2091b99a68466775177424f58286886cbae8229644cec747237d4b721735485e17372fdf59c"},
        {32, 65, "4c58432d3335143dee865cba2e9f69cf176a321d89eabced8739893a4fd3426038d2d089e985d72b68c6ed759b4264c7d8551a4ef72573413ef41ae22728bb01"},
        {128, 300, "2d639f3e2c2143e336dbbedcacdb060cb58cf824f8d910bdd17d01cc47f32d86c5911a40a1b4b2b6eef91fcd235f6877185bef8af14312fd70d762b3bd8b6c24"},
        {129, 16, "78395b3fbdf3cecc548354847add73b008c986af46cdd24b61cfcbf20d7dea135b0b82a72ac32cc7732d6b269c20b93c8ccb9e76a2934ffe6e003f66dc3c8576"},
        {200, 128, "c870e65cf2f0e7b9abcb84b5c7717d9fcbea9b77f2a2695c7078dc785d4753d51ab1124641e35a346d27e6b0db6d352ae272f5b6df3273e894d05c15e55614b7"},
    };
    for (const Case &c : cases) {
        // Different seeds give the key and the message different bytes, starting at 1 and at 7, so
        // mixing up the two inputs changes the result.
        const Bytes key = pattern(c.keySize, 1), message = pattern(c.messageSize, 7);
        Digest out;
        hmac(key, {message}, out);
        EXPECT_EQ(toHex(out), c.expected) << "key " << c.keySize << ", message " << c.messageSize;
        // The message in two pieces is the same message.
        const auto half = std::span(message).first(message.size() / 2);
        // Halving also gives empty pieces: a 1-byte message splits into 0 and 1 bytes, one of 65
        // into 32 and 33, and the empty message into two empty spans. None of these may change the
        // digest.
        const auto rest = std::span(message).subspan(message.size() / 2);
        hmac(key, {half, rest}, out);
        EXPECT_EQ(toHex(out), c.expected) << "in two pieces, key " << c.keySize;
    }
}

TEST(NoiseHash, HkdfGivesTheChainOfHmacs)
{
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    struct Case {
        // Size 0 is the input that Noise uses when it splits the final chaining key into transport
        // keys; 32 is the size of an X25519 result.
        std::size_t ikmSize;
        const char *out1, *out2, *out3;
    };
    const Case cases[] = {
        {0, "4394cbf82b00cd890d948cb225b2b0877564f516ed4270951d686017a5d0f467cb0ec1e5da355e672e33605545d2f79cc1e9b60ff973b9b52841a6e1172dfbb2",
         "935cdd05c9b5c40229d0511cd4fb1a84077c250cae44dca6f14be907d0a6cf0a9ffc71bd11aae86592bea2c2669e2264143d20f27f57ec10827a28abf34dc613",
         "ead0c84fff63939873a8d5c68b59067b3c95a9364659d5bd2bdf352c76fa085028b0af2eb6efbdc0fa32b388723c2d04f50a096b5dbeeffad924c1a343d1b087"},
        {32, "42034a07daaa3e1dbf54b4f9aa44aeccaf9abd4bfcd6e8328d3f11d875460b8bc7428e73cefde1027f8374d8559a3b435edee68a2a8121f670686ea454ceec04",
         "b2c8cbcf96c122c5d3a2ddf69722ebeab675e72882f1cbf412c37eafd2536f2669f89a7350dd07f956ccf616ac7f42517fe6eecebb422cd69fb5125a41f7894a",
         "3c69e2c4625bd6f28e066b3b0603b03734214284c99520f52c2d0e7221010c5abbfaf80515b2ac81c84398b5e442d045f5089178bdf951160bd4ec49c0c076fa"},
    };
    for (const Case &c : cases) {
        // The chaining key plays the part of the HMAC key, and its seed differs from that of the
        // input, so exchanging the two arguments would not go unseen.
        const auto ck = arrayOf<kHashSize>(pattern(kHashSize, 3));
        const Bytes ikm = pattern(c.ikmSize, 5);
        SecretDigest a, b, d;
        hkdf(ck, ikm, a, b, d);
        EXPECT_EQ(toHex(a.b), c.out1) << c.ikmSize;
        EXPECT_EQ(toHex(b.b), c.out2) << c.ikmSize;
        EXPECT_EQ(toHex(d.b), c.out3) << c.ikmSize;
        // Each output is an HMAC over the previous output and a counter byte, so asking for two
        // simply stops the chain earlier. The form with two outputs must therefore agree with the
        // first two values above.
        SecretDigest a2, b2;
        hkdf(ck, ikm, a2, b2);
        EXPECT_TRUE(a2 == a && b2 == b) << "two outputs are the first two of three";
    }
}

// ---- The published vectors

Pattern patternOf(const std::string &name)
{
    // Names are compared with what protocolName gives, so the vectors must spell them exactly as
    // the library does. An unknown name fails the test; the IK returned after that is only there
    // because the function needs a value.
    for (const Pattern p : {Pattern::IK, Pattern::IKpsk2, Pattern::NNpsk0})
        if (protocolName(p) == name)
            return p;
    ADD_FAILURE() << "not one of ours: " << name;
    return Pattern::IK;
}

// X25519 operations of one side: a fresh ephemeral key (base) and the DH tokens, less ss
// when it comes from a cache.
X25519Count expectedCount(Pattern pattern, bool ssCached)
{
    if (pattern == Pattern::NNpsk0)
        return {1, 1};            // e; ee
    // The base count stays at 1 because the static public keys come ready in their KeyPair, and
    // only the ephemeral one is computed during the handshake. A cached ss removes one of the four
    // DH operations, leaving 3.
    return {1, ssCached ? 3u : 4u}; // e; es, ss, ee, se on either side
}

// Runs one vector on both sides, comparing every byte written, every payload read, the
// handshake hash and the transport messages after it. With ssCached, ss comes from outside
// on both sides, as a listener's cache and an initiator that computed it before give it.
void runVector(const nlohmann::json &v, bool ssCached)
{
    const std::string name = text(v["protocol_name"]);
    const Pattern p = patternOf(name);
    const Bytes initPrologue = fromHex(text(v["init_prologue"])), respPrologue = fromHex(text(v["resp_prologue"]));
    // Left empty when the vector has no such field, and then passed to Config as a null pointer.
    // They are declared before the two handshakes and so outlive them, which keeps the pointers in
    // Config valid.
    std::optional<KeyPair> initStatic, respStatic;
    std::optional<PublicKey> initRemote;
    std::optional<Key> initPsk, respPsk, ss;
    if (v.contains("init_static"))
        initStatic = pairOf(keyOf(text(v["init_static"])));
    if (v.contains("resp_static"))
        respStatic = pairOf(keyOf(text(v["resp_static"])));
    if (v.contains("init_remote_static"))
        initRemote = arrayOf<kDhSize>(fromHex(text(v["init_remote_static"])));
    // The field may be there with an empty list, and taking element 0 of that would be invalid.
    // One element is enough, since none of the three patterns uses more than one psk.
    if (v.contains("init_psks") && !v["init_psks"].empty())
        initPsk = keyOf(text(v["init_psks"][0]));
    if (v.contains("resp_psks") && !v["resp_psks"].empty())
        respPsk = keyOf(text(v["resp_psks"][0]));
    CannedLookup lookup;
    // A vector without static keys has no ss token, so for NNpsk0 the cached pass simply repeats
    // the plain one.
    if (ssCached && initStatic && initRemote) {
        // Each side gets the value worked out from its own private key and the other's public key,
        // as the two would really have it. If the static keys in the vector did not belong
        // together, the values would differ and the first message would not open.
        ss = dh(initStatic->privateKey, *initRemote);
        lookup.ss = dh(respStatic->privateKey, initStatic->publicKey);
    }
    Handshake init(p, Role::initiator,
                   {.prologue = initPrologue,
                    .localStatic = initStatic ? &*initStatic : nullptr,
                    .remoteStatic = initRemote ? &*initRemote : nullptr,
                    .ss = ss ? &*ss : nullptr,
                    .psk = initPsk ? &*initPsk : nullptr});
    // The responder is given no remote static key. It finds the initiator's in the first message
    // and asks lookup about it, which the checks on calls and remoteStatic further down confirm.
    Handshake resp(p, Role::responder,
                   {.prologue = respPrologue,
                    .localStatic = respStatic ? &*respStatic : nullptr,
                    .psk = respPsk ? &*respPsk : nullptr,
                    .peers = &lookup});
    // Must come before the first message is written. With random ephemeral keys the output would
    // differ on each run and could not match published bytes.
    init.fixEphemeral(keyOf(text(v["init_ephemeral"])));
    resp.fixEphemeral(keyOf(text(v["resp_ephemeral"])));

    const auto &messages = v["messages"];
    // A failed ASSERT returns from runVector only, so the caller's loop still goes on to the
    // remaining vectors.
    ASSERT_GE(messages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The initiator writes message 0 and the responder message 1, so the roles swap with i.
        // The references keep both handshakes moving forward in place, without copies.
        Handshake &writer = i == 0 ? init : resp, &reader = i == 0 ? resp : init;
        const Bytes payload = fromHex(text(messages[i]["payload"]));
        EXPECT_EQ(toHex(written(writer, payload)), text(messages[i]["ciphertext"])) << "message " << i;
        // The reader gets the published ciphertext and not what the writer has just produced, so a
        // mistake made alike in writing and reading cannot cancel itself out.
        EXPECT_EQ(read(reader, fromHex(text(messages[i]["ciphertext"]))), payload) << "message " << i;
    }
    ASSERT_TRUE(init.finished() && resp.finished());
    EXPECT_EQ(init.handshakeHash(), resp.handshakeHash());
    // A vector may come without the hash. The line above still ties the two sides to each other in
    // that case.
    if (v.contains("handshake_hash")) {
        EXPECT_EQ(toHex(init.handshakeHash()), text(v["handshake_hash"]));
    }
    if (initStatic) {
        // Once for the whole handshake: the question is put while message 0 is read, and message 1
        // must not repeat it.
        EXPECT_EQ(lookup.calls, 1);
        EXPECT_EQ(resp.remoteStatic(), initStatic->publicKey);
    }
    const X25519Count expected = expectedCount(p, ssCached);
    for (const Handshake *side : {&init, &resp}) {
        EXPECT_EQ(side->x25519().base, expected.base) << (side == &init ? "initiator" : "responder");
        EXPECT_EQ(side->x25519().dh, expected.dh) << (side == &init ? "initiator" : "responder");
    }

    // Transport: the initiator sends the even messages with the first state.
    auto initSplit = *init.split(), respSplit = *resp.split();
    for (std::size_t i = 2; i < messages.size(); ++i) {
        // The numbering goes on from the handshake, so message 2 is from the initiator again and
        // message 3 from the responder. Each direction has its own cipher state, with a counter
        // starting at zero.
        const bool fromInit = i % 2 == 0;
        CipherState &send = fromInit ? initSplit.initiatorToResponder : respSplit.responderToInitiator;
        CipherState &receive = fromInit ? respSplit.initiatorToResponder : initSplit.responderToInitiator;
        const Bytes payload = fromHex(text(messages[i]["payload"]));
        const std::string expected = text(messages[i]["ciphertext"]);
        Bytes cipher(payload.size() + kTagSize), plain(payload.size());
        // The explicit nonce is the counter: the same bytes either way.
        ASSERT_TRUE(send.encrypt(send.nonce(), {}, payload, cipher).ok());
        EXPECT_EQ(toHex(cipher), expected) << "message " << i << ", explicit nonce";
        // This call has to come after the explicit one. Passing send.nonce() leaves the counter
        // alone, while encryptWithAd uses it and moves it on; in the reverse order the explicit
        // call would take the next nonce and give other bytes.
        ASSERT_TRUE(send.encryptWithAd({}, payload, cipher).ok());
        EXPECT_EQ(toHex(cipher), expected) << "message " << i;
        // The receiving counter moves only here, once a message, so it stays level with the
        // sender's for the next message in that direction.
        ASSERT_TRUE(receive.decryptWithAd({}, cipher, plain).ok()) << "message " << i;
        EXPECT_EQ(plain, payload) << "message " << i;
    }
}

TEST(NoiseVectors, BothSidesMatchEveryPublishedByte)
{
    if (!available())
        GTEST_SKIP() << "built without libsodium";
    std::ifstream file(NOISE_VECTORS);
    // Stops here if the file cannot be opened, since parsing an unreadable stream would throw a
    // far less helpful error.
    ASSERT_TRUE(file) << NOISE_VECTORS;
    // Held by value on purpose: the parsed document is a temporary, and a reference into it would
    // dangle after this statement.
    const auto vectors = nlohmann::json::parse(file)["vectors"];
    std::set<std::string> names;
    for (const bool ssCached : {false, true}) {
        for (const auto &v : vectors) {
            const std::string name = text(v["protocol_name"]);
            names.insert(name);
            SCOPED_TRACE(name + " from " + text(v["source"])
                         + (ssCached ? ", ss cached" : ""));
            runVector(v, ssCached);
        }
    }
    // The names must match exactly. Should the file lose its last entry for one protocol, this
    // fails, where the loop alone would pass with less tested.
    EXPECT_EQ(names, (std::set<std::string>{std::string(protocolName(Pattern::IK)),
                                            std::string(protocolName(Pattern::IKpsk2)),
                                            std::string(protocolName(Pattern::NNpsk0))}));
}

// ---- Handshakes with fresh keys, under attack

constexpr Pattern kPatterns[] = {Pattern::IK, Pattern::IKpsk2, Pattern::NNpsk0};

// This and hasPsk each name the one exception and put the others on the opposite side. A pattern
// added to kPatterns must be checked against both, or its Config will carry the wrong keys.
bool hasStatics(Pattern p) { return p != Pattern::NNpsk0; }
bool hasPsk(Pattern p) { return p != Pattern::IK; }

// Two peers with static keys, a psk and a prologue; each test makes handshakes between them.
class NoiseHandshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test sees keys that were
        // not made.
        if (!available())
            GTEST_SKIP() << "built without libsodium";
        initiatorStatic = pairOf(randomKey());
        responderStatic = pairOf(randomKey());
        psk = randomKey();
    }

    // The pointers lead into the fixture, so the Config and the handshakes made from it are for
    // use within one test. It is returned by value, so a test can change one field without
    // touching the shared setup.
    Config initiatorConfig(Pattern p) const
    {
        Config s{.prologue = prologue, .psk = hasPsk(p) ? &psk : nullptr};
        if (hasStatics(p)) {
            s.localStatic = &initiatorStatic;
            s.remoteStatic = &responderStatic.publicKey;
        }
        return s;
    }
    // Not const, unlike initiatorConfig, because the responder calls admit(), which changes the
    // lookup.
    Config responderConfig(Pattern p)
    {
        Config s{.prologue = prologue, .psk = hasPsk(p) ? &psk : nullptr};
        if (hasStatics(p)) {
            s.localStatic = &responderStatic;
            s.peers = &lookup;
        }
        return s;
    }
    Handshake initiator(Pattern p) const { return Handshake(p, Role::initiator, initiatorConfig(p)); }
    Handshake responder(Pattern p) { return Handshake(p, Role::responder, responderConfig(p)); }

    // The sides just before message index is read, and that message.
    struct Before {
        // Handshakes are held by value, so a test can copy the reader as often as it likes and
        // start each attack from the same state.
        Handshake writer, reader;
        Bytes message;
    };
    Before before(Pattern p, std::size_t index)
    {
        Handshake init = initiator(p), resp = responder(p);
        // For index 0 the responder is still untouched and this message is the one to be read. For
        // index 1 the responder reads it here, which asks the lookup once for the patterns with
        // static keys, and then the initiator becomes the reader.
        Bytes first = written(init, payload0);
        if (index == 0)
            return {init, resp, first};
        read(resp, first);
        return {resp, init, written(resp, payload1)};
    }

    KeyPair initiatorStatic, responderStatic;
    Key psk;
    CannedLookup lookup;
    const Bytes prologue = {'v', 'a', 'd', 'u', 'v'};
    const Bytes payload0 = {'h', 'e', 'l', 'l', 'o'};
    const Bytes payload1 = {'w', 'e', 'l', 'c', 'o', 'm', 'e'};
};

TEST_F(NoiseHandshake, FreshKeysCarryPayloadsAndTransportBothWays)
{
    for (const Pattern p : kPatterns) {
        SCOPED_TRACE(protocolName(p));
        // Lives outside the inner loop so that the second run is compared with the first. Static
        // keys, psk, prologue and payloads are the same in both runs, so only new ephemeral keys
        // can make the hashes differ.
        Digest previous{};
        for (int run = 0; run < 2; ++run) {
            Handshake init = initiator(p), resp = responder(p);
            EXPECT_EQ(read(resp, written(init, payload0)), payload0);
            EXPECT_EQ(read(init, written(resp, payload1)), payload1);
            ASSERT_TRUE(init.finished() && resp.finished());
            EXPECT_EQ(init.handshakeHash(), resp.handshakeHash());
            EXPECT_NE(init.handshakeHash(), previous) << "the ephemeral keys were not fresh";
            previous = init.handshakeHash();
            if (hasStatics(p)) {
                EXPECT_EQ(resp.remoteStatic(), initiatorStatic.publicKey);
                EXPECT_EQ(lookup.seen, initiatorStatic.publicKey);
            }
            for (const Handshake *side : {&init, &resp}) {
                // The lookup holds no ss in this test, so the full number of DH operations is
                // expected on both sides.
                EXPECT_EQ(side->x25519().base, expectedCount(p, false).base);
                EXPECT_EQ(side->x25519().dh, expectedCount(p, false).dh);
            }
            // Each direction has its own key: what one side sends opens only at the other.
            auto a = *init.split(), b = *resp.split();
            const Bytes text = {1, 2, 3};
            Bytes cipher(text.size() + kTagSize), plain(text.size());
            ASSERT_TRUE(a.initiatorToResponder.encrypt(0, {}, text, cipher).ok());
            EXPECT_TRUE(b.initiatorToResponder.decrypt(0, {}, cipher, plain).ok());
            EXPECT_EQ(plain, text);
            // Nonce, associated data and ciphertext are the same as in the read that succeeded
            // just before. The key is the only difference, so the failure shows that the two
            // directions do not share one.
            EXPECT_EQ(b.responderToInitiator.decrypt(0, {}, cipher, plain).status, Status::decryptFailed);
            ASSERT_TRUE(b.responderToInitiator.encrypt(0, {}, text, cipher).ok());
            EXPECT_TRUE(a.responderToInitiator.decrypt(0, {}, cipher, plain).ok());
            EXPECT_EQ(a.initiatorToResponder.decrypt(0, {}, cipher, plain).status, Status::decryptFailed);
        }
    }
}

// Every bit of every message, flipped on a copy of the reader: no flip goes unnoticed, and
// the reader that kept its copy still takes the genuine message.
TEST_F(NoiseHandshake, AFlippedBitAnywhereFailsTheRead)
{
    for (const Pattern p : kPatterns) {
        for (std::size_t index = 0; index < 2; ++index) {
            SCOPED_TRACE(std::string(protocolName(p)) + ", message " + std::to_string(index));
            Before b = before(p, index);
            // The lookup belongs to the fixture and goes on counting through all the patterns and
            // messages of this test, so only the difference from here on means anything.
            const int callsBefore = lookup.calls;
            for (std::size_t bit = 0; bit < 8 * b.message.size(); ++bit) {
                Bytes forged = b.message;
                // Bits are numbered from the lowest of the first byte: bit 13 lies in byte 1 and
                // is flipped with 1 << 5 = 0x20.
                forged[bit / 8] ^= std::uint8_t(1u << (bit % 8));
                // A failed read makes a handshake unusable, so each flip needs a copy of its own;
                // otherwise the later flips would only meet Status::unusable.
                Handshake copy = b.reader;
                Status status;
                readBack(copy, forged, status);
                // X25519 ignores the top bit of a public key, so flipping bit 255 leaves the DH
                // results unchanged. The read still fails, because e itself goes into the
                // handshake hash that authenticates what follows.
                EXPECT_TRUE(status == Status::decryptFailed || status == Status::badDh)
                    << "bit " << bit << ": " << statusText(status);
                EXPECT_FALSE(copy.split()) << "bit " << bit;
            }
            // The first message is 32 bytes of e, 32 + 16 of sealed static key and 5 + 16 of
            // sealed payload, 101 in total. The lookup is asked after the static key opens and
            // before the payload does, so only flips in the last 21 bytes reach it: 8 * 21 = 168
            // calls.
            if (index == 0 && hasStatics(p)) {
                // Flips in e or the sealed s never reach the lookup with a key.
                EXPECT_EQ(lookup.calls - callsBefore, int(8 * (b.message.size() - kDhSize - kDhSize - kTagSize)))
                    << "the lookup was asked about a static key that did not decrypt";
            }
            EXPECT_FALSE(read(b.reader, b.message).empty());
        }
    }
}

TEST_F(NoiseHandshake, ATruncatedOrOversizedMessageFailsAndSoDoesEveryReadAfter)
{
    for (const Pattern p : kPatterns) {
        for (std::size_t index = 0; index < 2; ++index) {
            SCOPED_TRACE(std::string(protocolName(p)) + ", message " + std::to_string(index));
            Before b = before(p, index);
            // Starts with the empty message and ends one byte short of the real one, so a cut at
            // each field boundary is among them.
            for (std::size_t size = 0; size < b.message.size(); ++size) {
                Handshake copy = b.reader;
                Status status;
                readBack(copy, std::span(b.message).first(size), status);
                // Two statuses are possible. A message too short for its fixed fields shows by its
                // length, but 100 of the 101 bytes of an IK first message still hold a full tag
                // for the payload, and only authentication can tell that a byte is gone.
                EXPECT_TRUE(status == Status::truncated || status == Status::decryptFailed)
                    << size << " bytes: " << statusText(status);
                // The genuine message comes too late for a failed handshake.
                readBack(copy, b.message, status);
                EXPECT_EQ(status, Status::unusable) << size << " bytes";
                EXPECT_NE(copy.status(), Status::ok);
            }
            Bytes longer = b.message;
            // The sealed payload is whatever follows the other fields, with no length sent along,
            // so the extra byte counts as part of it and the tag no longer matches.
            longer.push_back(0);
            Handshake copy = b.reader;
            Status status;
            readBack(copy, longer, status);
            EXPECT_EQ(status, Status::decryptFailed) << "a byte appended";
            // One byte over the limit. The size must be checked before any decryption, or this
            // would come back as decryptFailed like the case above.
            longer.resize(kMaxMessage + 1);
            copy = b.reader;
            readBack(copy, longer, status);
            EXPECT_EQ(status, Status::tooLarge);
            // The same message read twice: the second is not this side's turn any more.
            copy = b.reader;
            // The first read uses up this side's turn. After message 0 the responder has to write,
            // and after message 1 the handshake is over, so the same bytes get wrongTurn in both
            // cases.
            read(copy, b.message);
            readBack(copy, b.message, status);
            EXPECT_EQ(status, Status::wrongTurn) << "a replayed message";
        }
    }
}

// One side set up with a key or prologue the other does not share: the first message that
// depends on it fails to authenticate at its reader.
TEST_F(NoiseHandshake, AKeyOrPrologueNotSharedFailsTheMessageThatUsesIt)
{
    enum class Fault { psk, prologue, responderStatic };
    struct Case {
        Pattern pattern;
        Fault fault;
        std::size_t failingMessage;
    };
    // The failing message depends on where the value enters. The responder's static key is part of
    // es, which comes before the first sealed field, so it fails at message 0. NNpsk0 mixes its
    // psk in at the very start, while IKpsk2 needs it only in message 1. IK has no psk row because
    // it takes none.
    const Case cases[] = {
        {Pattern::IK, Fault::prologue, 0},
        {Pattern::IK, Fault::responderStatic, 0},
        {Pattern::IKpsk2, Fault::prologue, 0},
        {Pattern::IKpsk2, Fault::responderStatic, 0},
        {Pattern::IKpsk2, Fault::psk, 1}, // mixed in at the end of the second message
        {Pattern::NNpsk0, Fault::prologue, 0},
        {Pattern::NNpsk0, Fault::psk, 0},
    };
    const Key otherPsk = randomKey();
    const KeyPair otherStatic = pairOf(randomKey());
    // Same length as the shared prologue and different only in the last letter, so the mismatch is
    // in the content alone.
    const Bytes otherPrologue = {'v', 'a', 'd', 'u', 'w'};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(protocolName(c.pattern)) + ", fault " + std::to_string(int(c.fault)));
        // Only the initiator's copy is changed; the responder keeps the fixture's values, so
        // exactly one input differs between the two.
        Config config = initiatorConfig(c.pattern);
        switch (c.fault) {
        case Fault::psk: config.psk = &otherPsk; break;
        case Fault::prologue: config.prologue = otherPrologue; break;
        case Fault::responderStatic: config.remoteStatic = &otherStatic.publicKey; break;
        }
        Handshake init(c.pattern, Role::initiator, config), resp = responder(c.pattern);
        Status status;
        const Bytes first = written(init, payload0);
        readBack(resp, first, status);
        // The fault must not show before the message that uses it, so message 0 has to be accepted
        // first. ASSERT is needed because the responder could not write its answer after a failed
        // read.
        if (c.failingMessage == 1) {
            ASSERT_EQ(status, Status::ok);
            readBack(init, written(resp, payload1), status);
        }
        EXPECT_EQ(status, Status::decryptFailed);
        // Asked of both together, because with a wrong psk in IKpsk2 the responder has already
        // sent its last message and cannot know that the initiator rejected it.
        EXPECT_FALSE(init.finished() && resp.finished());
    }
}

// The responder's lookup: refusing costs one DH (es) and nothing more; a cached ss or a psk
// picked per peer must be the right one.
TEST_F(NoiseHandshake, TheLookupDecidesBeforeAnyFurtherPublicKeyOperation)
{
    enum class Answer { refuse, cachedSs, wrongSs, pskPerPeer, wrongPskPerPeer, noPsk };
    struct Case {
        Pattern pattern;
        Answer answer;
        // The second status is compared only when the first is ok. The rows that end at message 0
        // carry ok there as a filler.
        Status first, second; // the responder's read of message 0, the initiator's of message 1
        // Work the responder has done by the end. Refusal and a wrong ss stop after es with no
        // ephemeral key made, {0, 1}. A cached ss leaves es, ee and se, {1, 3}. A wrong psk still
        // costs the full {1, 4}, since only the initiator can notice it.
        X25519Count responder;
    };
    const Case cases[] = {
        {Pattern::IK, Answer::refuse, Status::refused, Status::ok, {0, 1}},
        {Pattern::IKpsk2, Answer::refuse, Status::refused, Status::ok, {0, 1}},
        {Pattern::IK, Answer::cachedSs, Status::ok, Status::ok, {1, 3}},
        {Pattern::IKpsk2, Answer::cachedSs, Status::ok, Status::ok, {1, 3}},
        {Pattern::IKpsk2, Answer::wrongSs, Status::decryptFailed, Status::ok, {0, 1}},
        {Pattern::IKpsk2, Answer::pskPerPeer, Status::ok, Status::ok, {1, 4}},
        {Pattern::IKpsk2, Answer::wrongPskPerPeer, Status::ok, Status::decryptFailed, {1, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(protocolName(c.pattern)) + ", answer " + std::to_string(int(c.answer)));
        // Clears the answers, the call count and the key seen in the previous row. The object
        // stays where it is, so the pointer in responderConfig remains good.
        lookup = CannedLookup();
        lookup.accept = c.answer != Answer::refuse;
        if (c.answer == Answer::cachedSs)
            lookup.ss = dh(responderStatic.privateKey, initiatorStatic.publicKey);
        // The static key has been opened with es by then, so the lookup still sees the right peer.
        // It is the payload key, which also depends on ss, that comes out wrong.
        if (c.answer == Answer::wrongSs)
            lookup.ss = randomKey();
        if (c.answer == Answer::pskPerPeer)
            lookup.psk = psk;
        if (c.answer == Answer::wrongPskPerPeer)
            lookup.psk = randomKey();
        Config config = responderConfig(c.pattern);
        if (c.answer == Answer::pskPerPeer || c.answer == Answer::wrongPskPerPeer)
            config.psk = nullptr; // known only once the lookup names the peer
        Handshake init = initiator(c.pattern), resp(c.pattern, Role::responder, config);
        const Bytes first = written(init, payload0);
        Status status;
        readBack(resp, first, status);
        EXPECT_EQ(status, c.first) << statusText(status);
        EXPECT_EQ(lookup.calls, 1);
        EXPECT_EQ(lookup.seen, initiatorStatic.publicKey);
        if (status == Status::ok) {
            readBack(init, written(resp, payload1), status);
            EXPECT_EQ(status, c.second) << statusText(status);
        } else {
            // The very message that was turned down is offered again. The DH count checked at the
            // end includes this attempt, so it also shows that a finished refusal costs no further
            // public key work.
            readBack(resp, first, status);
            EXPECT_EQ(status, Status::unusable) << "read again after the failure";
        }
        EXPECT_EQ(resp.x25519().base, c.responder.base);
        EXPECT_EQ(resp.x25519().dh, c.responder.dh);
    }
}

// Calls out of turn or without the keys the pattern needs.
TEST_F(NoiseHandshake, MisuseGetsItsOwnStatus)
{
    Bytes out(kMaxMessage), payload(kMaxMessage);
    // Three bytes are too few for any handshake message. Getting wrongTurn or missingKey for them
    // shows that turn and keys are checked before the length.
    const Bytes some = {1, 2, 3};
    {
        Handshake init = initiator(Pattern::IK);
        EXPECT_EQ(init.readMessage(some, payload).status, Status::wrongTurn) << "initiator reads first";
        // Writing would have been right for the initiator at this point, but the misplaced read
        // has already ended the handshake.
        EXPECT_EQ(init.writeMessage({}, out).status, Status::unusable);
    }
    {
        Handshake resp = responder(Pattern::IK);
        EXPECT_EQ(resp.writeMessage({}, out).status, Status::wrongTurn) << "responder writes first";
    }
    {
        Handshake init = initiator(Pattern::NNpsk0), resp = responder(Pattern::NNpsk0);
        read(resp, written(init, {}));
        read(init, written(resp, {}));
        EXPECT_EQ(init.writeMessage({}, out).status, Status::wrongTurn) << "after the last message";
    }
    {
        // The constructor accepts a Config with a key missing; the first call that needs it
        // reports the lack, and status() keeps that answer.
        Config config = initiatorConfig(Pattern::IK);
        config.remoteStatic = nullptr;
        Handshake init(Pattern::IK, Role::initiator, config);
        EXPECT_EQ(init.writeMessage({}, out).status, Status::missingKey) << "IK without rs";
        EXPECT_EQ(init.status(), Status::missingKey);
    }
    {
        Config config = responderConfig(Pattern::IK);
        config.localStatic = nullptr;
        Handshake resp(Pattern::IK, Role::responder, config);
        EXPECT_EQ(resp.readMessage(some, payload).status, Status::missingKey) << "IK without s";
    }
    {
        Config config = initiatorConfig(Pattern::NNpsk0);
        config.psk = nullptr;
        Handshake init(Pattern::NNpsk0, Role::initiator, config);
        EXPECT_EQ(init.writeMessage({}, out).status, Status::missingKey) << "NNpsk0 without psk";
    }
    {
        // Reading message 0 works without a psk, because IKpsk2 mixes it in only at the end of
        // message 1. That leaves room for the lookup or setPsk to supply it once the peer is
        // known, and writing is the point where it must be there.
        Config config = responderConfig(Pattern::IKpsk2);
        config.psk = nullptr;
        Handshake init = initiator(Pattern::IKpsk2), resp(Pattern::IKpsk2, Role::responder, config);
        read(resp, written(init, {}));
        EXPECT_EQ(resp.writeMessage({}, out).status, Status::missingKey) << "IKpsk2 responder without psk";
        config.psk = nullptr;
        Handshake late(Pattern::IKpsk2, Role::responder, config);
        late.setPsk(psk);
        Handshake init2 = initiator(Pattern::IKpsk2);
        read(late, written(init2, {}));
        read(init2, written(late, {}));
        EXPECT_TRUE(init2.finished()) << "a psk set after construction";
    }
    {
        // The message would take 32 + 48 + 3 + 16 = 99 bytes, so 50 do not even hold e and the
        // sealed static key.
        Handshake init = initiator(Pattern::IK);
        EXPECT_EQ(init.writeMessage(some, std::span(out).first(50)).status, Status::bufferTooSmall);
        // A payload as long as the largest message leaves no room for the keys and tags around it.
        // A new handshake is used so that the status cannot be a leftover of the failed write
        // above.
        Handshake big = initiator(Pattern::IK);
        EXPECT_EQ(big.writeMessage(payload, out).status, Status::tooLarge) << "a 65535-byte payload";
    }
    {
        // The reader is the initiator and the payload has 7 bytes, so the buffer is short by
        // exactly one.
        Before b = before(Pattern::IK, 1);
        EXPECT_EQ(b.reader.readMessage(b.message, std::span(payload).first(payload1.size() - 1)).status,
                  Status::bufferTooSmall);
    }
}

// Public keys of small order: every DH with them gives zeros, whatever the private key, so
// they must end the handshake (crypto_scalarmult refuses them).
TEST_F(NoiseHandshake, ASmallOrderEphemeralFailsTheDh)
{
    // Written as the 32 bytes that travel in a message, so each can be laid over its start without
    // conversion.
    const char *points[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char *point : points) {
        SCOPED_TRACE(point);
        const Bytes e = fromHex(point);
        // IK: es (responder) and ee (initiator) come before anything is decrypted.
        for (std::size_t index = 0; index < 2; ++index) {
            Before b = before(Pattern::IK, index);
            // Both messages begin with e, so this replaces the sender's ephemeral key and leaves
            // the rest genuine. The expected badDh, not decryptFailed, shows that the DH result is
            // checked before anything is opened.
            std::copy(e.begin(), e.end(), b.message.begin());
            Status status;
            readBack(b.reader, b.message, status);
            EXPECT_EQ(status, Status::badDh) << "IK message " << index;
        }
        // NNpsk0: an initiator that knows the psk sends the point; the responder's ee, as it
        // writes its message, gives zeros. The first message is made by hand.
        SymmetricState s(protocolName(Pattern::NNpsk0));
        // These steps must mirror what the responder does when reading: prologue, psk, then e.
        // With a psk in the pattern, e goes into the key as well as the hash. A step left out or
        // moved would give another key, and the read below would fail.
        s.mixHash(prologue);
        s.mixKeyAndHash(psk.b);
        s.mixHash(e);
        s.mixKey(e);
        Bytes first = e;
        // The 32 bytes of e stay in front and 16 more are added for the tag, which is the whole
        // sealed form of an empty payload.
        first.resize(kDhSize + kTagSize);
        ASSERT_TRUE(s.encryptAndHash({}, std::span(first).subspan(kDhSize)).ok());
        Handshake resp = responder(Pattern::NNpsk0);
        // This read succeeds, since the first NNpsk0 message involves no DH. The point does its
        // harm only when the responder writes and reaches ee.
        read(resp, first);
        Bytes out(kMaxMessage);
        EXPECT_EQ(resp.writeMessage({}, out).status, Status::badDh) << "NNpsk0 responder";
        // ... and an initiator reading the point in the second message.
        Before b = before(Pattern::NNpsk0, 1);
        // Here ee belongs to the reading itself, so the initiator has to fail before it looks at
        // the tag.
        std::copy(e.begin(), e.end(), b.message.begin());
        Status status;
        readBack(b.reader, b.message, status);
        EXPECT_EQ(status, Status::badDh) << "NNpsk0 message 1";
    }
}

// ---- Transport

class NoiseTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "built without libsodium";
        const Key key = randomKey();
        // Both states get the same key and start at nonce 0, standing for the two ends of one
        // direction.
        sender = CipherState(key);
        receiver = CipherState(key);
    }
    // Seals under an explicit nonce and the fixture's associated data, leaving the sender's
    // counter as it was.
    Bytes sealed(std::uint64_t nonce, const Bytes &plain)
    {
        Bytes out(plain.size() + kTagSize);
        const Outcome done = sender.encrypt(nonce, ad, plain, out);
        EXPECT_TRUE(done.ok()) << statusText(done.status);
        return out;
    }

    CipherState sender, receiver;
    const Bytes ad = {'a', 'd'};
};

TEST_F(NoiseTransport, ExplicitNoncesOpenInAnyOrderAndOnlyWithTheirOwnNonce)
{
    // The last entry is the highest nonce that may be used. The jump from 7 to 1000 and then to
    // the top shows that no sequence is expected.
    std::vector<std::uint64_t> nonces = {0, 1, 2, 3, 4, 5, 6, 7, 1000, kReservedNonce - 1};
    std::vector<Bytes> datagrams;
    for (const std::uint64_t n : nonces)
        datagrams.push_back(sealed(n, {std::uint8_t(n), 42}));
    std::vector<std::size_t> order(nonces.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The fixed seed keeps the order the same from run to run, so a failure can be repeated.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (const std::size_t i : order) {
        Bytes plain(2);
        const Outcome done = receiver.decrypt(nonces[i], ad, datagrams[i], plain);
        ASSERT_TRUE(done.ok()) << "nonce " << nonces[i] << ": " << statusText(done.status);
        // The first byte is the low byte of the nonce, 232 for 1000, so the plaintext also shows
        // that the right datagram was opened.
        EXPECT_EQ(plain, (Bytes{std::uint8_t(nonces[i]), 42}));
        // Nonce 0 gets 1 as its neighbour because 0 - 1 would wrap round to the reserved nonce,
        // which is refused with nonceExhausted before any decryption is tried.
        const std::uint64_t other = nonces[i] == 0 ? 1 : nonces[i] - 1;
        EXPECT_EQ(receiver.decrypt(other, ad, datagrams[i], plain).status, Status::decryptFailed)
            << "nonce " << nonces[i] << " opened as " << other;
        EXPECT_EQ(receiver.decrypt(nonces[i], {}, datagrams[i], plain).status, Status::decryptFailed)
            << "without its associated data";
    }
    EXPECT_EQ(receiver.nonce(), 0u) << "the explicit form moved the counter";
}

TEST_F(NoiseTransport, TheReservedNonceIsRefusedInEveryForm)
{
    const Bytes plain = {1, 2, 3};
    Bytes out(plain.size() + kTagSize), back(plain.size());
    EXPECT_EQ(sender.encrypt(kReservedNonce, ad, plain, out).status, Status::nonceExhausted);
    // out holds no ciphertext here, as the encryption above was refused. The nonce has to be
    // checked first for this to be nonceExhausted and not decryptFailed.
    EXPECT_EQ(receiver.decrypt(kReservedNonce, ad, out, back).status, Status::nonceExhausted);
    // The counter form stops at the last usable nonce.
    sender.setNonce(kReservedNonce - 1);
    receiver.setNonce(kReservedNonce - 1);
    // The last message the counter allows. It is sent normally and moves the counter on to the
    // reserved value, where it must stay.
    ASSERT_TRUE(sender.encryptWithAd(ad, plain, out).ok());
    ASSERT_TRUE(receiver.decryptWithAd(ad, out, back).ok());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(sender.encryptWithAd(ad, plain, out).status, Status::nonceExhausted);
    EXPECT_EQ(receiver.decryptWithAd(ad, out, back).status, Status::nonceExhausted);
    // The refused call must not move the counter. One more step would wrap it to 0 and start using
    // old nonces again under the same key.
    EXPECT_EQ(sender.nonce(), kReservedNonce);
    // A default-constructed state has no key, and says so even for a valid nonce.
    EXPECT_EQ(CipherState().encrypt(0, ad, plain, out).status, Status::missingKey);
}

TEST_F(NoiseTransport, AFailedCounterDecryptLeavesTheCounter)
{
    const Bytes plain = {9, 9};
    Bytes first(plain.size() + kTagSize), back(plain.size());
    ASSERT_TRUE(sender.encryptWithAd(ad, plain, first).ok());
    Bytes forged = first;
    forged[0] ^= 1;
    EXPECT_EQ(receiver.decryptWithAd(ad, forged, back).status, Status::decryptFailed);
    // Fifteen bytes cannot hold a tag, so this is told by length alone, unlike the forged message
    // before it.
    EXPECT_EQ(receiver.decryptWithAd(ad, std::span(first).first(kTagSize - 1), back).status,
              Status::truncated);
    // Both failures must leave the counter in place. If a rejected message moved it, one forged
    // packet would put the receiver a step ahead and the genuine message below would not open.
    EXPECT_EQ(receiver.nonce(), 0u);
    ASSERT_TRUE(receiver.decryptWithAd(ad, first, back).ok());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(receiver.nonce(), 1u);
}

// rekey(): k' = the first 32 bytes of ChaCha20-Poly1305 of 32 zero bytes under k, with the
// nonce 2^64-1 and no associated data; derived here with libsodium alone.
TEST_F(NoiseTransport, RekeyTakesTheKeyFromTheReservedNonce)
{
    const Key key = randomKey();
    std::array<std::uint8_t, 12> maxNonce{};
    // The 12-byte nonce is four zero bytes followed by the 64-bit counter, so a counter with all
    // bits set means 0xFF in the last eight.
    std::fill(maxNonce.begin() + 4, maxNonce.end(), 0xFF);
    const std::array<std::uint8_t, 32> zeros{};
    // 32 bytes of ciphertext and a 16-byte tag. Only the first 32 become the key: the second
    // encryption is handed the whole block but reads just that many.
    std::array<std::uint8_t, 48> block{};
    ::crypto_aead_chacha20poly1305_ietf_encrypt(block.data(), nullptr, zeros.data(), zeros.size(),
                                                nullptr, 0, nullptr, maxNonce.data(), key.data());
    // The counter is little-endian, so 5 stands in byte 4, right after the four zero bytes.
    const std::array<std::uint8_t, 12> nonce5 = {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    const Bytes plain = {'r', 'e', 'k', 'e', 'y'};
    Bytes expected(plain.size() + kTagSize);
    ::crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), nullptr, plain.data(), plain.size(),
                                                ad.data(), ad.size(), nullptr, nonce5.data(), block.data());
    CipherState c(key);
    // A counter other than zero shows that rekey() changes the key alone. Had it reset the nonce,
    // the check after it and the comparison with expected would both fail.
    c.setNonce(5);
    c.rekey();
    EXPECT_EQ(c.nonce(), 5u);
    Bytes out(plain.size() + kTagSize);
    ASSERT_TRUE(c.encryptWithAd(ad, plain, out).ok());
    EXPECT_EQ(out, expected);
}

// ---- Key memory: a handshake in the secret arena leaves none of its keys behind.

Bytes &releasedBlock()
{
    // A static inside a function, because the release watcher is a plain function pointer and has
    // no other way to hand its bytes to the test.
    static Bytes block;
    return block;
}

void keepReleased(const void *block, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(block);
    // The bytes are copied during the call, since the block may be used for something else as soon
    // as it returns.
    releasedBlock().assign(p, p + size);
}

bool holds(const Bytes &block, std::span<const std::uint8_t> key)
{
    // Finds a key only as one unbroken run of bytes, in the form the Key object holds it.
    return std::search(block.begin(), block.end(), key.begin(), key.end()) != block.end();
}

TEST_F(NoiseHandshake, AHandshakeInTheArenaLeavesNoKeyBehind)
{
    // The test keeps its own copies of the ephemeral key and ss, since it has to know the exact
    // bytes to search for. A random ephemeral made inside the handshake could not be looked up
    // afterwards.
    const Key ephemeral = randomKey(), ss = dh(initiatorStatic.privateKey, responderStatic.publicKey);
    Config config = initiatorConfig(Pattern::IKpsk2);
    config.ss = &ss;
    auto init = vaduv::secret::makeUnique<Handshake>(Pattern::IKpsk2, Role::initiator, config);
    init->fixEphemeral(ephemeral);
    Handshake resp = responder(Pattern::IKpsk2);
    read(resp, written(*init, payload0));
    read(*init, written(resp, payload1));
    // The handshake must have run to its end, so that the static key, the ephemeral key, ss and
    // the psk have all been used before the memory is released.
    ASSERT_TRUE(init->finished());
    releasedBlock().clear();
    // The watcher is set only around reset(), so the block caught is that of this handshake, and
    // later releases cannot overwrite the copy.
    vaduv::secret::setReleaseWatcher(&keepReleased);
    init.reset();
    vaduv::secret::setReleaseWatcher(nullptr);
    // Shows that the watcher ran and saw the whole object. Without it, an empty block would pass
    // the four searches below without proving anything.
    ASSERT_EQ(releasedBlock().size(), sizeof(Handshake));
    EXPECT_FALSE(holds(releasedBlock(), initiatorStatic.privateKey.b)) << "the static key";
    EXPECT_FALSE(holds(releasedBlock(), ephemeral.b)) << "the ephemeral key";
    EXPECT_FALSE(holds(releasedBlock(), psk.b)) << "the psk";
    EXPECT_FALSE(holds(releasedBlock(), ss.b)) << "ss";
}

} // namespace
