// SPDX-License-Identifier: MIT
#include "folder_rule.h"

#include "lean_windows.h"
#include <sddl.h>

#include <memory>

namespace vaduv::platform::folder {
namespace {

// What lets an account put a name of its own where ours was. In the file's own folder: adding
// a file or a folder, deleting what is inside, or deleting (renaming) the folder itself; in a
// folder above, only the last two, since a new name beside ours replaces nothing. Rewriting
// the access list or taking ownership gives everything, in either.
constexpr ACCESS_MASK kTakeOver = WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
constexpr ACCESS_MASK kReplace = FILE_DELETE_CHILD | DELETE | kTakeOver;
constexpr ACCESS_MASK kAddOrReplace = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE | kReplace;

struct LocalFreer {
    void operator()(void *p) const { ::LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<std::remove_pointer_t<T>, LocalFreer>;

std::wstring sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return L"?";
    const LocalPtr<LPWSTR> owned(text);
    return text;
}

// SYSTEM, Administrators, TrustedInstaller (which owns what Windows installs), and the owner
// of the object by its stand-in names.
bool systemAccount(PSID sid)
{
    static const wchar_t kTrustedInstaller[]
        = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    PSID installer = nullptr;
    if (!::ConvertStringSidToSidW(kTrustedInstaller, &installer))
        return false;
    const LocalPtr<PSID> owned(installer);
    return ::EqualSid(sid, installer);
}

} // namespace

Verdict judge(std::wstring_view sddl, std::wstring_view userSid, Place place)
{
    const std::wstring sddlText(sddl), userText(userSid);
    PSECURITY_DESCRIPTOR rawSd = nullptr;
    PSID rawUser = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddlText.c_str(), SDDL_REVISION_1,
                                                                &rawSd, nullptr))
        return {};
    const LocalPtr<PSECURITY_DESCRIPTOR> sd(rawSd);
    if (!::ConvertStringSidToSidW(userText.c_str(), &rawUser))
        return {};
    const LocalPtr<PSID> user(rawUser);
    const auto trusted = [&](PSID sid) { return ::EqualSid(sid, rawUser) || systemAccount(sid); };

    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(rawSd, &owner, &defaulted) || !owner)
        return {};
    if (!trusted(owner))
        return {Verdict::Kind::OwnerUntrusted, sidText(owner)};

    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(rawSd, &present, &dacl, &defaulted))
        return {};
    if (!present || !dacl) // no access list: everyone may do everything
        return {Verdict::Kind::OthersMayChange, L"S-1-1-0"};
    const ACCESS_MASK refused = place == Place::Own ? kAddOrReplace : kReplace;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            return {};
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: break; // the same layout up to the SID
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case SYSTEM_AUDIT_ACE_TYPE:
        case SYSTEM_MANDATORY_LABEL_ACE_TYPE: continue;
        default: return {};
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        const bool forTheOwner = ::EqualSid(sid, owner) || ::IsWellKnownSid(sid, WinCreatorOwnerSid)
            || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
        if ((allowed->Mask & refused) && !forTheOwner && !trusted(sid))
            return {Verdict::Kind::OthersMayChange, sidText(sid)};
    }
    return {Verdict::Kind::Safe, {}};
}

} // namespace vaduv::platform::folder
