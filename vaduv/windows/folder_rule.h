// SPDX-License-Identifier: MIT
// The folder rule on Windows, POSIX's directory rule in access-list terms: a key, identity or
// peers file is refused when its own folder lets anyone but its owner, Administrators and
// SYSTEM create, replace or delete names in it, or a folder above it lets others replace the
// path (delete or rename what is in it, or the folder itself, or rewrite its access list).
// The check is a pure function of a folder's security descriptor in SDDL text, so that it is
// tried on the access lists of real Windows folders without having them.
#ifndef VADUV_WINDOWS_FOLDER_RULE_H
#define VADUV_WINDOWS_FOLDER_RULE_H

#include <string>
#include <string_view>

namespace vaduv::platform::folder {

enum class Place {
    Own,   // the folder that holds the file
    Above, // a folder on the way to it
};

struct Verdict {
    enum class Kind {
        Safe,
        OthersMayChange, // an allowing entry for someone else, or no access list at all
        OwnerUntrusted,  // owned by someone else than the user, Administrators, SYSTEM or TrustedInstaller
        Unreadable,      // not a descriptor, or an entry of a kind not looked into: refused
    };
    Kind kind = Kind::Unreadable;
    std::wstring who; // OthersMayChange, OwnerUntrusted: the account's SID as text ("S-1-5-32-545")
};

// What the folder with this descriptor (owner and access list; "O:...D:...") allows, judged
// for a user with the SID userSid ("S-1-5-21-..."). Entries that only pass to objects made
// inside the folder, and denying entries, are not counted (the second errs on refusing).
Verdict judge(std::wstring_view sddl, std::wstring_view userSid, Place place);

} // namespace vaduv::platform::folder

#endif // VADUV_WINDOWS_FOLDER_RULE_H
