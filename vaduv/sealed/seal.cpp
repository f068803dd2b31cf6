// SPDX-License-Identifier: MIT
#include "seal.h"
#include "../text_file.h"
#include "hex.h"

#include <cstring>

#if VADUV_WITH_SODIUM
#include <sodium.h>
#endif

namespace vaduv::seal {

KeyRing::~KeyRing()
{
#if VADUV_WITH_SODIUM
    ::sodium_memzero(current.bytes.data(), current.bytes.size());
    if (next)
        ::sodium_memzero(next->bytes.data(), next->bytes.size());
#else
    // Nothing secret is ever held without libsodium, but leave no key behind either way.
    std::memset(current.bytes.data(), 0, current.bytes.size());
    if (next)
        std::memset(next->bytes.data(), 0, next->bytes.size());
#endif
}

bool available()
{
#if VADUV_WITH_SODIUM
    static const bool ok = ::sodium_init() >= 0;
    return ok;
#else
    return false;
#endif
}

Key makeKey(std::span<const std::uint8_t, kKeySize> bytes)
{
    Key k;
    std::memcpy(k.bytes.data(), bytes.data(), kKeySize);
#if VADUV_WITH_SODIUM
    // The id is a hash of the key: it names the key without telling anything about it.
    static constexpr char kLabel[] = "vaduv key id";
    std::uint8_t digest[crypto_generichash_BYTES];
    ::crypto_generichash(digest, sizeof digest, k.bytes.data(), k.bytes.size(),
                         reinterpret_cast<const unsigned char *>(kLabel), sizeof kLabel - 1);
    k.id = digest[0];
#endif
    return k;
}

KeyBytes randomKey()
{
    KeyBytes k{};
#if VADUV_WITH_SODIUM
    if (available())
        ::randombytes_buf(k.data(), k.size());
#endif
    return k;
}

std::optional<KeyRing> parseKeyText(std::string_view text)
{
    const auto keys = textfile::fields(text, " \t\r\n");
    const std::size_t count = keys.size();
    if (count == 0 || count > 2)
        return std::nullopt; // the current key, and the next one perhaps
    KeyRing ring;
    auto current = hex::parse<kKeySize>(keys[0]);
    if (!current)
        return std::nullopt;
    ring.current = makeKey(*current);
    if (count == 2) {
        auto next = hex::parse<kKeySize>(keys[1]);
        if (!next)
            return std::nullopt;
        ring.next = makeKey(*next);
    }
    return ring;
}

std::string keyText(const KeyBytes &key) { return hex::text(key) + '\n'; }

} // namespace vaduv::seal
