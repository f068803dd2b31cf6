// SPDX-License-Identifier: MIT
// A sealed datagram made by hand from the wire layout in docs/protocol.md, with libsodium
// alone and none of the library's sealing code: what a second implementation would send. It
// also makes what the library refuses to seal (a datagram larger than 1232 bytes).
#ifndef TESTS_VADUV_HAND_SEAL_H
#define TESTS_VADUV_HAND_SEAL_H

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vaduv::test {

// to: the 16-byte address and 2-byte port a request is sent to; empty for an answer. The
// nonce is random unless given.
inline std::vector<std::uint8_t> sealByHand(const std::array<std::uint8_t, 32> &key,
                                            std::uint8_t keyId, const std::vector<std::uint8_t> &to,
                                            std::uint64_t instance, std::int64_t stamp,
                                            const std::vector<std::uint8_t> &plain,
                                            const std::array<std::uint8_t, 24> *given = nullptr)
{
    std::vector<std::uint8_t> outer = {'V', 'D', 3, keyId};
    std::array<std::uint8_t, 24> nonce;
    if (given)
        nonce = *given;
    else
        ::randombytes_buf(nonce.data(), nonce.size());
    outer.insert(outer.end(), nonce.begin(), nonce.end());
    std::vector<std::uint8_t> associated = outer;
    associated.insert(associated.end(), to.begin(), to.end());
    std::vector<std::uint8_t> inner;
    for (int i = 7; i >= 0; --i)
        inner.push_back(std::uint8_t(instance >> (8 * i)));
    for (int i = 7; i >= 0; --i)
        inner.push_back(std::uint8_t(std::uint64_t(stamp) >> (8 * i)));
    inner.insert(inner.end(), plain.begin(), plain.end());
    std::vector<std::uint8_t> out = outer;
    out.resize(outer.size() + inner.size() + 16);
    unsigned long long n = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + outer.size(), &n, inner.data(),
                                                 inner.size(), associated.data(),
                                                 associated.size(), nullptr, nonce.data(),
                                                 key.data());
    out.resize(outer.size() + std::size_t(n));
    return out;
}

} // namespace vaduv::test

#endif
