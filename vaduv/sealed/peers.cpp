// SPDX-License-Identifier: MIT
#include "peers.h"
#include "../text_file.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace vaduv::peers {
namespace {

constexpr std::size_t kMaxName = 64;

// Fields are separated by spaces and tabs; a '\r' of a Windows line end counts as one too.
constexpr std::string_view kBlanks = " \t\r";

constexpr bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
static_assert(kBlanks == " \t\r", "blank() tests each of kBlanks");

bool validName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxName
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                   || c == '.' || c == '_' || c == '-';
           });
}

template <typename T>
std::optional<T> number(std::string_view s)
{
    T v{};
    if (s.empty() || s[0] == '+' || s[0] == '-')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Four decimal numbers of at most 255 without leading zeros, as the system reads them, read
// here without a copy or a call: the common case of a large file. Anything else: nullopt.
std::optional<platform::Address> dottedQuad(std::string_view s)
{
    std::array<std::uint8_t, 4> v{};
    std::size_t i = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0 && (i >= s.size() || s[i++] != '.'))
            return std::nullopt;
        const std::size_t start = i;
        unsigned n = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9')
            n = n * 10 + unsigned(s[i++] - '0');
        if (i == start || n > 255 || (s[start] == '0' && i - start > 1))
            return std::nullopt;
        v[part] = std::uint8_t(n);
    }
    if (i != s.size())
        return std::nullopt;
    return platform::fromV4(v, 0);
}

std::optional<platform::Address> numeric(std::string_view s)
{
    if (auto quad = dottedQuad(s))
        return quad;
    return platform::parseNumeric(std::string(s).c_str(), 0);
}

bool prefixMatches(const std::array<std::uint8_t, 16> &net, unsigned prefix,
                   const std::array<std::uint8_t, 16> &ip)
{
    const unsigned whole = prefix / 8, bits = prefix % 8;
    if (!std::equal(net.begin(), net.begin() + whole, ip.begin()))
        return false;
    if (bits == 0)
        return true;
    const std::uint8_t mask = std::uint8_t(0xFF << (8 - bits));
    return (net[whole] & mask) == (ip[whole] & mask);
}

bool hostBitsClear(const std::array<std::uint8_t, 16> &net, unsigned prefix)
{
    for (unsigned bit = prefix; bit < 128; ++bit)
        if (net[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    return true;
}

std::optional<Role> parseRole(std::string_view s)
{
    if (s == "controller")
        return Role::Controller;
    if (s == "station")
        return Role::Station;
    return std::nullopt;
}

} // namespace

bool sends(Role role, Request request)
{
    switch (request) {
    case Request::Ping: return true;
    case Request::Command: return role == Role::Controller;
    case Request::Status: return role == Role::Station;
    }
    return false;
}

bool receives(Role role, Request request)
{
    switch (request) {
    case Request::Ping: return true;
    case Request::Command: return role == Role::Station;
    case Request::Status: return role == Role::Controller;
    }
    return false;
}

const char *roleName(Role role)
{
    return role == Role::Controller ? "controller" : "station";
}

bool AddressRule::coversHost(const platform::Address &a) const
{
    return prefixMatches(ip, prefix, a.ip);
}

bool AddressRule::coversDestination(const platform::Address &a) const
{
    return coversHost(a) && (!port || *port == a.port);
}

bool Peer::mayUse(const platform::Address &source) const
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const AddressRule &r) { return r.coversHost(source); });
}

bool Peer::covers(const platform::Address &destination) const
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const AddressRule &r) { return r.coversDestination(destination); });
}

bool Peer::mayReportFor(std::string_view recorderId) const
{
    return !recorders
        || std::find(recorders->begin(), recorders->end(), recorderId) != recorders->end();
}

std::string Problem::text() const
{
    return line ? "line " + std::to_string(line) + ": " + reason : reason;
}

std::optional<AddressRule> parseAddress(std::string_view text, std::string &reason)
{
    AddressRule rule;
    if (text == "any") {
        rule.prefix = 0;
        return rule;
    }
    std::string_view host = text;
    std::optional<unsigned> prefix;
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        host = text.substr(0, slash);
        prefix = number<unsigned>(text.substr(slash + 1));
        if (!prefix) {
            reason = "'" + std::string(text) + "': the prefix length is not a number";
            return std::nullopt;
        }
    } else if (!text.empty() && text[0] == '[') {
        // "[v6]" or "[v6]:port"
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            reason = "'" + std::string(text) + "': no closing ']'";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            const auto port = rest[0] == ':' ? number<std::uint16_t>(rest.substr(1)) : std::nullopt;
            if (!port || *port == 0) {
                reason = "'" + std::string(text) + "': not a port after ']'";
                return std::nullopt;
            }
            rule.port = port;
        }
        if (host.find(':') == std::string_view::npos) {
            reason = "'" + std::string(text) + "': brackets are for IPv6 addresses";
            return std::nullopt;
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // One colon: IPv4 (or a name) with a port. Two or more: a bare IPv6 address.
        host = text.substr(0, colon);
        const auto port = number<std::uint16_t>(text.substr(colon + 1));
        if (!port || *port == 0) {
            reason = "'" + std::string(text) + "': not a port (1 to 65535) after ':'";
            return std::nullopt;
        }
        rule.port = port;
    }
    const auto address = numeric(host);
    if (!address) {
        reason = "'" + std::string(host) + "': not an IPv4 or IPv6 address (host names are not looked up)";
        return std::nullopt;
    }
    rule.ip = address->ip;
    const bool v4 = address->isV4() && host.find(':') == std::string_view::npos;
    if (prefix) {
        if (*prefix > (v4 ? 32u : 128u)) {
            reason = "'" + std::string(text) + "': prefix longer than the address";
            return std::nullopt;
        }
        rule.prefix = v4 ? 96 + *prefix : *prefix;
        if (!hostBitsClear(rule.ip, rule.prefix)) {
            reason = "'" + std::string(text) + "': bits set after the prefix (write the network's first address)";
            return std::nullopt;
        }
    }
    return rule;
}

namespace {

// One peer's line, its fields checked: views into the text and the rules read from it.
struct Fields {
    std::string_view name;
    std::array<identity::PublicKey, 2> keys{};
    std::size_t keyCount = 0;
    Role role = Role::Station;
    std::vector<AddressRule> rules;
    std::optional<std::string_view> recorders; // the field, every id checked

    Peer build(unsigned line) const
    {
        Peer peer;
        peer.name = std::string(name);
        peer.keys.assign(keys.begin(), keys.begin() + std::ptrdiff_t(keyCount));
        peer.role = role;
        peer.addresses = rules;
        peer.line = line;
        if (recorders) {
            peer.recorders.emplace();
            for (const std::string_view r : textfile::split(*recorders, ','))
                peer.recorders->emplace_back(r);
        }
        return peer;
    }
};

// Where the first byte at most ' ' (a blank or a control character) is at or after i: eight
// bytes at a time, as 100,000 lines are read on every change of a large file. A byte less than
// 0x21 sets its top bit in (w - 0x21...) & ~w; the lowest such bit is exact.
std::size_t separatorFrom(std::string_view s, std::size_t i)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if constexpr (std::endian::native == std::endian::big)
            w = __builtin_bswap64(w);
        if (const std::uint64_t low = (w - kOnes * 0x21) & ~w & kTops)
            return i + std::size_t(std::countr_zero(low)) / 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) > ' ')
        ++i;
    return i;
}

// The runs of non-blank characters of a line, as textfile::fields cuts them, and whether the
// line is free of control characters (false: one was found).
bool cut(std::string_view line, std::vector<std::string_view> &out)
{
    out.clear();
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ') {
            if (!blank(line[i]))
                return false;
            ++i;
        }
        if (i == line.size())
            return true;
        const std::size_t end = separatorFrom(line, i);
        out.push_back(line.substr(i, end - i));
        i = end;
    }
}

// The first n fields of a line that was read once already (its name, its keys).
std::string_view field(std::string_view line, std::size_t n)
{
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        if (n-- == 0 || i == line.size())
            return line.substr(start, i - start);
    }
}

std::string_view lineAt(std::string_view text, std::size_t offset)
{
    const std::size_t end = text.find('\n', offset);
    return text.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset);
}

bool lists(std::string_view keysField, const identity::PublicKey &key)
{
    for (const std::string_view token : textfile::split(keysField, ','))
        if (identity::parsePublicKey(token) == key)
            return true;
    return false;
}

std::size_t countLines(std::string_view text)
{
    std::size_t n = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        ++n;
    return n;
}

// One peer's line read, its fields checked on their own; whether its name and keys repeat an
// earlier line's is looked up afterwards.
struct Read {
    enum Outcome { Blank, Peer, Bad } outcome = Blank;
    Fields fields;
    std::string reason;   // Bad: why
    bool nameRead = false; // Bad: how far the line was read before the problem (its repeats
    std::size_t keysRead = 0; // come first)
};

// The pieces of a line, kept from line to line.
struct Scratch {
    std::vector<std::string_view> cut, pieces;
};

Read::Outcome bad(Read &r, std::string reason)
{
    r.reason = std::move(reason);
    return r.outcome = Read::Bad;
}

Read::Outcome readLine(std::string_view line, Read &r, Scratch &s)
{
    r.nameRead = false;
    r.keysRead = 0;
    line = textfile::withoutComment(line);
    // A NUL would end an address early when handed to the system; no field holds one.
    if (!cut(line, s.cut))
        return bad(r, "a control character (only spaces and tabs separate fields)");
    if (s.cut.empty())
        return r.outcome = Read::Blank;
    if (s.cut.size() < 4)
        return bad(r, "expected NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS], found "
                          + std::to_string(s.cut.size()) + " field(s)");
    if (s.cut.size() > 5)
        return bad(r, "more than five fields (NAME PUBLIC-KEY ROLE ADDRESSES [RECORDERS])");
    Fields &f = r.fields;
    f.name = s.cut[0];
    const std::string name(f.name);
    if (!validName(f.name))
        return bad(r, "name '" + name + "': use 1 to 64 letters, digits, '.', '_' or '-'");
    r.nameRead = true;

    textfile::split(s.cut[1], ',', s.pieces);
    if (s.pieces.size() > 2)
        return bad(r, name + ": at most two public keys (the current and the next)");
    f.keyCount = 0;
    for (const std::string_view token : s.pieces) {
        const auto key = identity::parsePublicKey(token);
        if (!key)
            return bad(r, name + ": public key '" + std::string(token) + "' is not 64 hex digits");
        if (!identity::usable(*key))
            return bad(r, name + ": public key '" + std::string(token)
                              + "' is not a usable X25519 key (anyone could share its secrets)");
        if (f.keyCount == 1 && f.keys[0] == *key)
            return bad(r, name + ": the same public key twice");
        f.keys[f.keyCount++] = *key;
        r.keysRead = f.keyCount;
    }

    const auto role = parseRole(s.cut[2]);
    if (!role)
        return bad(r, name + ": role '" + std::string(s.cut[2]) + "' is neither 'controller' nor 'station'");
    f.role = *role;

    textfile::split(s.cut[3], ',', s.pieces);
    f.rules.clear();
    for (const std::string_view a : s.pieces) {
        std::string reason;
        auto rule = parseAddress(a, reason);
        if (!rule)
            return bad(r, name + ": address " + reason);
        f.rules.push_back(*rule);
    }

    f.recorders.reset();
    if (s.cut.size() == 5) {
        if (f.role != Role::Station)
            return bad(r, name + ": only a station has RECORDERS (a controller sends no status reports)");
        textfile::split(s.cut[4], ',', s.pieces);
        if (std::any_of(s.pieces.begin(), s.pieces.end(), [](std::string_view id) { return id.empty(); }))
            return bad(r, name + ": an empty recorder id in RECORDERS");
        f.recorders = s.cut[4];
    }
    return r.outcome = Read::Peer;
}

// Every line of a peers file in order, each checked, and the names and keys of the lines
// before it to tell a repeat: one pass, one hash table each, linear in the file. Lines are read
// a few at a time and their names and keys looked up together, the table slots fetched ahead:
// the tables of 100,000 peers do not fit a cache, and lookups that waited for memory one after
// the other would take most of the time. The problem reported is the first in the file's order,
// as if every line were read and looked up in turn.
class Scanner {
public:
    using Row = Lines::Row;

    explicit Scanner(std::string_view text)
        : m_text(text), m_lines(countLines(text)), m_names(m_lines), m_keys(2 * m_lines)
    {
        m_rows.reserve(m_lines);
    }

    // The next peer: true with fields(), line() and row() set; false at the end or at a problem.
    bool next()
    {
        if (m_next == m_count && !refill())
            return false;
        m_current = m_next++;
        return true;
    }

    const Fields &fields() const { return m_block[m_current].read.fields; }
    unsigned line() const { return m_block[m_current].line; }
    std::uint32_t row() const { return std::uint32_t(m_firstRow + m_current); }
    std::size_t lines() const { return m_lines; }
    const std::optional<Problem> &problem() const { return m_problem; }

    std::vector<Row> takeRows() { return std::move(m_rows); }
    FlatIndex takeKeys() { return std::move(m_keys); }

private:
    struct Pending {
        Read read;
        unsigned line = 0;
        std::uint32_t offset = 0;
        std::uint64_t nameHash = 0;
        std::array<std::uint64_t, 2> keyHashes{};
    };
    static constexpr std::size_t kBlock = 16;

    // Reads up to kBlock peers' lines, then looks up their repeats in order; false at the end
    // or at a problem.
    bool refill()
    {
        if (m_problem)
            return false;
        m_firstRow = m_rows.size();
        m_count = m_next = 0;
        bool badLine = false;
        while (m_count < kBlock && m_pos <= m_text.size()) {
            const std::size_t start = m_pos;
            const std::size_t end = std::min(m_text.find('\n', start), m_text.size());
            m_pos = end + 1;
            ++m_lineNo;
            Pending &p = m_block[m_count];
            if (readLine(m_text.substr(start, end - start), p.read, m_scratch) == Read::Blank)
                continue;
            p.line = m_lineNo;
            p.offset = std::uint32_t(start);
            ahead(p);
            if (p.read.outcome == Read::Bad) {
                badLine = true;
                break;
            }
            ++m_count;
        }
        for (std::size_t i = 0; i < m_count; ++i)
            if (!record(m_block[i], true, m_block[i].read.fields.keyCount))
                return false;
        if (badLine) {
            const Pending &p = m_block[m_count];
            if (record(p, p.read.nameRead, p.read.keysRead))
                m_problem = Problem{p.line, p.read.reason};
            return false;
        }
        return m_count > 0;
    }

    // The hashes of what the line's read gave, and their slots on their way to the cache.
    void ahead(Pending &p)
    {
        if (p.read.nameRead) {
            p.nameHash = hashText(p.read.fields.name);
            m_names.prefetch(p.nameHash);
        }
        for (std::size_t k = 0; k < p.read.keysRead; ++k) {
            const identity::PublicKey &key = p.read.fields.keys[k];
            p.keyHashes[k] = hashBytes(key.data(), key.size());
            m_keys.prefetch(p.keyHashes[k]);
        }
    }

    std::string_view nameOf(std::uint32_t row) const { return field(lineAt(m_text, m_rows[row].offset), 0); }

    // Looks up the line's name (when read) and its first `keys` keys among the lines before
    // it, then records them and the line; false at a repeat.
    bool record(const Pending &p, bool name, std::size_t keys)
    {
        const Fields &f = p.read.fields;
        const auto row = std::uint32_t(m_rows.size());
        if (row >= FlatIndex::kMaxRows) // more than 64 MiB of lines hold
            return fail(p.line, "more than " + std::to_string(FlatIndex::kMaxRows - 1) + " peers");
        if (name) {
            if (const auto other = m_names.find(p.nameHash, [&](std::uint32_t r) { return nameOf(r) == f.name; }))
                return fail(p.line, "name '" + std::string(f.name) + "' is already on line "
                                        + std::to_string(m_rows[*other].line));
            m_names.insert(p.nameHash, row);
        }
        for (std::size_t k = 0; k < keys; ++k) {
            const identity::PublicKey &key = f.keys[k];
            // r == row: this line's own first key, which the read told apart already.
            if (const auto other = m_keys.find(p.keyHashes[k], [&](std::uint32_t r) {
                    return r < row && lists(field(lineAt(m_text, m_rows[r].offset), 1), key);
                }))
                return fail(p.line, std::string(f.name) + ": public key already belongs to '"
                                        + std::string(nameOf(*other)) + "' (line "
                                        + std::to_string(m_rows[*other].line) + ")");
            m_keys.insert(p.keyHashes[k], row);
        }
        m_rows.push_back({p.offset, p.line, f.role});
        return true;
    }

    bool fail(unsigned line, std::string reason)
    {
        m_problem = Problem{line, std::move(reason)};
        return false;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    unsigned m_lineNo = 0;
    std::size_t m_lines = 0;
    std::optional<Problem> m_problem;
    std::vector<Row> m_rows;
    FlatIndex m_names, m_keys;
    std::array<Pending, kBlock + 1> m_block; // and the line with a problem
    std::size_t m_count = 0, m_next = 0, m_current = 0, m_firstRow = 0;
    Scratch m_scratch;
};

} // namespace

Parsed parse(std::string_view text)
{
    Scanner scanner(text);
    Table table;
    table.peers.reserve(scanner.lines());
    while (scanner.next())
        table.peers.push_back(scanner.fields().build(scanner.line()));
    if (scanner.problem())
        return {std::nullopt, *scanner.problem()};
    return {std::move(table), {}};
}

std::uint64_t Lines::hostHash(const std::array<std::uint8_t, 16> &ip, std::uint16_t port, bool anyPort)
{
    std::array<std::uint8_t, 19> bytes{};
    std::memcpy(bytes.data(), ip.data(), 16);
    bytes[16] = std::uint8_t(port >> 8);
    bytes[17] = std::uint8_t(port);
    bytes[18] = anyPort;
    return hashBytes(bytes.data(), bytes.size());
}

Scanned scan(std::shared_ptr<const std::string> text)
{
    auto lines = std::make_shared<Lines>();
    lines->m_text = std::move(text);
    Scanner scanner(*lines->m_text);
    // The single addresses are indexed once every line is read, their slots fetched ahead.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hosts;
    hosts.reserve(scanner.lines());
    while (scanner.next()) {
        const Fields &f = scanner.fields();
        const std::uint32_t row = scanner.row();
        for (std::size_t r = 0; r < lines->m_receivers.size(); ++r)
            if (receives(f.role, Request(r)) && lines->m_receivers[r]++ == 0)
                lines->m_firstReceiver[r] = row;
        for (const AddressRule &rule : f.rules) {
            if (rule.prefix < 128)
                lines->m_wide.push_back({row, rule});
            else
                hosts.emplace_back(Lines::hostHash(rule.ip, rule.port.value_or(0), !rule.port), row);
        }
    }
    if (scanner.problem())
        return {nullptr, *scanner.problem()};
    lines->m_rows = scanner.takeRows();
    lines->m_hosts = FlatIndex(hosts.size());
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i + kAhead < hosts.size())
            lines->m_hosts.prefetch(hosts[i + kAhead].first);
        lines->m_hosts.insert(hosts[i].first, hosts[i].second);
    }
    lines->m_keys = scanner.takeKeys();
    return {std::move(lines), {}};
}

Peer Lines::peer(std::uint32_t row) const
{
    // Read once already: it reads the same again.
    Read r;
    Scratch scratch;
    readLine(lineAt(*m_text, m_rows[row].offset), r, scratch);
    return r.fields.build(m_rows[row].line);
}

std::optional<std::uint32_t> Lines::find(const identity::PublicKey &key) const
{
    return m_keys.find(hashBytes(key.data(), key.size()), [&](std::uint32_t r) {
        return lists(field(lineAt(*m_text, m_rows[r].offset), 1), key);
    });
}

} // namespace vaduv::peers
