/* SPDX-License-Identifier: MIT */
/*
 * vaduv: steering call recording over UDP.
 *
 * The C interface shared by the library and the programs that bind it.
 *
 * Texts are zero-terminated 8-bit strings in the ANSI code page (Windows-1252),
 * owned by the caller and read only for the duration of the call. A null text
 * counts as an empty one. Every int16_t result is -1 on failure.
 *
 * Handlers are called on the library's receiver thread, one at a time in the
 * whole process (also while a handler's vaduv_Enable moves the listener), in the
 * order the datagrams arrive. The texts they receive are never null and live
 * only until the handler returns: copy what you keep.
 *
 * A handler is a synchronous callback, and these are its rules:
 *  - It must return. While it runs no other request is handled, and vaduv_Disable,
 *    vaduv_Enable from another thread and process exit wait for it: a handler that
 *    blocks forever blocks them forever.
 *  - It must not wait for its own listener: a vaduv_Ping or request to this
 *    process's own port from inside a handler cannot be answered until the handler
 *    returns, so it waits about 2 s and returns -1. Hand such work to another thread.
 *  - It may call vaduv_SetCallback, vaduv_Disable and vaduv_Enable (which return at
 *    once; the listener stops when the handler returns), and send to other peers.
 *
 * A request arriving while the slot for its kind (command or status) is null is
 * neither acknowledged nor remembered: its sender gets -1 (or, should a handler be
 * registered while it retransmits, a 0 for a request that was handled). Pings are
 * answered whatever the slots hold.
 *
 * A process that forks keeps its listener; the child has none, gets its own
 * sender id, and nothing it does (exit included) touches the parent's sockets.
 *
 * With VADUV_DEBUG=1 in the environment the library writes one line to stderr for
 * each notable event (a datagram dropped and why, a retransmission, a give-up).
 */
#ifndef VADUV_DEFINES_H
#define VADUV_DEFINES_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#  define VADUV_CALL __stdcall
#else
#  define VADUV_CALL
#endif

#if defined(_WIN32)
#  if defined(VADUV_BUILDING)
#    define VADUV_API __declspec(dllexport)
#  else
#    define VADUV_API __declspec(dllimport)
#  endif
#elif defined(VADUV_BUILDING)
#  define VADUV_API __attribute__((visibility("default")))
#else
#  define VADUV_API
#endif

/* The command text a handler receives: which request arrived. */
#define VADUV_CMD_RECORD     "record"      /* start recording (vaduv_StartRec) */
#define VADUV_CMD_STOP_REC   "stop_rec"    /* stop recording (vaduv_StopRec) */
#define VADUV_CMD_SET_FIELDS "set_fields"  /* the call's data alone (vaduv_SetFields) */
#define VADUV_CMD_STATUS     "status"      /* a status report (vaduv_SendStatus) */

/* The most text one request carries: the six texts of a start, stop or set-fields
 * request together, and the two of a status report together (bytes, without
 * terminators). One byte more is refused with -1 (VADUV_ERR_TOO_LONG...), never
 * truncated. With a key (vaduv_SetKey) each room is VADUV_SEAL_OVERHEAD bytes less. */
#define VADUV_CALL_TEXT_ROOM   1196
#define VADUV_STATUS_TEXT_ROOM 1206
#define VADUV_SEAL_OVERHEAD    60

/* Call types: what vaduv_StartRec, vaduv_StopRec and vaduv_SetFields pass. A receiver reads
 * any value other than VADUV_CALL_INCOMING as outgoing. */
enum {
    VADUV_CALL_INCOMING = 0,
    VADUV_CALL_OUTGOING = 1
};

/* Status codes a recorder reports with vaduv_SendStatus. Other values travel unchanged;
 * what they mean is up to the two peers. */
enum {
    VADUV_STATUS_INITIAL = 0,        /* off, not recording: before any command arrived */
    VADUV_STATUS_RECORDING = 1,      /* on, recording: after VADUV_CMD_RECORD */
    VADUV_STATUS_DISABLED = 2,       /* disabled */
    VADUV_STATUS_NOT_RECORDING = 3,  /* on, not recording: after VADUV_CMD_STOP_REC */
    VADUV_STATUS_OFF = 4             /* off, not recording */
};

#ifdef __cplusplus
extern "C" {
#endif

/* A start, stop or set-fields request arrived (VADUV_CMD_RECORD, VADUV_CMD_STOP_REC,
 * VADUV_CMD_SET_FIELDS). */
typedef void (VADUV_CALL *TCommandCallback)(const char *command, const char *recorderId,
    int16_t channel, const char *extension, const char *user, const char *comment,
    const char *dialedNumber, const char *callerId, int16_t callType);

/* A status report arrived (command VADUV_CMD_STATUS). */
typedef void (VADUV_CALL *TStatusCallback)(const char *command, const char *recorderId,
    int32_t channel, const char *extension, int16_t status);

/* Listens on localPort (IPv4 and IPv6); a second call moves the listener to the new port.
 * -1 when the port cannot be bound (in use, not permitted): then nothing listens. */
VADUV_API int16_t VADUV_CALL vaduv_Enable(uint16_t localPort);
/* Stops the listener; once it returns no handler runs. Harmless when nothing listens.
 * Called from inside a handler it returns at once; the listener stops when the handler does. */
VADUV_API int16_t VADUV_CALL vaduv_Disable(void);
/* Either handler may be null; a null slot is never called. Any thread, any time. */
VADUV_API void VADUV_CALL vaduv_SetCallback(TCommandCallback onCommand, TStatusCallback onStatus);

/* ip: an IPv4 or IPv6 address, or a host name; a name's look-up counts against the same
 * give-up time of about 2 s ("localhost" and names under ".localhost" are the loopback
 * address, asked of no resolver; a name in the hosts file is read from it, never waiting
 * behind names the system resolver is stuck on). Unspecified (0.0.0.0, ::), multicast and broadcast
 * addresses are refused at once with -1 (VADUV_ERR_BAD_ADDRESS).
 * Round-trip time in milliseconds (0..32767), or -1 when no answer came. */
VADUV_API int16_t VADUV_CALL vaduv_Ping(const char *ip, uint16_t port);
VADUV_API int16_t VADUV_CALL vaduv_SendStatus(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, int16_t status);
/* 0 once the peer acknowledged the request, -1 when it was not sent or not acknowledged
 * (bad address, texts too long for one datagram: refused, never truncated, or no
 * acknowledgement within about 2 s). Any thread, any number at once.
 * -1 after sending means "not confirmed": the request ran only if a copy arrived before its
 * deadline and every acknowledgement was lost. With a key that deadline is 2.5 s after the
 * first send (the give-up and an allowance): a copy held on the way and delivered later never
 * runs. VADUV_ERR_RESTARTED says the listener was bound anew while the request was in flight:
 * the earlier instance may have run it. */
VADUV_API int16_t VADUV_CALL vaduv_StartRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);
VADUV_API int16_t VADUV_CALL vaduv_StopRec(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);
VADUV_API int16_t VADUV_CALL vaduv_SetFields(const char *ip, uint16_t port,
    const char *recorderId, int32_t channel, const char *extension, const char *user,
    const char *comment, const char *dialedNumber, const char *callerId, int32_t callType);

/* Why the last entry point called on this thread failed: every entry point except
 * vaduv_SetCallback, vaduv_LastError, vaduv_StrError and the two version queries sets it, to
 * VADUV_OK when it succeeds.
 * Thread-local, like errno: another thread's calls never change it. */
enum {
    VADUV_OK = 0,
    VADUV_ERR_BAD_ADDRESS = 1,    /* not an address the library sends to (malformed, unspecified, multicast, broadcast) */
    VADUV_ERR_UNRESOLVED = 2,     /* a host name that did not resolve within the give-up time */
    VADUV_ERR_TOO_LONG = 3,       /* the texts do not fit one datagram (refused, never truncated) */
    VADUV_ERR_TOO_LONG_RECORDER_ID = 4,   /* ... and this field is where the room ran out */
    VADUV_ERR_TOO_LONG_EXTENSION = 5,
    VADUV_ERR_TOO_LONG_USER = 6,
    VADUV_ERR_TOO_LONG_COMMENT = 7,
    VADUV_ERR_TOO_LONG_DIALED_NUMBER = 8,
    VADUV_ERR_TOO_LONG_CALLER_ID = 9,
    VADUV_ERR_NO_ANSWER = 10,     /* no acknowledgement or pong within the give-up time */
    VADUV_ERR_PORT_IN_USE = 11,   /* the listener's port is taken */
    VADUV_ERR_PERMISSION = 12,    /* the system refused (e.g. a port below 1024) */
    VADUV_ERR_SYSTEM = 13,        /* any other failure of the system (sockets, threads, memory) */
    VADUV_ERR_BUSY = 14,          /* the call came from a handler while its listener was stopping */
    VADUV_ERR_KEY_MISSING = 15,   /* the key file (VADUV_KEY_FILE) is absent or cannot be read */
    VADUV_ERR_KEY_MALFORMED = 16, /* the key file does not hold one or two keys of 64 hex digits */
    VADUV_ERR_KEY_PERMISSIONS = 17, /* the key file is open to group or others (or not a file) */
    VADUV_ERR_KEY_UNSUPPORTED = 18, /* a key is configured but this build cannot seal */
    VADUV_ERR_NO_ANSWER_KEYED = 19, /* no answer, and a key is in use: the peer's may differ */
    VADUV_ERR_RESTARTED = 20,       /* sealed: the listener was bound anew (restart, Disable and
                                     * Enable) while the request was in flight: it may have run */
    VADUV_ERR_KEY_OWNER = 25,     /* the key file belongs to another user (neither ours nor root's) */
    VADUV_ERR_KEY_DIRECTORY = 26, /* the key file's directory, or one above it, others may change */
    VADUV_ERR_KEY_NEXT_ONLY = 27, /* vaduv_SetKey: a next key without a key to seal with */
    VADUV_ERR_IDENTITY_MISSING = 30,     /* the identity file (VADUV_IDENTITY_FILE) is absent or cannot be read */
    VADUV_ERR_IDENTITY_MALFORMED = 31,   /* the identity file does not hold one or two private keys */
    VADUV_ERR_IDENTITY_PERMISSIONS = 32, /* the identity file is open to group or others (or not a file) */
    VADUV_ERR_IDENTITY_INCOMPLETE = 33,  /* an identity file without a peers file, or the other way round */
    VADUV_ERR_PEERS_FILE = 34,           /* the peers file (VADUV_PEERS_FILE) is absent, malformed or open to others */
    VADUV_ERR_NO_PEER = 35,              /* no peer in the peers file takes this request at this destination */
    VADUV_ERR_AMBIGUOUS_PEER = 36        /* more than one peer in the peers file covers this destination */
};

/* Seals every datagram with a pre-shared key of VADUV_KEY_BYTES bytes: from then on only
 * sealed datagrams are sent and accepted (pings included), by the senders and the listener
 * alike. nextKey (may be null) is accepted as well, for a rotation without downtime; key
 * is the one this process's handshakes use. Every session made under the keys before ends. vaduv_SetKey(NULL, NULL) goes back to plain datagrams; a nextKey without a key is
 * refused (-1, VADUV_ERR_KEY_NEXT_ONLY) and changes nothing. Without this call the library
 * reads the key file named by the environment variable VADUV_KEY_FILE once, at first use; a
 * file that is missing (or a variable set but empty), malformed, open to group or others,
 * owned by another user or kept in a directory others may change makes vaduv_Enable and
 * every sender fail (never send in clear). The bytes are copied; the library wipes its copy
 * when it is replaced or released. -1 (VADUV_ERR_KEY_UNSUPPORTED) when the library was built
 * without sealing: then every sender and vaduv_Enable fail too. */
#define VADUV_KEY_BYTES 32
VADUV_API int16_t VADUV_CALL vaduv_SetKey(const uint8_t *key, const uint8_t *nextKey);

/* Identities: this peer's own key pair and the peers it talks to, each peer known by its own
 * public key, instead of one key shared by every peer (see vaduv-peers(5)). identityFile holds
 * this peer's private key ("vaduv keygen --identity"), peersFile the other peers: their public
 * keys, roles (a controller sends start, stop and set-fields; a station sends status reports)
 * and addresses. Both files must give group and others no permission. From then on every
 * datagram goes in a session with one listed peer, and a listener runs only what a listed peer may send
 * from an address it may use. The peers file is looked at again once a second: a peer removed
 * from it is refused from then on; a changed file that is malformed leaves the last good one
 * in use, one that is missing or unsafe refuses every peer until it is mended
 * (vaduv_PeersFileState tells which, and why). A pre-shared key (vaduv_SetKey,
 * VADUV_KEY_FILE), when there is one too, is mixed into every handshake, both keys of its
 * ring during a rotation. Every session made under the configuration before ends.
 * Both null: identities off (here, and only here, a null text is not an empty one). An empty
 * name is a missing file (VADUV_ERR_IDENTITY_MISSING, VADUV_ERR_PEERS_FILE), and one file
 * without the other is VADUV_ERR_IDENTITY_INCOMPLETE: never identities off. Without this call
 * the library reads VADUV_IDENTITY_FILE and VADUV_PEERS_FILE once, at first use; a variable
 * set but empty is a missing file, only an unset one means none. -1 (VADUV_ERR_IDENTITY_*, VADUV_ERR_PEERS_FILE,
 * VADUV_ERR_KEY_UNSUPPORTED) when the files cannot be used: then every sender and vaduv_Enable
 * fail too, and nothing is sent in clear. */
VADUV_API int16_t VADUV_CALL vaduv_SetIdentity(const char *identityFile, const char *peersFile);

/* What the library makes of its peers file now, for a monitor (states below). The file is
 * looked at once a second by a thread of the library, whether or not anything is sent or
 * received. line (may be null) receives the line of the problem, 0 for the file as a whole or
 * none; reason (may be null) receives at most reasonSize bytes of an English text saying what
 * is wrong, zero-terminated ("" when nothing is). -1 when identities are configured but cannot
 * be used at all (vaduv_LastError and vaduv_LastErrorDetail say why: the identity file, say). */
enum {
    VADUV_PEERS_OFF = 0,     /* no identities */
    VADUV_PEERS_GOOD = 1,    /* the file as it stands is in force */
    VADUV_PEERS_REFUSED = 2, /* malformed: the last good file stays in force (if there was one) */
    VADUV_PEERS_CLOSED = 3   /* missing, or open to others, owned by another user or kept in a
                              * folder others may change: every peer is refused until it is mended */
};
VADUV_API int32_t VADUV_CALL vaduv_PeersFileState(uint32_t *line, char *reason, uint32_t reasonSize);
/* What a listener would make of the peers file at peersFile now, before it is put in place:
 * VADUV_PEERS_GOOD, VADUV_PEERS_REFUSED (malformed, or it lists this peer's own key) or
 * VADUV_PEERS_CLOSED (missing or unsafe), with line and reason as above. Changes nothing. */
VADUV_API int32_t VADUV_CALL vaduv_CheckPeersFile(const char *peersFile, uint32_t *line, char *reason,
    uint32_t reasonSize);

/* The reason for this thread's last failure (see above), VADUV_OK after a success. */
VADUV_API int VADUV_CALL vaduv_LastError(void);
/* What this thread's last failure adds to its reason code, in English: the line of a peers
 * file and what is wrong with it, the peers a destination matched. "" when nothing; never
 * null. Valid until this thread's next call into the library. */
VADUV_API const char *VADUV_CALL vaduv_LastErrorDetail(void);
/* A short English text for a reason code; never null, also for an unknown code. The text is
 * static: never free it. */
VADUV_API const char *VADUV_CALL vaduv_StrError(int code);

/* The release of the library that is loaded, which may be newer than the headers a program
 * was built with (<vaduv/version.h>): 0xMMmmpp like VADUV_VERSION_HEX. */
VADUV_API uint32_t VADUV_CALL vaduv_Version(void);
/* The same as text, e.g. "1.0.0"; static, never free it. */
VADUV_API const char *VADUV_CALL vaduv_VersionString(void);

#ifdef __cplusplus
}
#endif

#endif /* VADUV_DEFINES_H */
