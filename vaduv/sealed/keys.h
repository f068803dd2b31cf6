// SPDX-License-Identifier: MIT
// The process's key configuration: none (plain datagrams, as without this feature), a key
// ring (sealed datagrams only), or an error that makes every send and Enable fail closed.
#ifndef VADUV_KEYS_H
#define VADUV_KEYS_H

#include "seal.h"

#include <cstdint>
#include <memory>

namespace vaduv::keys {

// The environment variable naming the key file, read once at first use.
inline constexpr char kKeyFileVariable[] = "VADUV_KEY_FILE";

struct State {
    int error = 0;                               // a VADUV_ERR_KEY_* code: refuse to work
    std::shared_ptr<const seal::KeyRing> ring;   // null and no error: unkeyed
};

// What to use now. The first call reads the key file named by VADUV_KEY_FILE, unless
// set() came first. The variable set but empty is a missing file, never "no key".
State current();

// The same for this thread without a lock in the common case: a copy refreshed when the
// configuration changed. The reference stays valid until this thread calls cached() again;
// a replaced key ring stays alive (and unwiped) until each thread holding it so calls again
// or ends, except the thread that replaced it, which set() lets go at once.
const State &cached();

// Replaces the configuration (the key file is then never read). key and next null: unkeyed.
// Returns VADUV_OK; VADUV_ERR_KEY_NEXT_ONLY for a next key without a key, changing nothing;
// VADUV_ERR_KEY_UNSUPPORTED without libsodium (and then refuses to work, so a caller who
// ignores the result never sends in clear what it meant to seal).
int set(const std::uint8_t *key, const std::uint8_t *next);

// Reads a key file: a regular file without permissions for group or others, holding one or
// two keys (seal::parseKeyText). VADUV_OK or a VADUV_ERR_KEY_* code.
int readKeyFile(const char *path, seal::KeyRing &ring);

// The bytes sealing adds to a datagram under the current configuration (0 when unkeyed).
std::size_t overhead();

} // namespace vaduv::keys

#endif // VADUV_KEYS_H
