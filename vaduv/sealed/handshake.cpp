// SPDX-License-Identifier: MIT
#include "handshake.h"

#include "../big_endian.h"
#include "../protocol.h"
#include "secret_memory.h"

#include <algorithm>
#include <array>
#include <cstring>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::sealed::handshake {
namespace {

using noise::Pattern;
using Bytes = std::span<const std::uint8_t>;

// Seven characters with no terminator: the aggregate's size comes from kPrologueLabelSize, and
// prologueOf() copies all of it, so both ends hash exactly these bytes.
constexpr std::uint8_t kLabel[kPrologueLabelSize] = {'v', 'a', 'd', 'u', 'v', ' ', '4'};
// Sized for the longest prologue, the NNpsk0 one: 7 label bytes, 8 header bytes and a whole
// Binding. A field added to prologueOf() has to be added here as well, since its copies check no
// bounds.
constexpr std::size_t kMaxPrologue = kPrologueLabelSize + 8 + std::tuple_size_v<Binding>;
constexpr std::size_t kStaticSize = noise::kDhSize + noise::kTagSize;
constexpr std::size_t kMessage2Size = noise::kDhSize + kListenerPayloadSize + noise::kTagSize;
static_assert(kResponseSize == kHeaderSize + kMessage2Size);
static_assert(kCookieReplySize == 8 + cookie::kReplySize);
// 12 header + 32 ephemeral + 48 encrypted static + 32 payload + 16 tag + 32 MACs = 172. Without
// the 48 bytes of the static key, an NNpsk0 initiation is 124.
static_assert(kMaxInitiationSize == kHeaderSize + noise::kDhSize + kStaticSize + kSenderPayloadSize
                                        + noise::kTagSize + cookie::kMacsSize);
static_assert(kResponseSize <= kMaxInitiationSize - kStaticSize
              && kCookieReplySize <= kMaxInitiationSize - kStaticSize,
              "no answer is larger than the smallest initiation");

bool isIk(Pattern p) { return p != Pattern::NNpsk0; }
bool hasPsk(Pattern p) { return p != Pattern::IK; }

// The number goes out as byte 4 of an initiation, enters the prologue, and is what checkFields()
// compares against. Renumbering a pattern therefore breaks every peer that still uses the old
// values.
std::uint8_t patternByte(Pattern p)
{
    switch (p) {
    case Pattern::IK: return 1;
    case Pattern::IKpsk2: return 2;
    case Pattern::NNpsk0: break;
    }
    return 3;
}

void putStart(std::span<std::uint8_t> out, Type type)
{
    out[0] = proto::kMagic0;
    out[1] = proto::kMagic1;
    out[2] = kSessionVersion;
    out[3] = std::uint8_t(type);
}

// The size test comes first and short-circuits, so an empty or three-byte datagram is refused
// without reading past its end. Only the first four bytes are looked at; callers check the full
// size themselves.
bool startsAs(Bytes datagram, Type type)
{
    return datagram.size() >= 4 && datagram[0] == proto::kMagic0 && datagram[1] == proto::kMagic1
           && datagram[2] == kSessionVersion && datagram[3] == std::uint8_t(type);
}

// The noise message inside an initiation: between its header and its MACs.
Bytes noiseMessage1(Bytes initiation)
{
    // The subtraction would wrap on a short datagram, so checkFields() must have accepted the size
    // first. For 124 bytes this gives 124 - 12 - 32 = 80, for 172 it gives 128.
    return initiation.subspan(kHeaderSize, initiation.size() - kHeaderSize - cookie::kMacsSize);
}

// span() points into this object, so a Prologue has to stay alive for as long as a noise::Config
// refers to it.
struct Prologue {
    std::array<std::uint8_t, kMaxPrologue> bytes{};
    std::size_t size = 0;
    Bytes span() const { return std::span(bytes).first(size); }
};

// "vaduv 4" | the initiation's bytes 4-11 | NNpsk0: the destination.
Prologue prologueOf(Bytes fields, const Binding *destination)
{
    // Without a destination the result is 7 + 8 = 15 bytes. The initiator passes the fields it is
    // about to send and the responder those it received, so a header byte changed on the way gives
    // the two sides different prologues and the handshake does not authenticate.
    Prologue p;
    std::copy(std::begin(kLabel), std::end(kLabel), p.bytes.begin());
    std::copy(fields.begin(), fields.end(), p.bytes.begin() + kPrologueLabelSize);
    p.size = kPrologueLabelSize + fields.size();
    if (destination) {
        std::copy(destination->begin(), destination->end(), p.bytes.begin() + p.size);
        p.size += destination->size();
    }
    return p;
}

// Bytes 4-11 of an initiation.
std::array<std::uint8_t, 8> initiationFields(Pattern pattern, std::uint8_t keyId, std::uint32_t index)
{
    // For IKpsk2, key id 5 and index 0x01020304 this is 2 5 0 0 1 2 3 4. The two zeros are the
    // reserved bytes that checkFields() insists on.
    std::array<std::uint8_t, 8> f{patternByte(pattern), keyId, 0, 0};
    putBig(&f[4], index, 4);
    return f;
}

// The result borrows everything: the prologue's bytes, the psk and the key pointers of c. All of
// them must outlive its use.
noise::Config initiatorNoiseConfig(const InitiatorConfig &c, const Prologue &prologue,
                                   const noise::Key *psk)
{
    noise::Config n{.prologue = prologue.span(), .psk = psk};
    if (isIk(c.pattern)) {
        n.localStatic = c.identity;
        n.remoteStatic = c.responder;
        n.ss = c.ss;
    }
    return n;
}

// Tells whether the pattern's inputs are all there. IK needs both identities and no psk, IKpsk2
// both identities and a psk, NNpsk0 a psk and a destination; each needs a maker. The optional ss
// is not asked for.
bool configComplete(const InitiatorConfig &c)
{
    if (!c.maker || (isIk(c.pattern) && (!c.identity || !c.responder)))
        return false;
    if (hasPsk(c.pattern) && !c.psk)
        return false;
    return c.pattern != Pattern::NNpsk0 || c.destination;
}

// Runs in the constructor even when configComplete() says no, hence the null checks on psk; the
// unusable stage then keeps that handshake from being written.
noise::Handshake makeInitiatorHandshake(const InitiatorConfig &c)
{
    // Must be the same value as m_keyId, which writeInitiation() sends: the responder rebuilds the
    // prologue from the bytes on the wire, and a different id here would make each attempt fail to
    // authenticate.
    const std::uint8_t keyId = hasPsk(c.pattern) && c.psk ? c.psk->id : 0;
    const Prologue prologue = prologueOf(initiationFields(c.pattern, keyId, c.localIndex),
                                         c.pattern == Pattern::NNpsk0 ? c.destination : nullptr);
    std::optional<noise::Key> psk;
    if (hasPsk(c.pattern) && c.psk)
        psk.emplace(c.psk->bytes);
    return noise::Handshake(c.pattern, noise::Role::initiator,
                            initiatorNoiseConfig(c, prologue, psk ? &*psk : nullptr));
}

// Null when the handshake yields no keys; callers report that as reason::noSession.
// allocate_shared with the secret allocator puts the session and its reference count in one block
// of that memory, so the traffic keys never sit in an ordinary heap allocation of the Session.
std::shared_ptr<Session> newSession(Session::Side side, std::uint32_t localIndex,
                                    std::uint32_t remoteIndex, const noise::Handshake &handshake,
                                    std::int64_t nowUs)
{
    const auto keys = handshake.split();
    if (!keys)
        return nullptr;
    return std::allocate_shared<Session>(secret::Allocator<Session>(), side, localIndex, remoteIndex,
                                         *keys, nowUs);
}

#if VADUV_WITH_SODIUM
// BLAKE2b with an output of out's size; libsodium takes keys of 0 to 64 bytes.
void keyedHash(std::span<std::uint8_t> out, Bytes input, Bytes key)
{
    ::crypto_generichash(out.data(), out.size(), input.data(), input.size(), key.data(), key.size());
}
#endif

// Keyed with the listener's own key, so the same ephemeral key gives the same fingerprint for as
// long as that key stays. respond() computes it once and uses it for both the lookup and the
// insertion.
SeenSet::Fingerprint fingerprintOf(Bytes ephemeral, const secret::Bytes<32> &key)
{
    SeenSet::Fingerprint f{};
#if VADUV_WITH_SODIUM
    keyedHash(f, ephemeral, key.b);
#else
    (void)ephemeral, (void)key;
#endif
    return f;
}

namespace reason {
// Views of string literals, which live as long as the program, so a caller may keep a reason after
// the datagram and the result are gone. An empty reason means success, so none of these may be
// empty.
constexpr std::string_view notInitiation = "not an initiation";
constexpr std::string_view wrongSize = "wrong size for its pattern";
constexpr std::string_view otherPattern = "a pattern this listener does not take";
constexpr std::string_view nonZeroReserved = "reserved bytes not zero";
constexpr std::string_view unknownKeyId = "a key id this listener does not hold";
constexpr std::string_view badMac1 = "mac1 does not check";
constexpr std::string_view cookieSent = "under load without a valid mac2: cookie reply sent";
constexpr std::string_view noCookie = "under load, and no cookie reply could be made";
constexpr std::string_view replayed = "ephemeral key answered lately (a replay)";
constexpr std::string_view seenFull = "too many initiations lately: nothing new answered";
constexpr std::string_view stranger = "static key not in the peers table";
constexpr std::string_view noAuth = "does not authenticate";
constexpr std::string_view badDh = "a public key of small order";
constexpr std::string_view noiseFailed = "the handshake failed";
constexpr std::string_view badPadding = "payload padding not zero";
constexpr std::string_view noIndex = "no session index free";
constexpr std::string_view notReady = "listener not set up for this pattern";
constexpr std::string_view smallOut = "answer buffer too small";
constexpr std::string_view notResponse = "not a response";
constexpr std::string_view notCookieReply = "not a cookie reply";
constexpr std::string_view otherAttempt = "answers another attempt";
constexpr std::string_view notWaiting = "no initiation waiting for an answer";
constexpr std::string_view cookieRefused = "cookie reply does not open";
constexpr std::string_view noSession = "no session could be made";
} // namespace reason

Established dropped(std::string_view why)
{
    Established e;
    e.reason = why;
    return e;
}

// Turns the Noise layer's status into a reason for the debug line. A refusal means that the peer
// lookup did not accept the initiator's static key; statuses without a text of their own share the
// general one.
std::string_view noiseReason(noise::Status status)
{
    switch (status) {
    case noise::Status::refused: return reason::stranger;
    case noise::Status::decryptFailed: return reason::noAuth;
    case noise::Status::badDh: return reason::badDh;
    default: return reason::noiseFailed;
    }
}

} // namespace

std::size_t initiationSize(Pattern pattern)
{
    return isIk(pattern) ? kMaxInitiationSize : kMaxInitiationSize - kStaticSize;
}

std::optional<Material> mac1Material(Pattern pattern, const noise::PublicKey *responder,
                                     const seal::Key *psk)
{
#if VADUV_WITH_SODIUM
    // No material without a working Noise backend, whatever the pattern, so callers have to handle
    // nullopt even when they pass complete inputs.
    if (!noise::available())
        return std::nullopt;
    Material m;
    switch (pattern) {
    case Pattern::IK:
        if (!responder)
            return std::nullopt;
        std::copy(responder->begin(), responder->end(), m.b.begin());
        return m;
    case Pattern::IKpsk2:
        if (!responder || !psk)
            return std::nullopt;
        // The psk is the hash key and the public key its input. The material thus differs per
        // identity and per deployment key, which lets mac1 alone tell the Accepted entries apart.
        keyedHash(m.b, *responder, psk->bytes);
        return m;
    case Pattern::NNpsk0: break;
    }
    if (!psk)
        return std::nullopt;
    // NNpsk0 has no public key to hash, so the roles turn round: the label is the hash key and the
    // psk the input. The array has no terminating zero, and adding one would change the material.
    static constexpr std::uint8_t kMac1Label[] = {'v', 'a', 'd', 'u', 'v', ' ', 'm', 'a', 'c', '1'};
    keyedHash(m.b, psk->bytes, kMac1Label);
    return m;
#else
    (void)pattern, (void)responder, (void)psk;
    return std::nullopt;
#endif
}

// Matches on the first four bytes only, so a bare four-byte header already gets a type. Code that
// reads further must check the size for that type first.
std::optional<Type> typeOf(std::span<const std::uint8_t> datagram)
{
    for (const Type t : {Type::initiation, Type::response, Type::cookieReply, Type::transport})
        if (startsAs(datagram, t))
            return t;
    return std::nullopt;
}

// The initiator's index sits at different offsets: at 8 in a response, whose bytes 4-7 hold the
// responder's index, and at 4 in a cookie reply. The exact size checks keep both reads in bounds.
std::optional<std::uint32_t> answeredIndex(std::span<const std::uint8_t> datagram)
{
    if (datagram.size() == kResponseSize && startsAs(datagram, Type::response))
        return std::uint32_t(getBig(&datagram[8], 4));
    if (datagram.size() == kCookieReplySize && startsAs(datagram, Type::cookieReply))
        return std::uint32_t(getBig(&datagram[4], 4));
    return std::nullopt;
}

// ---- Initiator

Initiator::Initiator(const InitiatorConfig &config)
    : m_pattern(config.pattern),
      m_keyId(hasPsk(config.pattern) && config.psk ? config.psk->id : 0),
      m_localIndex(config.localIndex), m_sender(config.sender), m_maker(config.maker),
      m_stage(configComplete(config) ? Stage::ready : Stage::unusable),
      m_handshake(makeInitiatorHandshake(config))
{
}

// Has to come before writeInitiation(), which is where the ephemeral key is put to use.
void Initiator::fixEphemeral(const noise::Key &privateKey) { m_handshake.fixEphemeral(privateKey); }

std::size_t Initiator::writeInitiation(std::span<std::uint8_t> out, std::int64_t nowUs)
{
    const std::size_t size = initiationSize(m_pattern);
    // Refusing here changes nothing: after a call with too small a buffer the stage is still
    // ready, and a second call with enough room can succeed.
    if (m_stage != Stage::ready || out.size() < size)
        return 0;
    // Cut to the exact size, because the maker is handed out as the whole message and a larger
    // buffer would put the MACs in the wrong place.
    out = out.first(size);
    putStart(out, Type::initiation);
    const auto fields = initiationFields(m_pattern, m_keyId, m_localIndex);
    std::copy(fields.begin(), fields.end(), out.begin() + 4);
    std::array<std::uint8_t, kSenderPayloadSize> payload{}; // sender id, then zeros
    putBig(payload.data(), m_sender, 8);
    const auto message = out.subspan(kHeaderSize, size - kHeaderSize - cookie::kMacsSize);
    const noise::Outcome written = m_handshake.writeMessage(payload, message);
    // Stamping comes last, with the header and the Noise message already in place, and is skipped
    // when the write failed. On any failure the handshake may have moved on, so the attempt is
    // given up rather than written a second time.
    if (!written.ok() || written.size != message.size() || !m_maker->stamp(out, nowUs)) {
        m_stage = Stage::unusable;
        return 0;
    }
    m_stage = Stage::sent;
    return size;
}

Established Initiator::readResponse(std::span<const std::uint8_t> datagram, std::int64_t nowUs)
{
    // The exact size makes the fixed offsets below readable. Size, index and stage are compared
    // before the handshake is copied, so stray datagrams cost no public-key work.
    if (datagram.size() != kResponseSize || !startsAs(datagram, Type::response))
        return dropped(reason::notResponse);
    if (getBig(&datagram[8], 4) != m_localIndex)
        return dropped(reason::otherAttempt);
    if (m_stage != Stage::sent)
        return dropped(reason::notWaiting);
    // Read on a copy: a forged response fails there and the attempt still waits.
    noise::Handshake attempt = m_handshake;
    std::array<std::uint8_t, kListenerPayloadSize> payload{};
    // Must happen before readMessage() and over the same 12 bytes that respond() hashed before
    // writing message 2; otherwise the two hashes differ and the payload does not open.
    if (attempt.mixHash(datagram.first(kHeaderSize)) != noise::Status::ok)
        return dropped(reason::noiseFailed);
    const noise::Outcome read = attempt.readMessage(datagram.subspan(kHeaderSize), payload);
    if (!read.ok())
        return dropped(noiseReason(read.status));
    if (read.size != payload.size())
        return dropped(reason::noAuth);
    // The sides are mirrored: bytes 4-7 carry the index the responder chose, which is this
    // session's remote index, while respond() takes its remote index from the initiation.
    auto session = newSession(Session::Side::Initiator, m_localIndex,
                              std::uint32_t(getBig(&datagram[4], 4)), attempt, nowUs);
    if (!session)
        return dropped(reason::noSession);
    session->noteOpened(nowUs); // the response shows the instance alive now
    // Reached only with a session in hand. Each earlier return leaves m_handshake and the stage as
    // they were, so a later genuine response can still be read.
    m_handshake = attempt;
    m_stage = Stage::done;
    return {std::move(session), getBig(&payload[0], 8), std::int64_t(getBig(&payload[8], 8)), {}};
}

std::string_view Initiator::takeCookieReply(std::span<const std::uint8_t> datagram, std::int64_t nowUs)
{
    if (datagram.size() != kCookieReplySize || !startsAs(datagram, Type::cookieReply))
        return reason::notCookieReply;
    if (getBig(&datagram[4], 4) != m_localIndex)
        return reason::otherAttempt;
    if (m_stage != Stage::sent)
        return reason::notWaiting;
    // The stage stays sent after a cookie is taken, so a response to this same initiation is still
    // accepted. The 8 bytes skipped are the header and the index.
    if (!m_maker->consume(datagram.subspan(8), nowUs))
        return reason::cookieRefused;
    return {};
}

// ---- Responder

namespace {

// What respond() checks of its context before it looks at any datagram.
bool contextReady(const ResponderContext &c)
{
    // These checks let the rest of respond() dereference the context's pointers without testing
    // them again. Demanding a psk in exactly the patterns that use one also means an IK entry can
    // only match key id 0.
    if (!c.seen || !c.fingerprintKey || !c.newIndex || c.accepted.empty())
        return false;
    // Required even if each accepted entry brings its own identity and peers, because the
    // context's are the fallback for entries that leave them null.
    if (isIk(c.pattern) && (!c.identity || !c.peers))
        return false;
    if (c.pattern == Pattern::NNpsk0 && !c.local)
        return false;
    return std::all_of(c.accepted.begin(), c.accepted.end(), [&](const Accepted &a) {
        return a.checker && (a.psk != nullptr) == hasPsk(c.pattern);
    });
}

// The accepted key the initiation names by its key id and proves by its mac1; null if none.
const Accepted *acceptedFor(Bytes initiation, const ResponderContext &c, std::string_view &why)
{
    const std::uint8_t keyId = initiation[5];
    bool named = false;
    // A failed mac1 does not end the search. With two entries of id 5, an initiation made under
    // the second fails on the first and is matched on the next round. The reason is badMac1 once
    // some id matched, unknownKeyId if none did.
    for (const Accepted &a : c.accepted) {
        if (a.psk ? a.psk->id != keyId : keyId != 0)
            continue;
        named = true;
        if (a.checker->checkMac1(initiation))
            return &a;
    }
    why = named ? reason::badMac1 : reason::unknownKeyId;
    return nullptr;
}

// The fixed fields: the datagram is an initiation of the listener's pattern, with zeros
// where they belong. Empty when it is.
std::string_view checkFields(Bytes initiation, Pattern pattern)
{
    if (!startsAs(initiation, Type::initiation))
        return reason::notInitiation;
    // Besides rejecting odd lengths, this makes bytes 4-7 below, and each fixed offset respond()
    // uses later, lie inside the datagram.
    if (initiation.size() != initiationSize(pattern))
        return reason::wrongSize;
    if (initiation[4] != patternByte(pattern))
        return reason::otherPattern;
    if (initiation[6] != 0 || initiation[7] != 0)
        return reason::nonZeroReserved;
    return {};
}

// Needs 64 bytes in out; respond() has already insisted on 76, enough for either answer.
std::size_t writeCookieReply(Bytes initiation, const cookie::Reply &reply, std::span<std::uint8_t> out)
{
    putStart(out, Type::cookieReply);
    std::copy_n(initiation.begin() + 8, 4, out.begin() + 4); // the initiator's index
    std::copy(reply.begin(), reply.end(), out.begin() + 8);
    return kCookieReplySize;
}

} // namespace

Responded respond(std::span<const std::uint8_t> initiation, const platform::Address &source,
                  ResponderContext &c, std::span<std::uint8_t> out)
{
    Responded r;
    if (!contextReady(c)) {
        r.reason = reason::notReady;
        return r;
    }
    if (out.size() < kResponseSize) {
        r.reason = reason::smallOut;
        return r;
    }
    // The refusal doubles as the result's reason: empty lets the initiation through.
    if (r.reason = checkFields(initiation, c.pattern); !r.reason.empty())
        return r;
    const Accepted *key = acceptedFor(initiation, c, r.reason);
    if (!key)
        return r;
    // Settled before the fingerprint and any Diffie-Hellman work. The cookie is checked and made
    // by the same entry whose mac1 matched, and for the same source binding, so a sender that
    // moves to another address needs a new one.
    if (c.underLoad) {
        const Binding from = bindingOf(source);
        if (!key->checker->checkMac2(initiation, from, c.nowUs)) {
            const auto reply = key->checker->reply(initiation, from, c.nowUs);
            r.size = reply ? writeCookieReply(initiation, *reply, out) : 0;
            r.reason = reply ? reason::cookieSent : reason::noCookie;
            return r;
        }
    }
    const Bytes message = noiseMessage1(initiation);
    const SeenSet::Fingerprint fingerprint = fingerprintOf(message.first(noise::kDhSize), *c.fingerprintKey);
    // Only a lookup: nothing is recorded yet, since at this point the initiation has passed mac1
    // but has not authenticated.
    if (c.seen->contains(fingerprint, c.nowUs)) {
        r.reason = reason::replayed;
        return r;
    }

    const Prologue prologue = prologueOf(initiation.subspan(4, 8),
                                         c.pattern == Pattern::NNpsk0 ? c.local : nullptr);
    std::optional<noise::Key> psk;
    if (key->psk)
        psk.emplace(key->psk->bytes);
    noise::Config config{.prologue = prologue.span(), .psk = psk ? &*psk : nullptr};
    if (isIk(c.pattern)) {
        // The identity must be the one whose public key mac1 was checked under, and the lookup
        // must belong to it, or the static key and cached DH results would not fit what the
        // initiator computed.
        config.localStatic = key->identity ? key->identity : c.identity;
        config.peers = key->peers ? key->peers : c.peers;
    }
    noise::Handshake handshake(c.pattern, noise::Role::responder, config);
    if (c.fixedEphemeral)
        handshake.fixEphemeral(*c.fixedEphemeral);
    std::array<std::uint8_t, kSenderPayloadSize> payload{};
    const noise::Outcome read = handshake.readMessage(message, payload);
    // Taken before the failure return, so dropped initiations report their cost too; it is read
    // again once message 2 has added its own.
    r.x25519 = handshake.x25519();
    if (!read.ok() || read.size != payload.size()) {
        r.reason = read.ok() ? reason::noAuth : noiseReason(read.status);
        return r;
    }
    // Bytes 8-31 of the payload. They are tested after decryption, so a non-zero one was put there
    // by a sender that authenticated.
    if (!std::all_of(payload.begin() + 8, payload.end(), [](std::uint8_t b) { return b == 0; })) {
        r.reason = reason::badPadding;
        return r;
    }
    // The fingerprint is recorded before an index is drawn or an answer written. If one of those
    // steps then fails, the same initiation counts as a replay while the set remembers it, and the
    // initiator has to send a new one.
    switch (c.seen->insert(fingerprint, c.nowUs)) {
    case SeenSet::Insert::Added: break;
    case SeenSet::Insert::Present: r.reason = reason::replayed; return r;
    case SeenSet::Insert::Full: r.reason = reason::seenFull; return r;
    }
    const std::uint32_t index = c.newIndex();
    if (index == 0) {
        r.reason = reason::noIndex;
        return r;
    }

    // The 12 header bytes must be complete before mixHash() reads them from out; changing one
    // afterwards would make the initiator's read fail.
    putStart(out, Type::response);
    putBig(&out[4], index, 4);
    std::copy_n(initiation.begin() + 8, 4, out.begin() + 8);
    std::array<std::uint8_t, kListenerPayloadSize> answer{};
    putBig(&answer[0], c.instance, 8);
    putBig(&answer[8], std::uint64_t(c.clockUs), 8);
    const noise::Status mixed = handshake.mixHash(out.first(kHeaderSize));
    // A failed mixHash() skips the write and carries its status into written, so the one check
    // below covers both steps.
    const noise::Outcome written = mixed == noise::Status::ok
                                       ? handshake.writeMessage(answer, out.subspan(kHeaderSize, kMessage2Size))
                                       : noise::Outcome{mixed};
    r.x25519 = handshake.x25519();
    if (!written.ok() || written.size != kMessage2Size) {
        r.reason = noiseReason(written.status);
        return r;
    }
    r.session = newSession(Session::Side::Responder, index, std::uint32_t(getBig(&initiation[8], 4)),
                           handshake, c.nowUs);
    if (!r.session) {
        r.reason = reason::noSession;
        return r;
    }
    // Set last: out may already hold a partial or whole response when a step above fails, and a
    // size of 0 tells the caller to send none of it.
    r.size = kResponseSize;
    r.sender = getBig(&payload[0], 8);
    if (isIk(c.pattern))
        r.initiatorStatic = handshake.remoteStatic();
    return r;
}

} // namespace vaduv::sealed::handshake
