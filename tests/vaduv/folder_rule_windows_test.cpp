// SPDX-License-Identifier: MIT
// The folder rule on Windows: judged on the access lists Windows gives its own folders by
// default (written here as SDDL, as `icacls` and Get-Acl show them), and on a real folder
// whose access list Wine can really set (as far as Unix mode bits hold it).
#include "scratch_dir.h"
#include "wine.h"
#include "vaduv/platform.h"
#include "vaduv/windows/folder_rule.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <ostream>
#include <string>

namespace {

using vaduv::platform::folder::judge;
using vaduv::platform::folder::Place;
using Kind = vaduv::platform::folder::Verdict::Kind;

#define ALICE L"S-1-5-21-1004336348-1177238915-682003330-1001"
#define BOB L"S-1-5-21-1004336348-1177238915-682003330-1002"
#define INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

struct Case {
    const char *name;
    const wchar_t *sddl;
    Place place;
    Kind expected;
    const wchar_t *who = L""; // the account named, for a refusal
    // Wine's SDDL parser reads "no access list" as an empty one (which grants nothing): the
    // case is Windows' alone.
    bool beyondWine = false;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Judged for Alice, the user running the program.
const Case kCases[] = {
    // C:\ProgramData\vaduv as `mkdir` makes it: what it inherits lets Users add files.
    {"a new ProgramData subfolder",
     L"O:" ALICE L"G:" ALICE L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
     L"(A;ID;FA;;;" ALICE L")(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)",
     Place::Own, Kind::OthersMayChange, L"S-1-5-32-545"},
    // ... and after README-windows.md's icacls /inheritance:r /grant:r.
    {"that subfolder restricted",
     L"O:" ALICE L"G:" ALICE L"D:PAI(A;OICI;FA;;;" ALICE L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
     Place::Own, Kind::Safe},
    // C:\ProgramData itself: Users may add names there but not replace them.
    {"ProgramData above the file's folder",
     L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
     L"(A;CI;DCLCRPCR;;;BU)",
     Place::Above, Kind::Safe},
    {"ProgramData as the file's own folder",
     L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
     L"(A;CI;DCLCRPCR;;;BU)",
     Place::Own, Kind::OthersMayChange, L"S-1-5-32-545"},
    // C:\Users\alice.
    {"the user's profile folder",
     L"O:" ALICE L"G:" ALICE L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" ALICE L")",
     Place::Own, Kind::Safe},
    {"another user's profile folder",
     L"O:" BOB L"G:" BOB L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" BOB L")",
     Place::Above, Kind::OwnerUntrusted, BOB},
    // C:\: Authenticated Users may make folders in it (LC), nothing more.
    {"the system drive's root above",
     L"O:" INSTALLER L"G:" INSTALLER L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
     L"(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
     Place::Above, Kind::Safe},
    {"the system drive's root as the file's own folder",
     L"O:" INSTALLER L"G:" INSTALLER L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
     L"(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
     Place::Own, Kind::OthersMayChange, L"S-1-5-11"},
    // C:\Program Files, and a folder an installer made in it (owned by Administrators).
    {"Program Files",
     L"O:" INSTALLER L"G:" INSTALLER L"D:PAI(A;;FA;;;" INSTALLER L")(A;CIIO;GA;;;" INSTALLER
     L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
     L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
     L"(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)",
     Place::Above, Kind::Safe},
    {"an installer's folder in Program Files",
     L"O:BAG:SYD:AI(A;ID;FA;;;" INSTALLER L")(A;CIIOID;GA;;;" INSTALLER L")(A;ID;FA;;;SY)"
     L"(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
     L"(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)",
     Place::Own, Kind::Safe},
    // Shares: a folder shared with Everyone at full control, and C:\Users\Public, which every
    // signed-in user may change.
    {"a folder shared with Everyone", L"O:BAG:SYD:PAI(A;OICI;FA;;;WD)(A;OICI;FA;;;BA)",
     Place::Above, Kind::OthersMayChange, L"S-1-1-0"},
    {"the Public folder",
     L"O:SYG:SYD:PAI(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;IU)"
     L"(A;OICI;0x1200a9;;;BU)",
     Place::Above, Kind::OthersMayChange, L"S-1-5-4"},
    // What each right does, and what is not counted.
    {"others may delete what is inside", L"O:" ALICE L"D:(A;;FA;;;" ALICE L")(A;;DT;;;BU)",
     Place::Above, Kind::OthersMayChange, L"S-1-5-32-545"},
    {"others may rewrite the access list", L"O:" ALICE L"D:(A;;FA;;;" ALICE L")(A;;WD;;;BU)",
     Place::Above, Kind::OthersMayChange, L"S-1-5-32-545"},
    {"others may only read", L"O:" ALICE L"D:(A;;FA;;;" ALICE L")(A;OICI;FR;;;WD)", Place::Own,
     Kind::Safe},
    {"a grant that passes only to what is made inside",
     L"O:" ALICE L"D:(A;OICI;FA;;;" ALICE L")(A;OICIIO;FA;;;BU)", Place::Own, Kind::Safe},
    {"a denying entry", L"O:" ALICE L"D:(D;OICI;FA;;;BU)(A;OICI;FA;;;" ALICE L")", Place::Own,
     Kind::Safe},
    {"no access list at all", L"O:BAD:NO_ACCESS_CONTROL", Place::Above, Kind::OthersMayChange,
     L"S-1-1-0", true},
    {"owned by another user, though the list is ours",
     L"O:" BOB L"D:PAI(A;OICI;FA;;;" ALICE L")(A;OICI;FA;;;SY)", Place::Own, Kind::OwnerUntrusted, BOB},
    {"not a descriptor", L"this is not SDDL", Place::Own, Kind::Unreadable},
};

class FolderRule : public testing::TestWithParam<Case> {};

TEST_P(FolderRule, JudgesWindowsOwnAccessLists)
{
    const Case &c = GetParam();
    if (c.beyondWine && vaduv::test::underWine())
        GTEST_SKIP() << c.name << ": not under Wine";
    const auto verdict = judge(c.sddl, ALICE, c.place);
    EXPECT_EQ(int(verdict.kind), int(c.expected)) << c.name;
    EXPECT_EQ(verdict.who, std::wstring(c.who)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(DefaultLists, FolderRule, testing::ValuesIn(kCases));

// Gives path the access list sddl describes, with SetFileSecurity: what Wine can really set
// (its icacls changes nothing).
bool setAccess(const std::string &path, const char *sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    const bool ok = ::SetFileSecurityA(path.c_str(),
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return ok;
}

// A private key file whose own folder others may change is refused, with the icacls command
// that fixes that folder; restricted again, the folder passes.
TEST(FolderRuleOnDisk, AFolderOthersMayChangeRefusesTheFileInIt)
{
    const vaduv::test::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.file("keys");
    ASSERT_TRUE(::CreateDirectoryA(folder.c_str(), nullptr));
    const std::string key = folder + "\\link.key";
    {
        const HANDLE h = ::CreateFileA(key.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(h, "abc\n", 4, &written, nullptr));
        ::CloseHandle(h);
    }
    ASSERT_TRUE(setAccess(key, "D:P(A;;FA;;;OW)(A;;FA;;;SY)"));
    const char *const ownersAlone = "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";
    char buffer[64];
    std::size_t size = 0;
    ASSERT_TRUE(setAccess(folder, ownersAlone));
    EXPECT_EQ(vaduv::platform::readPrivateFile(key.c_str(), buffer, size), vaduv::platform::FileStatus::Ok);

    ASSERT_TRUE(setAccess(folder, "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)"));
    EXPECT_EQ(vaduv::platform::readPrivateFile(key.c_str(), buffer, size),
              vaduv::platform::FileStatus::UnsafeDirectory);
    const std::string fix = vaduv::platform::refusalFix(vaduv::platform::FileStatus::UnsafeDirectory, key.c_str());
    const std::string shownFolder = "\"" + folder + "\"";
    EXPECT_NE(fix.find(shownFolder + " lets Everyone change names in it"), std::string::npos) << fix;
    EXPECT_NE(fix.find("icacls " + shownFolder + " /inheritance:r /grant:r"), std::string::npos) << fix;

    ASSERT_TRUE(setAccess(folder, ownersAlone));
    EXPECT_EQ(vaduv::platform::readPrivateFile(key.c_str(), buffer, size), vaduv::platform::FileStatus::Ok);
}

} // namespace
