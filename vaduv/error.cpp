// SPDX-License-Identifier: MIT
#include "error.h"

#include "per_thread.h"
#include "platform_texts.h"

#include <array>
#include <string>

namespace vaduv {
namespace {
// Each thread has its own code, so a failure on one thread does not change what lastError()
// returns on another.
thread_local int t_error = VADUV_OK;
// The text that belongs to t_error. fail() and clearError() change the two together, so a detail
// never outlives the code it explains.
std::string &detailText()
{
    return perThread<std::string>();
}

// The rules of the private files in this system's own terms (platform_texts.h), made once.
enum FileRule { KeyPrivate, KeyOwned, KeyFolder, IdentityPrivate };
// The strings are static, so the pointer stays good after the return, as errorText() needs. They
// are built on the first call, and the language makes other threads wait until that is done.
const char *fileRule(FileRule rule)
{
    using platform::kTexts;
    // The order must match FileRule, whose value is the index: KeyFolder is 2 and picks the third
    // text. A new rule needs its text at the same position and a larger array size.
    static const std::array<std::string, 4> texts{
        "key file " + platform::ruleAndFix(kTexts.privateFile, kTexts.privateFileFix),
        "key file " + platform::ruleAndFix(kTexts.ownedFile, kTexts.ownedFileFix),
        "key file " + platform::ruleAndFix(kTexts.safeFolder, kTexts.safeFolderFix),
        "identity file " + platform::ruleAndFix(kTexts.privateFile, kTexts.privateFileFix)};
    return texts[rule].c_str();
}
} // namespace

// Empties the detail so that the text of an earlier failure is not shown with this code. The
// result is always -1, which lets a caller record the error and return in one statement.
int fail(int code)
{
    t_error = code;
    detailText().clear();
    return -1;
}

// Takes the detail by value and moves it into the thread's string, replacing the earlier one.
int fail(int code, std::string detail)
{
    t_error = code;
    detailText() = std::move(detail);
    return -1;
}

// Afterwards lastErrorDetail() gives an empty string, not null.
void clearError()
{
    t_error = VADUV_OK;
    detailText().clear();
}

// Reading does not reset the code: it stays until the next fail() or clearError() on this thread.
int lastError()
{
    return t_error;
}

// Points into the thread's own string, so the next fail() or clearError() on this thread may
// change or free what it points to. Copy the text to keep it longer.
const char *lastErrorDetail()
{
    return detailText().c_str();
}

// Depends on the code alone, not on the calling thread's last error, so any code can be looked up
// at any time. Each result is a literal or a static string, which the caller must not free.
const char *errorText(int code)
{
    switch (code) {
    case VADUV_OK: return "success";
    case VADUV_ERR_BAD_ADDRESS: return "address refused (malformed, unspecified, multicast or broadcast)";
    case VADUV_ERR_UNRESOLVED: return "host name did not resolve in time";
    case VADUV_ERR_TOO_LONG: return "texts too long for one datagram";
    case VADUV_ERR_TOO_LONG_RECORDER_ID: return "texts too long for one datagram (at the recorder ID)";
    case VADUV_ERR_TOO_LONG_EXTENSION: return "texts too long for one datagram (at the extension)";
    case VADUV_ERR_TOO_LONG_USER: return "texts too long for one datagram (at the user)";
    case VADUV_ERR_TOO_LONG_COMMENT: return "texts too long for one datagram (at the comment)";
    case VADUV_ERR_TOO_LONG_DIALED_NUMBER: return "texts too long for one datagram (at the dialed number)";
    case VADUV_ERR_TOO_LONG_CALLER_ID: return "texts too long for one datagram (at the caller ID)";
    case VADUV_ERR_NO_ANSWER: return "no answer within the give-up time";
    case VADUV_ERR_PORT_IN_USE: return "port in use";
    case VADUV_ERR_PERMISSION: return "permission denied";
    case VADUV_ERR_SYSTEM: return "system error";
    case VADUV_ERR_BUSY: return "listener is stopping";
    case VADUV_ERR_KEY_MISSING: return "key file missing or unreadable";
    case VADUV_ERR_KEY_MALFORMED: return "key file malformed (one or two keys of 64 hex digits expected)";
    // Not a literal like its neighbours, because the wording of the file rules comes from the
    // platform's own texts.
    case VADUV_ERR_KEY_PERMISSIONS: return fileRule(KeyPrivate);
    case VADUV_ERR_KEY_UNSUPPORTED: return "a key is configured but this build of the library cannot seal (no libsodium)";
    case VADUV_ERR_NO_ANSWER_KEYED: return "no answer within the give-up time (the link is sealed: the peer may hold a different key or identity, or none, or speak another version of it)";
    case VADUV_ERR_RESTARTED: return "the listener restarted while the request was in flight: it may have run";
    case VADUV_ERR_KEY_OWNER: return fileRule(KeyOwned);
    case VADUV_ERR_KEY_DIRECTORY: return fileRule(KeyFolder);
    case VADUV_ERR_KEY_NEXT_ONLY: return "a next key was given without a key to seal with";
    case VADUV_ERR_IDENTITY_MISSING: return "identity file missing or unreadable";
    case VADUV_ERR_IDENTITY_MALFORMED: return "identity file malformed (one or two lines 'identity' and 64 hex digits expected)";
    // The same rule and remedy as for KeyPrivate, but the text begins with "identity file" so the
    // user knows which file to correct.
    case VADUV_ERR_IDENTITY_PERMISSIONS: return fileRule(IdentityPrivate);
    case VADUV_ERR_IDENTITY_INCOMPLETE: return "an identity file and a peers file go together: one is configured without the other";
    case VADUV_ERR_PEERS_FILE: return "peers file missing, malformed or open to others";
    case VADUV_ERR_NO_PEER: return "no peer in the peers file takes this request at this destination";
    case VADUV_ERR_AMBIGUOUS_PEER: return "more than one peer in the peers file covers this destination";
    // Catches every number without a case, so the result is never null. A newly added code reads
    // as this until it gets its own case above.
    default: return "unknown error";
    }
}

} // namespace vaduv
