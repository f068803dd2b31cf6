// SPDX-License-Identifier: MIT
// The texts that differ between the systems, in one table: what a refused key, identity or
// peers file must be and the command that makes it so (chmod and directory modes on POSIX,
// icacls and access lists on Windows), and what the command-line peer's help says about new
// files and about text on the command line. The library's errors and the peer's help take
// them from here; the commands that name a file or a folder are completed by the platform
// layer (platform::refusalFix), which knows which one is at fault.
#ifndef VADUV_PLATFORM_TEXTS_H
#define VADUV_PLATFORM_TEXTS_H

#include "platform.h"

#include <string>
#include <string_view>

namespace vaduv::platform {

struct Texts {
    // The rules a private file (key, identity, peers) may break, and what fixes each: FILE and
    // FOLDER stand for the file and the folder at fault (platform::refusalFix fills them in).
    const char *privateFile;
    const char *privateFileFix;
    const char *ownedFile;
    const char *ownedFileFix;
    const char *safeFolder;
    const char *safeFolderFix;
    // keygen's help: how the new file is kept from others.
    const char *newFileAccess;
    // The help's footer: how texts on the command line are read and received ones shown.
    const char *textEncoding;
    // A text option Windows-1252 cannot carry.
    const char *badText;
    // Where the manual pages are: the peer's own, and the peers file's format.
    const char *programManual;
    const char *peersManual;
};

#ifdef _WIN32
inline constexpr Texts kTexts{
    "must be a regular file that no one but its owner, SYSTEM and Administrators may open",
    "icacls FILE /inheritance:r /grant:r \"%USERNAME%:F\" \"*S-1-5-18:F\" \"*S-1-5-32-544:F\"",
    "must belong to the user running the program, SYSTEM or Administrators",
    "takeown /f FILE",
    "sits in a folder others may change (its own lets others add, replace or delete names, or "
    "one above it lets them replace names)",
    "make the folder yours: icacls FOLDER /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\" "
    "\"*S-1-5-18:(OI)(CI)F\" \"*S-1-5-32-544:(OI)(CI)F\"",
    "an access list for you, SYSTEM and Administrators alone",
    "Texts on the command line are read as Unicode and sent in Windows-1252; received texts\n"
    "are written in UTF-8 (the console's output code page is set to UTF-8).\n",
    "holds a character that Windows-1252 cannot",
    "doc\\vaduv.1.txt in the zip",
    "doc\\vaduv-peers.5.txt in the zip",
};
#else
inline constexpr Texts kTexts{
    "must be a regular file that only its owner may read or write",
    "chmod 600 FILE",
    "must belong to the user running the program (or to root)",
    "as root: chown \"$USER\" FILE",
    "sits in a directory others may change (its own, or one above it)",
    "keep it in a directory of your own, not writable by group or others",
    "mode 0600",
    "Texts are taken as UTF-8 and sent in Windows-1252; received texts are shown in UTF-8.\n",
    "not UTF-8 text that Windows-1252 can hold",
    "vaduv(1)",
    "vaduv-peers(5)",
};
#endif

// "RULE: FIX", the form of every refusal.
inline std::string ruleAndFix(std::string_view rule, std::string_view fix)
{
    return std::string(rule) + ": " + std::string(fix);
}

// text with each placeholder word (FILE, FOLDER) replaced by path.
inline std::string withPath(std::string text, std::string_view word, std::string_view path)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + path.size()))
        text.replace(at, word.size(), path);
    return text;
}

// The rule a refused file breaks (status: NotPrivate, NotOwned or UnsafeDirectory), with the
// fix for path: "RULE: FIX".
inline std::string refusalReason(FileStatus status, const char *path)
{
    const char *rule = status == FileStatus::NotPrivate ? kTexts.privateFile
        : status == FileStatus::NotOwned                ? kTexts.ownedFile
                                                        : kTexts.safeFolder;
    return ruleAndFix(rule, refusalFix(status, path));
}

} // namespace vaduv::platform

#endif // VADUV_PLATFORM_TEXTS_H
