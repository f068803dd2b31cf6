// SPDX-License-Identifier: MIT
// Bytes that must not outlive their use: wiped when destroyed or overwritten, in a way the
// compiler may not remove as a dead store.
#ifndef VADUV_SEALED_SECRET_H
#define VADUV_SEALED_SECRET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vaduv::secret {

inline void wipe(void *p, std::size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0;
}

// 32 secret bytes (a private key, a shared secret): copies are fine, each copy wipes itself.
template <std::size_t N>
struct Bytes {
    std::array<std::uint8_t, N> b{};

    Bytes() = default;
    explicit Bytes(const std::array<std::uint8_t, N> &bytes) : b(bytes) {}
    Bytes(const Bytes &) = default;
    Bytes &operator=(const Bytes &o)
    {
        if (this != &o)
            b = o.b;
        return *this;
    }
    ~Bytes() { wipe(b.data(), b.size()); }

    const std::uint8_t *data() const { return b.data(); }
    std::uint8_t *data() { return b.data(); }
    static constexpr std::size_t size() { return N; }
    // Constant time: secrets are never compared by their first differing byte.
    bool operator==(const Bytes &o) const
    {
        unsigned char d = 0;
        for (std::size_t i = 0; i < N; ++i)
            d |= b[i] ^ o.b[i];
        return d == 0;
    }
};

} // namespace vaduv::secret

#endif // VADUV_SEALED_SECRET_H
