// SPDX-License-Identifier: MIT
#include "noise.h"

#include <algorithm>
#include <array>
#include <cstring>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::noise {
namespace {

#if VADUV_WITH_SODIUM
// Runs two-message Noise handshakes over libsodium's X25519 and ChaCha20-Poly1305 and derives a
// pair of transport ciphers from the result. writeMessage and readMessage walk the token list of
// the current message; the tokens feed a SymmetricState, whose chaining key, transcript hash and
// cipher must change in the same order on both sides or the next tag does not verify. Messages
// alternate, the initiator's first, and split yields the ciphers once the handshake is finished.
// An error while writing or reading a message ends the handshake for good.
static_assert(kKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kDhSize == crypto_scalarmult_BYTES && kKeySize == crypto_scalarmult_SCALARBYTES);

using ShortNonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// Four zero bytes, then the counter little-endian.
ShortNonce nonceBytes(std::uint64_t n)
{
    ShortNonce bytes{};
    // Shifting gives the same layout whatever the host's byte order: n = 258 sets bytes[4] to 2
    // and bytes[5] to 1.
    for (std::size_t i = 0; i < 8; ++i)
        bytes[4 + i] = std::uint8_t(n >> (8 * i));
    return bytes;
}
#endif

// Appends the tag to the ciphertext. The nonce is the caller's duty: two different messages under
// one key and nonce would break both secrecy and authentication.
Outcome aeadEncrypt(const Key &key, std::uint64_t n, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> plain, std::span<std::uint8_t> out)
{
#if VADUV_WITH_SODIUM
    if (!available())
        return {Status::unavailable};
    // The tag counts towards the limit, so with 65535 and a 16-byte tag the longest plaintext is
    // 65519 bytes. Taking the tag off the constant cannot overflow, as adding it to an arbitrary
    // size could.
    if (plain.size() > kMaxMessage - kTagSize)
        return {Status::tooLarge};
    if (out.size() < plain.size() + kTagSize)
        return {Status::bufferTooSmall};
    const ShortNonce nonce = nonceBytes(n);
    unsigned long long written = 0;
    ::crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plain.data(), plain.size(),
                                                ad.data(), ad.size(), nullptr, nonce.data(),
                                                key.data());
    return {Status::ok, std::size_t(written)};
#else
    (void)key, (void)n, (void)ad, (void)plain, (void)out;
    return {Status::unavailable};
#endif
}

Outcome aeadDecrypt(const Key &key, std::uint64_t n, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out)
{
#if VADUV_WITH_SODIUM
    if (!available())
        return {Status::unavailable};
    if (cipher.size() > kMaxMessage)
        return {Status::tooLarge};
    // Must come before the next check, whose unsigned subtraction would wrap for a ciphertext
    // shorter than a tag.
    if (cipher.size() < kTagSize)
        return {Status::truncated};
    if (out.size() < cipher.size() - kTagSize)
        return {Status::bufferTooSmall};
    const ShortNonce nonce = nonceBytes(n);
    unsigned long long written = 0;
    // Nonzero means the tag did not match the key, nonce, associated data and ciphertext; which of
    // them was wrong cannot be told.
    if (::crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, cipher.data(),
                                                    cipher.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data())
        != 0)
        return {Status::decryptFailed};
    return {Status::ok, std::size_t(written)};
#else
    (void)key, (void)n, (void)ad, (void)cipher, (void)out;
    return {Status::unavailable};
#endif
}

// The first kKeySize bytes of an HKDF output: HASHLEN is 64, a cipher key 32.
Key truncated(const SecretDigest &digest)
{
    Key key;
    std::memcpy(key.data(), digest.data(), kKeySize);
    return key;
}

} // namespace

bool available()
{
    return identity::available(); // the same library, made ready once
}

std::string_view statusText(Status status)
{
    switch (status) {
    case Status::ok: return "ok";
    case Status::unavailable: return "built without libsodium";
    case Status::missingKey: return "a key the pattern needs was not given";
    case Status::wrongTurn: return "not this side's message, or the handshake is over";
    case Status::bufferTooSmall: return "the output buffer is too small";
    case Status::tooLarge: return "a message above 65535 bytes";
    case Status::truncated: return "a message shorter than its keys and tag";
    case Status::decryptFailed: return "a message that does not authenticate";
    case Status::badDh: return "a public key of small order (all-zero DH result)";
    case Status::refused: return "the initiator's static key was refused";
    case Status::nonceExhausted: return "the reserved nonce 2^64-1";
    case Status::unusable: return "the handshake failed before";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new Status has no text.
    return "unknown";
}

// ---- CipherState

Outcome CipherState::encryptWithAd(std::span<const std::uint8_t> ad,
                                   std::span<const std::uint8_t> plain, std::span<std::uint8_t> out)
{
    // Before the first key is mixed in, Noise passes data through as it is: no tag, no nonce used,
    // and the size stays the same. memmove allows the two buffers to overlap.
    if (!m_hasKey) {
        if (out.size() < plain.size())
            return {Status::bufferTooSmall};
        // An empty span may hold a null pointer, which memmove must not be given even for zero
        // bytes.
        if (!plain.empty())
            std::memmove(out.data(), plain.data(), plain.size());
        return {Status::ok, plain.size()};
    }
    // The last nonce is kept for rekey. Stopping here also keeps the increment below from wrapping
    // to 0 and reusing nonces.
    if (m_nonce == kReservedNonce)
        return {Status::nonceExhausted};
    const Outcome done = aeadEncrypt(m_key, m_nonce, ad, plain, out);
    // A failed call uses up no nonce, so both sides stay in step.
    if (done.ok())
        ++m_nonce;
    return done;
}

Outcome CipherState::decryptWithAd(std::span<const std::uint8_t> ad,
                                   std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out)
{
    if (!m_hasKey) {
        if (out.size() < cipher.size())
            return {Status::bufferTooSmall};
        if (!cipher.empty())
            std::memmove(out.data(), cipher.data(), cipher.size());
        return {Status::ok, cipher.size()};
    }
    if (m_nonce == kReservedNonce)
        return {Status::nonceExhausted};
    const Outcome done = aeadDecrypt(m_key, m_nonce, ad, cipher, out);
    // A message that does not authenticate leaves the nonce alone, so the one expected at this
    // position can still be opened.
    if (done.ok())
        ++m_nonce;
    return done;
}

// Takes the nonce from the caller and leaves m_nonce untouched, for transport where datagrams may
// be lost or reordered. The caller must not repeat a nonce. Unlike encryptWithAd, a missing key is
// an error here, so nothing passes through in clear.
Outcome CipherState::encrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) const
{
    if (!m_hasKey)
        return {Status::missingKey};
    if (nonce == kReservedNonce)
        return {Status::nonceExhausted};
    return aeadEncrypt(m_key, nonce, ad, plain, out);
}

// Keeps no record of the nonces it has seen: the same datagram opens again with the same result,
// so refusing repeats is up to the caller.
Outcome CipherState::decrypt(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                             std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out) const
{
    if (!m_hasKey)
        return {Status::missingKey};
    if (nonce == kReservedNonce)
        return {Status::nonceExhausted};
    return aeadDecrypt(m_key, nonce, ad, cipher, out);
}

// Derives the next key from the current one, by encrypting a default-constructed Key under the
// reserved nonce and keeping the first 32 bytes; the tag is dropped. m_nonce is not reset, and
// when encryption fails the old key stays.
void CipherState::rekey()
{
    if (!m_hasKey)
        return;
    const Key zeros;
    secret::Bytes<kKeySize + kTagSize> encrypted;
    if (aeadEncrypt(m_key, kReservedNonce, {}, zeros.b, encrypted.b).ok())
        std::memcpy(m_key.data(), encrypted.data(), kKeySize);
}

// ---- SymmetricState

SymmetricState::SymmetricState(std::string_view protocolName)
{
    const auto name = std::span(reinterpret_cast<const std::uint8_t *>(protocolName.data()),
                                protocolName.size());
    // Noise uses a name that fits the hash size as it is and hashes a longer one.
    // "Noise_IK_25519_ChaChaPoly_BLAKE2b" has 33 bytes, so it is copied and the remaining 31 of
    // the 64 keep their initial value.
    if (name.size() <= kHashSize)
        std::copy(name.begin(), name.end(), m_h.begin());
    else
        hash({name}, m_h);
    // Chaining key and transcript hash start out equal and part with the first mixHash or mixKey.
    std::copy(m_h.begin(), m_h.end(), m_ck.b.begin());
}

// The old chaining key goes into the derivation, so a new cipher key depends on all key material
// mixed before it, and on its order.
void SymmetricState::mixKey(std::span<const std::uint8_t> inputKeyMaterial)
{
    SecretDigest ck, key;
    hkdf(m_ck.b, inputKeyMaterial, ck, key);
    m_ck = ck;
    m_cipher = CipherState(truncated(key));
}

// Replaces the hash with the hash of itself followed by data. m_h is input and output at once,
// which hash has to allow.
void SymmetricState::mixHash(std::span<const std::uint8_t> data) { hash({m_h, data}, m_h); }

// Takes three outputs where mixKey takes two: the second goes into the transcript hash, so that
// the hash commits to the input as well, and the third becomes the cipher key.
void SymmetricState::mixKeyAndHash(std::span<const std::uint8_t> inputKeyMaterial)
{
    SecretDigest ck, h, key;
    hkdf(m_ck.b, inputKeyMaterial, ck, h, key);
    m_ck = ck;
    mixHash(h.b);
    m_cipher = CipherState(truncated(key));
}

Outcome SymmetricState::encryptAndHash(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out)
{
    // The hash so far is the associated data, so the tag also vouches for everything both sides
    // have hashed up to here. What is hashed afterwards is the output, the bytes the other side
    // will receive.
    const Outcome done = m_cipher.encryptWithAd(m_h, plain, out);
    if (done.ok())
        mixHash(out.first(done.size));
    return done;
}

Outcome SymmetricState::decryptAndHash(std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out)
{
    const Outcome done = m_cipher.decryptWithAd(m_h, cipher, out);
    // Hashes the received bytes, not the plaintext, to match encryptAndHash. They are read after
    // out has been written, so out must not overlap cipher.
    if (done.ok())
        mixHash(cipher);
    return done;
}

// Leaves the chaining key as it is, so a repeated call gives the same two ciphers. In Noise the
// first is for what the initiator sends, the second for what the responder sends.
SymmetricState::Split SymmetricState::split() const
{
    SecretDigest first, second;
    hkdf(m_ck.b, {}, first, second);
    return {CipherState(truncated(first)), CipherState(truncated(second))};
}

// ---- Handshake

enum class Token : std::uint8_t { e, s, ee, es, se, ss, psk };

namespace {

// Entries past count are value-initialized, which makes them Token::e, so walk list() and not
// tokens.
struct MessagePattern {
    std::array<Token, 5> tokens{};
    std::size_t count = 0;
    std::span<const Token> list() const { return std::span(tokens.data(), count); }
};

// What sets one pattern apart from another. messages is indexed by m_next: 0 is the initiator's
// message, 1 the responder's.
struct PatternRules {
    std::string_view name;
    bool psk;             // e also mixes the key (a psk may come before any DH)
    bool responderStatic; // the pre-message <- s
    std::array<MessagePattern, 2> messages;
};

// es comes before s, so the initiator's static key already travels encrypted to the responder's.
constexpr PatternRules kIK{"Noise_IK_25519_ChaChaPoly_BLAKE2b", false, true,
                           {{{{Token::e, Token::es, Token::s, Token::ss}, 4},
                             {{Token::e, Token::ee, Token::se}, 3}}}};
// With the psk as the last token of the second message, the responder can choose it after reading
// who the initiator is (admitInitiator).
constexpr PatternRules kIKpsk2{"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b", true, true,
                               {{{{Token::e, Token::es, Token::s, Token::ss}, 4},
                                 {{Token::e, Token::ee, Token::se, Token::psk}, 4}}}};
// No static keys take part, so the psk alone authenticates the peers. Being mixed in first, it
// protects even the first message's payload.
constexpr PatternRules kNNpsk0{"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2b", true, false,
                               {{{{Token::psk, Token::e}, 2}, {{Token::e, Token::ee}, 2}}}};

const PatternRules &rules(Pattern pattern)
{
    switch (pattern) {
    case Pattern::IK: return kIK;
    case Pattern::IKpsk2: return kIKpsk2;
    case Pattern::NNpsk0: break;
    }
    return kNNpsk0;
}

} // namespace

std::string_view protocolName(Pattern pattern) { return rules(pattern).name; }

// Where the next bytes of a message go; sizes are checked before a message is begun, and
// again here so that no slip can write past the buffer.
class Handshake::Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : m_out(out) {}
    bool put(std::span<const std::uint8_t> bytes)
    {
        // m_used must not exceed the buffer's size, or this subtraction would wrap and let any
        // length through.
        if (bytes.size() > m_out.size() - m_used)
            return false;
        std::memcpy(m_out.data() + m_used, bytes.data(), bytes.size());
        m_used += bytes.size();
        return true;
    }
    std::span<std::uint8_t> rest() const { return m_out.subspan(m_used); }
    // Unchecked: pass only the number of bytes just written into rest().
    void advance(std::size_t n) { m_used += n; }
    std::size_t used() const { return m_used; }

private:
    std::span<std::uint8_t> m_out;
    std::size_t m_used = 0;
};

class Handshake::Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : m_in(in) {}
    // The next n bytes, or an empty span when fewer are left.
    std::span<const std::uint8_t> take(std::size_t n)
    {
        // A short read consumes nothing. Callers compare the returned size with the one they asked
        // for.
        if (n > m_in.size() - m_used)
            return {};
        const auto bytes = m_in.subspan(m_used, n);
        m_used += n;
        return bytes;
    }
    std::span<const std::uint8_t> rest() const { return m_in.subspan(m_used); }

private:
    std::span<const std::uint8_t> m_in;
    std::size_t m_used = 0;
};

// Hashes the protocol name, the prologue and, for IK patterns, the responder's static key, in this
// order; a peer that differs in one of them fails at the first tag. A problem found here is kept
// in m_status and returned by the first writeMessage or readMessage.
Handshake::Handshake(Pattern pattern, Role role, const Config &config)
    : m_pattern(pattern), m_role(role), m_symmetric(protocolName(pattern))
{
    if (!available()) {
        m_status = Status::unavailable;
        return;
    }
    m_symmetric.mixHash(config.prologue);
    if (config.localStatic) {
        m_staticPrivate = config.localStatic->privateKey;
        m_staticPublic = config.localStatic->publicKey;
        m_hasStatic = true;
    }
    if (config.psk)
        setPsk(*config.psk);
    const bool initiator = role == Role::initiator;
    // Only an initiator is told the other side's static key, and with it perhaps their precomputed
    // shared secret. A responder gets both while reading the s token.
    if (initiator && config.remoteStatic) {
        m_remoteStatic = *config.remoteStatic;
        m_hasRemoteStatic = true;
        if (config.ss) {
            m_ss = *config.ss;
            m_hasSs = true;
        }
    }
    if (!initiator)
        m_peers = config.peers;
    if (rules(pattern).responderStatic) {
        // IK: the initiator knows the responder's static key before the first message.
        if (!m_hasStatic || (initiator && !m_hasRemoteStatic)) {
            m_status = Status::missingKey;
            return;
        }
        // Both sides hash the same key: the initiator the one it was given, the responder its own.
        m_symmetric.mixHash(initiator ? m_remoteStatic : m_staticPublic);
    }
}

// Makes makeEphemeral use this key in place of a random one. Too late a call is ignored: a
// responder may still call it after reading the first message (m_next 1), an initiator only before
// writing it (m_next 0).
void Handshake::fixEphemeral(const Key &privateKey)
{
    // The initiator's ephemeral key goes out in the first message, the responder's in the second.
    if (m_next > (m_role == Role::initiator ? 0u : 1u))
        return;
    m_ephemeralPrivate = privateKey;
    m_ephemeralFixed = true;
}

// For IKpsk2 the key is needed only when the second message reaches its psk token, so it may be
// set after the first message; a later call replaces an earlier key.
void Handshake::setPsk(const Key &psk)
{
    m_psk = psk;
    m_hasPsk = true;
}

// Binds further data to the handshake. Both sides must add the same bytes between the same
// messages. A refusal here leaves the handshake usable, unlike an error in a message.
Status Handshake::mixHash(std::span<const std::uint8_t> data)
{
    if (m_failed)
        return Status::unusable;
    if (m_status != Status::ok)
        return m_status;
    if (m_next >= kMessages)
        return Status::wrongTurn;
    m_symmetric.mixHash(data);
    return Status::ok;
}

// m_status keeps the first error, while the caller gets the current one; later messages are
// answered with unusable. There is no retry, because tokens may already have changed the keys and
// the hash.
Outcome Handshake::fail(Status status)
{
    if (m_status == Status::ok)
        m_status = status;
    m_failed = true;
    return {status};
}

bool Handshake::myTurnToWrite() const
{
    // Messages alternate, the initiator's first.
    return (m_next % 2 == 0) == (m_role == Role::initiator);
}

// Plays through the tokens without touching the state, tracking whether a key would be set by
// then. IK's first message with no payload takes 32 for e, 48 for s with its tag and 16 for the
// payload's tag, 96 in all; the second takes 32 + 16 = 48. m_next must be below kMessages, so
// callers check the turn first.
std::size_t Handshake::messageSize(std::size_t payloadSize) const
{
    const PatternRules &r = rules(m_pattern);
    bool keyed = m_symmetric.hasKey();
    std::size_t size = 0;
    for (const Token token : r.messages[m_next].list()) {
        switch (token) {
        case Token::e:
            size += kDhSize;
            keyed = keyed || r.psk;
            break;
        case Token::s: size += kDhSize + (keyed ? kTagSize : 0); break;
        default: keyed = true; break; // every DH and the psk mix a key in
        }
    }
    return size + payloadSize + (keyed ? kTagSize : 0);
}

Outcome Handshake::writeMessage(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out)
{
    if (m_failed)
        return {Status::unusable};
    if (m_status != Status::ok)
        return fail(m_status);
    if (m_next >= kMessages || !myTurnToWrite())
        return fail(Status::wrongTurn);
    const std::size_t size = messageSize(payload.size());
    if (size > kMaxMessage)
        return fail(Status::tooLarge);
    if (out.size() < size)
        return fail(Status::bufferTooSmall);
    // Cut to the exact size, so that what the tokens leave over is just the room the payload and
    // its tag need.
    Writer writer(out.first(size));
    for (const Token token : rules(m_pattern).messages[m_next].list())
        if (const Status s = writeToken(token, writer); s != Status::ok)
            return fail(s);
    const Outcome sealed = m_symmetric.encryptAndHash(payload, writer.rest());
    if (!sealed.ok())
        return fail(sealed.status);
    writer.advance(sealed.size);
    // The turn passes only once the whole message is written.
    ++m_next;
    return {Status::ok, writer.used()};
}

Outcome Handshake::readMessage(std::span<const std::uint8_t> message, std::span<std::uint8_t> payloadOut)
{
    if (m_failed)
        return {Status::unusable};
    if (m_status != Status::ok)
        return fail(m_status);
    if (m_next >= kMessages || myTurnToWrite())
        return fail(Status::wrongTurn);
    if (message.size() > kMaxMessage)
        return fail(Status::tooLarge);
    // The size with an empty payload; what a message has beyond it is payload. An IK first message
    // of 100 bytes against a least size of 96 carries 4.
    const std::size_t least = messageSize(0);
    if (message.size() < least)
        return fail(Status::truncated);
    if (payloadOut.size() < message.size() - least)
        return fail(Status::bufferTooSmall);
    Reader reader(message);
    for (const Token token : rules(m_pattern).messages[m_next].list())
        if (const Status s = readToken(token, reader); s != Status::ok)
            return fail(s);
    // The payload comes last, under the keys of all the tokens before it. Its tag is there even
    // for an empty payload, so this step authenticates the message as a whole.
    const Outcome opened = m_symmetric.decryptAndHash(reader.rest(), payloadOut);
    if (!opened.ok())
        return fail(opened.status);
    ++m_next;
    return opened;
}

Status Handshake::makeEphemeral()
{
#if VADUV_WITH_SODIUM
    if (!m_ephemeralFixed)
        ::randombytes_buf(m_ephemeralPrivate.data(), m_ephemeralPrivate.size());
    // Counts attempts, including one that fails.
    ++m_count.base;
    // Fails only for a private key that clamps to zero, which no random key does.
    if (::crypto_scalarmult_base(m_ephemeralPublic.data(), m_ephemeralPrivate.data()) != 0)
        return Status::badDh;
    return Status::ok;
#else
    return Status::unavailable;
#endif
}

Status Handshake::mixDh(const Key &privateKey, const PublicKey &publicKey)
{
#if VADUV_WITH_SODIUM
    Key shared;
    ++m_count.dh;
    // libsodium returns nonzero for an all-zero result, which would add nothing secret to the key;
    // the handshake stops before mixing it in.
    if (::crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()) != 0)
        return Status::badDh;
    m_symmetric.mixKey(shared.b);
    return Status::ok;
#else
    (void)privateKey, (void)publicKey;
    return Status::unavailable;
#endif
}

// A precomputed secret saves one scalar multiplication, and m_count.dh does not count it. It must
// be the DH result of these same two static keys, or the following tags do not match.
Status Handshake::mixSs()
{
    if (m_hasSs) {
        m_symmetric.mixKey(m_ss.b);
        return Status::ok;
    }
    return mixDh(m_staticPrivate, m_remoteStatic);
}

// Asks m_peers about the static key just read; without m_peers, every key is let in. So far the
// key is only claimed: the sender proves to hold it by the ss token and the payload's tag, which
// follow.
Status Handshake::admitInitiator()
{
    if (!m_peers)
        return Status::ok;
    PeerAnswer answer;
    if (!m_peers->admit(m_remoteStatic, answer))
        return Status::refused;
    if (answer.ss) {
        m_ss = *answer.ss;
        m_hasSs = true;
    }
    // Replaces a psk from the configuration, in time for the second message of IKpsk2.
    if (answer.psk)
        setPsk(*answer.psk);
    return Status::ok;
}

Status Handshake::writeToken(Token token, Writer &writer)
{
    switch (token) {
    case Token::e:
        if (const Status s = makeEphemeral(); s != Status::ok)
            return s;
        if (!writer.put(m_ephemeralPublic))
            return Status::bufferTooSmall;
        // The hash comes before the key in both writeToken and readToken; swapping them on both
        // sides would still leave the protocol's defined order.
        m_symmetric.mixHash(m_ephemeralPublic);
        if (rules(m_pattern).psk)
            m_symmetric.mixKey(m_ephemeralPublic);
        return Status::ok;
    // Encrypted once a key is set, sent in clear otherwise; encryptAndHash decides, and
    // messageSize counts the same way.
    case Token::s: {
        const Outcome sealed = m_symmetric.encryptAndHash(m_staticPublic, writer.rest());
        if (sealed.ok())
            writer.advance(sealed.size);
        return sealed.status;
    }
    default: return mixToken(token);
    }
}

Status Handshake::readToken(Token token, Reader &reader)
{
    switch (token) {
    case Token::e: {
        const auto bytes = reader.take(kDhSize);
        if (bytes.size() != kDhSize)
            return Status::truncated;
        std::copy(bytes.begin(), bytes.end(), m_remoteEphemeral.begin());
        m_symmetric.mixHash(m_remoteEphemeral);
        if (rules(m_pattern).psk)
            m_symmetric.mixKey(m_remoteEphemeral);
        return Status::ok;
    }
    case Token::s: {
        // 48 bytes once a key is set, 32 before.
        const std::size_t size = kDhSize + (m_symmetric.hasKey() ? kTagSize : 0);
        const auto bytes = reader.take(size);
        if (bytes.size() != size)
            return Status::truncated;
        const Outcome opened = m_symmetric.decryptAndHash(bytes, m_remoteStatic);
        if (!opened.ok())
            return opened.status;
        m_hasRemoteStatic = true;
        // Asked here and not after the message, so that a stored shared secret is at hand for the
        // ss token that comes next, and a refused peer costs no further DH.
        return m_role == Role::responder ? admitInitiator() : Status::ok;
    }
    default: return mixToken(token);
    }
}

// The DH and psk tokens: the same whether this side writes the message or reads it.
Status Handshake::mixToken(Token token)
{
    const bool initiator = m_role == Role::initiator;
    switch (token) {
    case Token::ee: return mixDh(m_ephemeralPrivate, m_remoteEphemeral);
    // In es and se the first letter is the initiator's key and the second the responder's. For es
    // the initiator uses its ephemeral private key with the responder's static public key, and the
    // responder the matching halves, so both reach the same secret.
    case Token::es:
        return initiator ? mixDh(m_ephemeralPrivate, m_remoteStatic)
                         : mixDh(m_staticPrivate, m_remoteEphemeral);
    case Token::se:
        return initiator ? mixDh(m_staticPrivate, m_remoteEphemeral)
                         : mixDh(m_ephemeralPrivate, m_remoteStatic);
    case Token::ss: return mixSs();
    case Token::psk:
        if (!m_hasPsk)
            return Status::missingKey;
        m_symmetric.mixKeyAndHash(m_psk.b);
        return Status::ok;
    // writeToken and readToken handle these two themselves and do not pass them on.
    case Token::e:
    case Token::s: break;
    }
    return Status::ok;
}

std::optional<SymmetricState::Split> Handshake::split() const
{
    if (!finished())
        return std::nullopt;
    return m_symmetric.split();
}

// On the responder this is set as soon as the s token decrypts, even if the message fails later.
// Rely on it only after readMessage has returned ok.
std::optional<PublicKey> Handshake::remoteStatic() const
{
    if (!m_hasRemoteStatic)
        return std::nullopt;
    return m_remoteStatic;
}

} // namespace vaduv::noise
