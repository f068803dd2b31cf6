// SPDX-License-Identifier: MIT
// The process's key configuration: none (plain datagrams, as without this feature), a key
// ring (sealed datagrams only, in sessions of NNpsk0), identities (sessions of IK with each
// listed peer, IKpsk2 with the ring's key when there is one too), or an error that makes every
// send and Enable fail closed.
#ifndef VADUV_KEYS_H
#define VADUV_KEYS_H

#include "peers_watch.h"
#include "seal.h"
#include "session_cache.h"
#include "session_request.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vaduv::keys {

// The environment variables naming the key file, this peer's identity file and its peers
// file, read once at first use. The last two go together.
inline constexpr char kKeyFileVariable[] = "VADUV_KEY_FILE";
inline constexpr char kIdentityFileVariable[] = "VADUV_IDENTITY_FILE";
inline constexpr char kPeersFileVariable[] = "VADUV_PEERS_FILE";

// A sender's sessions made under one configuration, shared by every thread of the process:
// they end with it (SetKey, SetIdentity), and a forked child starts without any, for two
// processes sending with one session's keys and counters would reuse its nonces.
struct Sessions {
    sealed::SessionCache cache;
    sealed::CookieJar cookies;
};

struct State {
    int error = 0;                               // a VADUV_ERR_KEY_* or _IDENTITY_* code: refuse to work
    std::string detail;                          // with error: which file, and what is wrong with it
    std::shared_ptr<const seal::KeyRing> ring;   // null, no error and no peers: unkeyed
    std::shared_ptr<peerswatch::PeersWatch> peers; // identities: the peers file, kept current
    std::shared_ptr<Sessions> sessions;          // sealing: a sender's sessions under this configuration
    // Counts configurations: a listener's sessions made under an older one end.
    std::uint64_t generation = 0;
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

// Replaces the identity part of the configuration (the two variables are then never read):
// both null, none. Returns VADUV_OK, or the code that now makes everything fail closed
// (a VADUV_ERR_IDENTITY_* code, VADUV_ERR_PEERS_FILE until the peers file can be used, or
// VADUV_ERR_KEY_UNSUPPORTED), with detail saying what is wrong.
int setIdentity(const char *identityFile, const char *peersFile, std::string &detail);

// What vaduv_PeersFileState reports: the state (a VADUV_PEERS_* value), or -1 with error and
// detail when the configuration cannot be used at all.
struct PeersReport {
    int state = 0;
    int error = 0;
    std::string detail;
    peers::Problem problem;
};
PeersReport peersReport();
// What a listener of this process would make of the peers file at path now.
PeersReport checkPeersFile(const char *path);

// Reads a key file: a regular file without permissions for group or others, holding one or
// two keys (seal::parseKeyText). VADUV_OK or a VADUV_ERR_KEY_* code.
int readKeyFile(const char *path, seal::KeyRing &ring, std::string *detail = nullptr);

// The bytes sealing adds to a datagram under the current configuration (0 when unkeyed; the
// same with identities as with a key).
std::size_t overhead();

} // namespace vaduv::keys

#endif // VADUV_KEYS_H
