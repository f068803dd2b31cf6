// SPDX-License-Identifier: MIT
#include "protocol.h"

#include <cstring>

namespace vaduv::proto {
namespace {

// Appends big-endian fields; remembers an overflow instead of writing past the end.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : m_out(out) {}

    void u8(std::uint8_t v) { put(&v, 1); }
    void u16(std::uint16_t v)
    {
        // High byte first by shifting, whatever the host's byte order: 0x1234 goes out as 12 34.
        const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
        put(b, 2);
    }
    void u32(std::uint32_t v)
    {
        const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                   std::uint8_t(v >> 8), std::uint8_t(v)};
        put(b, 4);
    }
    void u64(std::uint64_t v)
    {
        u32(std::uint32_t(v >> 32));
        u32(std::uint32_t(v));
    }
    void text(std::string_view s)
    {
        // A NUL cannot reach a handler's zero-terminated text intact, so it never travels.
        if (s.size() > 0xFFFF || s.find('\0') != std::string_view::npos) {
            // Failure is sticky: put() then refuses every later field, so callers chain writes and
            // look only at finish().
            m_failed = true;
            return;
        }
        u16(std::uint16_t(s.size()));
        put(s.data(), s.size());
    }

    // After a failure the buffer may hold a partial datagram; 0 keeps it from being taken for a
    // whole one.
    std::size_t finish() const { return m_failed ? 0 : m_pos; }

private:
    void put(const void *p, std::size_t n)
    {
        // m_pos never passes the end, so the subtraction cannot wrap, whereas m_pos + n could for
        // a huge n.
        if (m_failed || n > m_out.size() - m_pos) {
            m_failed = true;
            return;
        }
        // An empty text may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (n)
            std::memcpy(m_out.data() + m_pos, p, n);
        m_pos += n;
    }

    std::span<std::uint8_t> m_out;
    std::size_t m_pos = 0;
    bool m_failed = false;
};

// Reads big-endian fields; every read is checked against the end first.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : m_in(in) {}

    bool u8(std::uint8_t &v)
    {
        if (!has(1))
            return false;
        v = m_in[m_pos++];
        return true;
    }
    bool u16(std::uint16_t &v)
    {
        if (!has(2))
            return false;
        v = std::uint16_t((m_in[m_pos] << 8) | m_in[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool u32(std::uint32_t &v)
    {
        if (!has(4))
            return false;
        // Each byte is widened to unsigned first: as an int, 0x80 shifted left by 24 would not
        // fit.
        v = (std::uint32_t(m_in[m_pos]) << 24) | (std::uint32_t(m_in[m_pos + 1]) << 16)
            | (std::uint32_t(m_in[m_pos + 2]) << 8) | std::uint32_t(m_in[m_pos + 3]);
        m_pos += 4;
        return true;
    }
    bool u64(std::uint64_t &v)
    {
        // Read into locals, so v stays untouched when only the first half is there.
        std::uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo))
            return false;
        v = (std::uint64_t(hi) << 32) | lo;
        return true;
    }
    bool i32(std::int32_t &v)
    {
        std::uint32_t u = 0;
        if (!u32(u))
            return false;
        v = std::int32_t(u); // two's complement, well defined since C++20
        return true;
    }
    bool i16(std::int16_t &v)
    {
        std::uint16_t u = 0;
        if (!u16(u))
            return false;
        // Two's complement again: 0xFFFF reads as -1.
        v = std::int16_t(u);
        return true;
    }
    bool text(std::string_view &s)
    {
        std::uint16_t n = 0;
        // The length comes from the datagram, so it is held against the bytes left before a view
        // is made of it.
        if (!u16(n) || !has(n))
            return false;
        // The view points into the datagram and copies nothing, so the bytes must outlive the
        // text.
        s = std::string_view(reinterpret_cast<const char *>(m_in.data() + m_pos), n);
        if (s.find('\0') != std::string_view::npos)
            return false;
        m_pos += n;
        return true;
    }
    bool atEnd() const { return m_pos == m_in.size(); }

private:
    // Every read asks here before it moves m_pos, so m_pos stays within the size and the
    // subtraction cannot wrap.
    bool has(std::size_t n) const { return n <= m_in.size() - m_pos; }

    std::span<const std::uint8_t> m_in;
    std::size_t m_pos = 0;
};

// Relies on the Type values running without a gap from Ping (1) to Ack (7): 0 and 8 are refused. A
// type added after Ack needs the upper bound moved.
bool knownType(std::uint8_t t)
{
    return t >= std::uint8_t(Type::Ping) && t <= std::uint8_t(Type::Ack);
}

// encode() and decode() both branch on this, so they agree on which types carry a Call body.
bool isCall(Type t) { return t == Type::Start || t == Type::Stop || t == Type::SetFields; }

} // namespace

std::size_t encode(const Message &m, std::span<std::uint8_t> out)
{
    // With the span cut to the limit, the Writer's own bounds check also enforces kMaxDatagram,
    // however large the caller's buffer is.
    if (out.size() > kMaxDatagram)
        out = out.first(kMaxDatagram);
    Writer w(out);
    w.u8(kMagic0);
    w.u8(kMagic1);
    w.u8(kVersion);
    w.u8(std::uint8_t(m.header.type));
    w.u64(m.header.sender);
    w.u32(m.header.sequence);
    if (isCall(m.header.type)) {
        const Call &c = m.call;
        // The sign survives the cast: -1 travels as FF FF FF FF and Reader::i32() turns it back
        // into -1.
        w.u32(std::uint32_t(c.channel));
        w.u32(std::uint32_t(c.callType));
        // No field carries a tag, so the order here must be the order in which decode() reads.
        w.text(c.recorderId);
        w.text(c.extension);
        w.text(c.user);
        w.text(c.comment);
        w.text(c.dialedNumber);
        w.text(c.callerId);
    } else if (m.header.type == Type::Status) {
        const Status &s = m.status;
        w.u32(std::uint32_t(s.channel));
        w.u16(std::uint16_t(s.status));
        w.text(s.recorderId);
        w.text(s.extension);
    } else if (!knownType(std::uint8_t(m.header.type))) {
        // Ping, Pong and Ack are known types without a body: they skip this and finish as the
        // 16-byte header alone.
        return 0;
    }
    return w.finish();
}

// The header alone (magic, version, known type); decode() checks the body after it.
static std::optional<Header> decodeHeader(std::span<const std::uint8_t> datagram)
{
    Reader r(datagram);
    std::uint8_t m0 = 0, m1 = 0, version = 0, type = 0;
    Header h;
    // These reads take 4 + 8 + 4 = 16 bytes, so success also proves that the datagram holds at
    // least kHeaderSize bytes.
    if (!r.u8(m0) || !r.u8(m1) || !r.u8(version) || !r.u8(type) || !r.u64(h.sender)
        || !r.u32(h.sequence))
        return std::nullopt;
    // The type is checked as a raw byte, before the cast below makes it a Type.
    if (m0 != kMagic0 || m1 != kMagic1 || version != kVersion || !knownType(type))
        return std::nullopt;
    h.type = Type(type);
    return h;
}

std::optional<Message> decode(std::span<const std::uint8_t> datagram)
{
    if (datagram.size() > kMaxDatagram)
        return std::nullopt;
    const auto header = decodeHeader(datagram);
    if (!header)
        return std::nullopt;
    Message m;
    m.header = *header;
    // The offset is within the datagram, because decodeHeader() has refused anything shorter than
    // the header.
    Reader r(datagram.subspan(kHeaderSize));
    if (isCall(m.header.type)) {
        Call &c = m.call;
        if (!r.i32(c.channel) || !r.i32(c.callType) || !r.text(c.recorderId)
            || !r.text(c.extension) || !r.text(c.user) || !r.text(c.comment)
            || !r.text(c.dialedNumber) || !r.text(c.callerId))
            return std::nullopt;
    } else if (m.header.type == Type::Status) {
        Status &s = m.status;
        if (!r.i32(s.channel) || !r.i16(s.status) || !r.text(s.recorderId)
            || !r.text(s.extension))
            return std::nullopt;
    }
    // Types without a body land here directly, so a ping of 17 bytes is refused.
    if (!r.atEnd())
        return std::nullopt;
    return m;
}

} // namespace vaduv::proto
