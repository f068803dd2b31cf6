// SPDX-License-Identifier: MIT
// The messages that set up a session (session.h) between a sending process and a listener
// instance: an initiation from the sender, the listener's response, or its cookie reply when
// it is under load. docs/protocol.md gives the design; the bytes are these, every field
// big-endian, each message starting "VD" (2) | version 4 (1) | type (1):
//
//   Initiation (type 1): 172 bytes (IK, IKpsk2) or 124 (NNpsk0)
//      0  "VD" 4 1
//      4  pattern (1): 1 IK, 2 IKpsk2, 3 NNpsk0
//      5  key id (1) of the deployment key mixed in as psk; 0 in IK
//      6  0 (2)
//      8  the initiator's session index (4)
//     12  Noise message 1: e (32), IK and IKpsk2: s (32 + 16), payload (32 + 16):
//           sender id (8, as in the process's version 1 headers) | 24 zero bytes
//   n-32  mac1 (16) | mac2 (16): cookie.h, under the material M of mac1Material()
//
//   Response (type 2): 76 bytes
//      0  "VD" 4 2
//      4  the responder's session index (4)
//      8  the initiator's session index (4) it answers
//     12  Noise message 2: e (32), payload (16 + 16): instance id (8) | clock (8, microseconds
//           since the listener instance's bind)
//
//   Cookie reply (type 3): 64 bytes
//      0  "VD" 4 3
//      4  the initiator's session index (4)
//      8  nonce (24) | cookie (16 + 16): cookie.h, the initiation's mac1 as associated data
//
//   Transport (type 4): session.h.
//
// The prologue of the handshake is "vaduv 4" | bytes 4-11 of the initiation, and in NNpsk0
// then the destination as the sender addressed it (16-byte address, IPv4-mapped, and the
// 2-byte port): the header's fields cannot be changed, nor an NNpsk0 initiation diverted to
// another holder of the key. Bytes 0-11 of the response are hashed into the handshake before
// message 2 (noise::Handshake::mixHash), so its indices cannot be changed either. The padding
// of message 1 keeps every answer no larger than what it answers (76 and 64 <= 124).
//
// Nothing here throws on bad input: every refusal is a silent drop with a short, static reason
// (for a debug line). Both sides keep keys in the objects they build: an Initiator belongs in
// the secret arena (secret::makeUnique), and sessions are made there.
#ifndef VADUV_SEALED_HANDSHAKE_H
#define VADUV_SEALED_HANDSHAKE_H

#include "../platform.h"
#include "cookie.h"
#include "identity.h"
#include "binding.h"
#include "noise.h"
#include "seal.h"
#include "seen_set.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vaduv::sealed::handshake {

enum class Type : std::uint8_t { initiation = 1, response = 2, cookieReply = 3, transport = 4 };

inline constexpr std::size_t kHeaderSize = 12;         // an initiation's or response's fields
inline constexpr std::size_t kSenderPayloadSize = 32;  // message 1's payload: sender id, padding
inline constexpr std::size_t kListenerPayloadSize = 16; // message 2's: instance id, clock
inline constexpr std::size_t kResponseSize = 76;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kMaxInitiationSize = 172;
inline constexpr std::size_t kPrologueLabelSize = 7; // "vaduv 4"

// An initiation's size in a pattern: 172, or 124 in NNpsk0.
std::size_t initiationSize(noise::Pattern pattern);

// The 32 bytes M that mac1 and cookies are keyed with (cookie.h), which both ends know:
//   IK      the responder's public key
//   IKpsk2  BLAKE2b-256 of the responder's public key, keyed with the deployment key
//   NNpsk0  BLAKE2b-256 of the pre-shared key, keyed with the 10 bytes "vaduv mac1"
// nullopt when the pattern's inputs are missing, or without libsodium.
using Material = secret::Bytes<cookie::kMaterialSize>;
std::optional<Material> mac1Material(noise::Pattern pattern, const noise::PublicKey *responder,
                                     const seal::Key *psk);

// The type of a version 4 message ("VD" 4, type 1 to 4); nullopt for anything else. Says
// nothing of its size or contents.
std::optional<Type> typeOf(std::span<const std::uint8_t> datagram);

// The initiator's index that a response or cookie reply of the right size names: which
// attempt it is for. nullopt for anything else.
std::optional<std::uint32_t> answeredIndex(std::span<const std::uint8_t> datagram);

// ---- The initiator: one object per attempt

struct InitiatorConfig {
    noise::Pattern pattern = noise::Pattern::IKpsk2;
    const identity::KeyPair *identity = nullptr;  // IK, IKpsk2: this process's key pair
    const noise::PublicKey *responder = nullptr;  // IK, IKpsk2: the listener's public key
    const noise::Key *ss = nullptr;               // DH(s, rs) computed before, if any
    const seal::Key *psk = nullptr;               // IKpsk2, NNpsk0: the key and its id
    const Binding *destination = nullptr;         // NNpsk0: where the initiation goes
    cookie::Maker *maker = nullptr;               // the destination's, on mac1Material()
    std::uint64_t sender = 0;                     // this process's sender id
    std::uint32_t localIndex = 0;                 // the index answers will carry
};

// A response taken: the session (null when dropped, reason says why) and the listener
// instance's id and clock as the response gave them.
struct Established {
    std::shared_ptr<Session> session;
    std::uint64_t instance = 0;
    std::int64_t clockUs = 0;
    std::string_view reason;
};

// One attempt: writes an initiation once, then takes the response that completes it or a
// cookie reply. A retransmission is a new Initiator (a new ephemeral key): a repeated
// initiation would be taken for a replay. The keys of the config are copied; the maker must
// outlive the attempt. One thread at a time.
class Initiator {
public:
    explicit Initiator(const InitiatorConfig &config);
    // A copy would send the same ephemeral key twice.
    Initiator(const Initiator &) = delete;
    Initiator &operator=(const Initiator &) = delete;

    // Test seam: the ephemeral key the initiation carries, instead of a fresh one.
    void fixEphemeral(const noise::Key &privateKey);

    // Writes the initiation into out and stamps its MACs at nowUs; its size, or 0 when the
    // config lacks what the pattern needs, out is too small, or it was written before.
    std::size_t writeInitiation(std::span<std::uint8_t> out, std::int64_t nowUs);

    // Takes a response (type 2) to this attempt's initiation at nowUs (bootTimeUs): the
    // session, ready to seal requests. Anything else is dropped and leaves the attempt
    // waiting, so a forged response cannot end it; once a response is taken, later ones are
    // dropped.
    Established readResponse(std::span<const std::uint8_t> datagram, std::int64_t nowUs);

    // Hands a cookie reply (type 3) to this attempt's initiation to the maker: the next
    // attempt's initiation carries mac2. Empty when taken, else why not.
    std::string_view takeCookieReply(std::span<const std::uint8_t> datagram, std::int64_t nowUs);

    std::uint32_t localIndex() const { return m_localIndex; }
    noise::X25519Count x25519() const { return m_handshake.x25519(); }

private:
    enum class Stage : std::uint8_t { unusable, ready, sent, done };

    noise::Pattern m_pattern;
    std::uint8_t m_keyId;
    std::uint32_t m_localIndex;
    std::uint64_t m_sender;
    cookie::Maker *m_maker;
    Stage m_stage;
    noise::Handshake m_handshake;
};

// ---- The responder

// A key a listener accepts initiations under, with the Checker of its mac1 material.
// While the listener's own identity rotates, one entry per identity and key: mac1, keyed by
// the public key the initiator addressed, tells which identity answers.
struct Accepted {
    const seal::Key *psk = nullptr;     // IKpsk2, NNpsk0: the key (its id); IK: none
    cookie::Checker *checker = nullptr; // on mac1Material(pattern, own public key, psk)
    // IK, IKpsk2: the identity this entry answers as, and the lookup of peers for it (their
    // DH results differ per identity); null: ResponderContext's.
    const identity::KeyPair *identity = nullptr;
    noise::PeerLookup *peers = nullptr;
};

struct ResponderContext {
    noise::Pattern pattern = noise::Pattern::IKpsk2; // the listener's mode: nothing else taken
    const identity::KeyPair *identity = nullptr;     // IK, IKpsk2
    // One entry per accepted key (both keys of a ring during a rotation); the initiation's
    // key id picks among them, and mac1 between two whose ids clash. IK: one, without psk.
    std::span<const Accepted> accepted;
    const Binding *local = nullptr; // NNpsk0: the endpoint the initiation reached
    // IK, IKpsk2: finds the initiator by its static key (its cached ss, perhaps another
    // psk); refusing drops the initiation after one DH.
    noise::PeerLookup *peers = nullptr;
    bool underLoad = false; // then only an initiation with a valid mac2 is answered
    SeenSet *seen = nullptr; // ephemeral keys answered lately
    // The key of the seen set's fingerprints (keyed BLAKE2b-128 of the ephemeral key):
    // random per listener, so nobody can choose keys that crowd the set's slots.
    const secret::Bytes<32> *fingerprintKey = nullptr;
    std::uint64_t instance = 0;   // this listener instance's id
    std::int64_t clockUs = 0;     // its clock now (microseconds since its bind)
    std::int64_t nowUs = 0;       // bootTimeUs: cookies, the seen set, the session's creation
    // A fresh random non-zero index no session of this listener has; 0 when none can be had.
    std::function<std::uint32_t()> newIndex;
    // Test seam: the response's ephemeral key, instead of a fresh one.
    const noise::Key *fixedEphemeral = nullptr;
};

struct Responded {
    // What to send back from out: a response or a cookie reply; 0 for nothing.
    std::size_t size = 0;
    std::shared_ptr<Session> session;               // set once a response is written
    std::optional<noise::PublicKey> initiatorStatic; // IK, IKpsk2: who the session is with
    std::uint64_t sender = 0;                        // the initiator's sender id
    std::string_view reason;                         // why no session: empty when one is made
    noise::X25519Count x25519;                       // the public-key work this cost
};

// Answers an initiation that arrived from source. In order: size, version, type, pattern and
// key id; mac1 (a hash, before any public-key work); under load mac2, else a cookie reply
// only; an ephemeral key answered lately is not answered again; the Noise read (IK: the
// lookup refuses strangers after one DH); the payload; the seen set takes the ephemeral key
// (full: nothing new answered) once the initiation authenticated, so that no forged copy can
// keep the genuine one from being answered and no stranger can fill it; then a new index and
// the response. out needs kResponseSize bytes.
Responded respond(std::span<const std::uint8_t> initiation, const platform::Address &source,
                  ResponderContext &context, std::span<std::uint8_t> out);

} // namespace vaduv::sealed::handshake

#endif // VADUV_SEALED_HANDSHAKE_H
