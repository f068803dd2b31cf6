// SPDX-License-Identifier: MIT
// Noise handshakes (Noise Protocol Framework, revision 34) for three protocols, each with
// X25519, ChaCha20-Poly1305 and BLAKE2b from libsodium:
//
//   Noise_IK_25519_ChaChaPoly_BLAKE2b        <- s  ...  -> e, es, s, ss   <- e, ee, se
//   Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b    the same, with psk at the end of the second message
//   Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b    -> psk, e   <- e, ee
//
// A Handshake is one side of one handshake: the initiator writes the first message, the
// responder reads it and writes the second, the initiator reads that. Then split() gives the
// two transport CipherStates and handshakeHash() the hash that binds everything sent.
//
// Bad input never throws: every call answers with a Status, and a handshake that failed once
// stays failed (its next calls answer Status::unusable). A handshake is a plain fixed-size
// object (no heap, nothing allocated while writing or reading), so it can live in the secret
// arena (secret::makeUnique<Handshake>); its keys are wiped when it goes. It may be copied:
// a side that must not let one forged datagram end its handshake reads it on a copy.
//
// The X25519 operations are counted per handshake (x25519()): the responder of IK can take
// DH(s, rs) from its cache through PeerLookup, and the initiator from Config::ss.
#ifndef VADUV_SEALED_NOISE_H
#define VADUV_SEALED_NOISE_H

#include "identity.h"
#include "noise_hash.h"
#include "secret.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vaduv::noise {

inline constexpr std::size_t kKeySize = 32; // a cipher key, a psk, a DH result or private key
inline constexpr std::size_t kDhSize = 32;  // DHLEN: an X25519 public key
inline constexpr std::size_t kTagSize = 16; // what ChaCha20-Poly1305 adds to each ciphertext
inline constexpr std::size_t kMaxMessage = 65535;
// Reserved: never used to encrypt a message (rekey() uses it).
inline constexpr std::uint64_t kReservedNonce = ~std::uint64_t(0);

using Key = secret::Bytes<kKeySize>;
using PublicKey = identity::PublicKey;

// Built with libsodium: without it every handshake and cipher fails with Status::unavailable.
bool available();

enum class Status : std::uint8_t {
    ok,
    unavailable,    // built without libsodium
    missingKey,     // the pattern needs a key that was not given (static, remote static, psk)
    wrongTurn,      // not this side's message to write or read, or the handshake is over
    bufferTooSmall, // the output cannot hold the result
    tooLarge,       // a message above kMaxMessage bytes
    truncated,      // a message shorter than its keys and tag
    decryptFailed,  // authentication failed: altered, or another key, psk or prologue
    badDh,          // a DH result of all zeros (a public key of small order)
    refused,        // the responder's PeerLookup did not admit the initiator
    nonceExhausted, // the nonce is the reserved one (2^64 - 1)
    unusable,       // this handshake failed before
};
std::string_view statusText(Status status);

// What a call did: its status and, when ok, the bytes it wrote.
struct Outcome {
    Status status = Status::ok;
    std::size_t size = 0;
    bool ok() const { return status == Status::ok; }
};

// A key and a nonce counter. Without a key, encryption passes the plaintext through (the
// start of a handshake); transport states always have one.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key &key) : m_key(key), m_hasKey(true) {}

    bool hasKey() const { return m_hasKey; }
    std::uint64_t nonce() const { return m_nonce; }
    void setNonce(std::uint64_t nonce) { m_nonce = nonce; }

    // With the counter: the nonce goes up by one after every success (and only then).
    Outcome encryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                          std::span<std::uint8_t> out);
    Outcome decryptWithAd(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                          std::span<std::uint8_t> out);

    // With a nonce the caller carries beside each datagram, for messages that arrive out of
    // order; the counter is neither used nor changed (replays are the caller's to refuse).
    // kReservedNonce and a state without a key are refused. out gets plain.size() + kTagSize
    // bytes (encrypt) or cipher.size() - kTagSize (decrypt); the spans must not overlap.
    Outcome encrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) const;
    Outcome decrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out) const;

    // k = the first 32 bytes of ENCRYPT(k, 2^64 - 1, empty, 32 zeros); the counter is kept.
    void rekey();

private:
    Key m_key;
    bool m_hasKey = false;
    std::uint64_t m_nonce = 0;
};

// The chaining key, the handshake hash and the cipher state of a handshake in progress.
class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocolName);

    void mixKey(std::span<const std::uint8_t> inputKeyMaterial);
    void mixHash(std::span<const std::uint8_t> data);
    void mixKeyAndHash(std::span<const std::uint8_t> inputKeyMaterial);
    // The spans must not overlap.
    Outcome encryptAndHash(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
    Outcome decryptAndHash(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out);

    struct Split {
        CipherState initiatorToResponder; // the initiator's sending state
        CipherState responderToInitiator;
    };
    Split split() const;

    bool hasKey() const { return m_cipher.hasKey(); }
    const Digest &handshakeHash() const { return m_h; }

private:
    SecretDigest m_ck;
    Digest m_h{};
    CipherState m_cipher;
};

enum class Pattern : std::uint8_t { IK, IKpsk2, NNpsk0 };
// The steps of a message pattern: e, s, ee, es, se, ss, psk (noise.cpp).
enum class Token : std::uint8_t;
enum class Role : std::uint8_t { initiator, responder };

// "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b" and the others.
std::string_view protocolName(Pattern pattern);

// X25519 operations done so far: key pairs drawn (crypto_scalarmult_base) and DH.
struct X25519Count {
    unsigned base = 0;
    unsigned dh = 0;
    unsigned total() const { return base + dh; }
};

// What a responder's PeerLookup may give for the initiator it admits.
struct PeerAnswer {
    std::optional<Key> ss;  // DH(s, rs), from a cache; unset: the handshake computes it
    std::optional<Key> psk; // this initiator's psk; unset: the one already set stays
};

// The responder's say over who the initiator is. Called once per IK handshake with the
// initiator's static key as soon as the first message yields it, before any further X25519
// operation: refusing (false) fails the read at once, so an unknown peer costs one DH.
class PeerLookup {
public:
    virtual bool admit(const PublicKey &initiatorStatic, PeerAnswer &answer) = 0;

protected:
    ~PeerLookup() = default;
};

// The keys a handshake starts with; each is copied, none needs to outlive the constructor.
// A key the pattern needs and lacks fails the first message that needs it (missingKey).
struct Config {
    std::span<const std::uint8_t> prologue;        // hashed in at once, not kept
    const identity::KeyPair *localStatic = nullptr; // IK: both sides
    const PublicKey *remoteStatic = nullptr;        // IK initiator: the responder's key
    const Key *ss = nullptr;                        // IK initiator: DH(s, rs), if computed before
    const Key *psk = nullptr;                       // IKpsk2, NNpsk0 (or setPsk(), or PeerLookup)
    PeerLookup *peers = nullptr;                    // IK responder: must outlive the handshake
};

class Handshake {
public:
    Handshake(Pattern pattern, Role role, const Config &config);

    // Test seam: the ephemeral key this side's first message will carry, instead of a fresh
    // random one. For the published test vectors; normal use never calls it. Ignored once
    // that message is written.
    void fixEphemeral(const Key &privateKey);
    // The psk, if not given in Config; before the message that mixes it in.
    void setPsk(const Key &psk);
    // Hashes bytes that travel in clear beside the next message (a header chosen after the
    // prologue was fixed) into h, as the prologue is: both sides call it at the same point,
    // or that message's payload fails to authenticate. Between messages only: wrongTurn once
    // the handshake is over; after a failure, as writeMessage would answer.
    Status mixHash(std::span<const std::uint8_t> data);

    // Writes this side's next message (its keys, then payload encrypted) into out. Messages
    // are at most kMaxMessage bytes. payload and out must not overlap.
    Outcome writeMessage(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
    // Reads the peer's next message, writing its payload into payloadOut (which needs
    // message.size() less the keys and tags; must not overlap message).
    Outcome readMessage(std::span<const std::uint8_t> message, std::span<std::uint8_t> payloadOut);

    bool finished() const { return m_next == kMessages && m_status == Status::ok; }
    // ok, or the failure that ended this handshake.
    Status status() const { return m_status; }
    // The two transport states once finished: the initiator sends with the first.
    std::optional<SymmetricState::Split> split() const;
    // h: binds the prologue, the keys and every message; final once finished.
    const Digest &handshakeHash() const { return m_symmetric.handshakeHash(); }
    // The peer's static key: on the responder of IK the initiator's, once decrypted from the
    // first message (also when the lookup refused it); on the initiator the responder's.
    std::optional<PublicKey> remoteStatic() const;
    Pattern pattern() const { return m_pattern; }
    Role role() const { return m_role; }
    X25519Count x25519() const { return m_count; }

private:
    static constexpr std::size_t kMessages = 2;

    class Writer;
    class Reader;

    Outcome fail(Status status);
    bool myTurnToWrite() const;
    std::size_t messageSize(std::size_t payloadSize) const;
    Status writeToken(Token token, Writer &writer);
    Status readToken(Token token, Reader &reader);
    Status mixToken(Token token);
    Status makeEphemeral();
    Status mixDh(const Key &privateKey, const PublicKey &publicKey);
    Status mixSs();
    Status admitInitiator();

    Pattern m_pattern;
    Role m_role;
    Status m_status = Status::ok; // the first failure, from the config or a call
    bool m_failed = false;        // a call answered with the failure: later calls are refused
    std::size_t m_next = 0;       // the message to write or read next
    SymmetricState m_symmetric;
    Key m_staticPrivate;
    PublicKey m_staticPublic{};
    bool m_hasStatic = false;
    Key m_ephemeralPrivate;
    PublicKey m_ephemeralPublic{};
    bool m_ephemeralFixed = false;
    PublicKey m_remoteStatic{};
    bool m_hasRemoteStatic = false;
    PublicKey m_remoteEphemeral{};
    Key m_ss;
    bool m_hasSs = false;
    Key m_psk;
    bool m_hasPsk = false;
    PeerLookup *m_peers = nullptr;
    X25519Count m_count;
};

} // namespace vaduv::noise

#endif // VADUV_SEALED_NOISE_H
