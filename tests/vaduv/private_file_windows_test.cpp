// SPDX-License-Identifier: MIT
// Key files on Windows: private means owned by this user, SYSTEM or Administrators, with an
// access list that grants no one else anything.
#include "scratch_dir.h"
#include "vaduv/platform.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <iostream>
#include <string>

namespace {

using vaduv::platform::FileStatus;

// A file holding text, created with the access list sddl describes.
bool makeFile(const std::string &path, const char *sddl, const std::string &text)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = ::GetLastError();
    ::LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
        ::SetLastError(error); // why, for the caller
        return false;
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(h);
    return ok && written == text.size();
}

TEST(PrivateFile, OnlyTheOwnerAndTheSystemMayHaveAccess)
{
    const vaduv::test::ScratchDir dir; // removed with the files, whatever their access lists
    ASSERT_FALSE(dir.path().empty());
    const std::string key(65, 'a');
    struct Case {
        const char *name;
        const char *sddl; // null: no file at all
        std::string text;
        FileStatus expected;
        // Wine keeps an access list only as far as Unix mode bits can hold it (owner,
        // everyone), and files belong to the one user it knows: other entries, other owners
        // or no list at all do not survive there (README-windows.md lists these).
        bool beyondWine = false;
        // Setting another owner takes the right to (an elevated administrator): without it
        // Windows refuses to make the file, and the case cannot be tried.
        bool setsOwner = false;
    };
    const Case cases[] = {
        {"owner and system", "D:P(A;;FA;;;OW)(A;;FA;;;SY)", key, FileStatus::Ok},
        {"owner, system and administrators, as keygen writes it",
         "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", key, FileStatus::Ok},
        {"owner only, read", "D:P(A;;FR;;;OW)", key, FileStatus::Ok},
        {"everyone denied", "D:P(A;;FA;;;OW)(D;;FW;;;WD)", key, FileStatus::Ok, true},
        {"missing", nullptr, "", FileStatus::Missing},
        {"everyone may read", "D:P(A;;FA;;;OW)(A;;FR;;;WD)", key, FileStatus::NotPrivate},
        {"users may write", "D:P(A;;FA;;;OW)(A;;FW;;;BU)", key, FileStatus::NotPrivate, true},
        {"any signed-in user", "D:P(A;;FA;;;OW)(A;;FR;;;AU)", key, FileStatus::NotPrivate, true},
        {"a service account", "D:P(A;;FA;;;OW)(A;;FR;;;NS)", key, FileStatus::NotPrivate, true},
        {"no access list at all", "D:NO_ACCESS_CONTROL", key, FileStatus::NotPrivate, true},
        {"owned by Administrators, as an installer makes it", "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)", key,
         FileStatus::Ok, true, true},
        {"owned by another user", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;OW)(A;;FA;;;SY)", key,
         FileStatus::NotOwned, true, true},
        {"larger than the buffer", "D:P(A;;FA;;;OW)", std::string(600, 'a'), FileStatus::TooLarge},
    };
    int n = 0;
    for (const auto &c : cases) {
        if (c.beyondWine && vaduv::test::underWine()) {
            std::cout << "[ SKIPPED  ] " << c.name << " under Wine\n";
            continue;
        }
        const std::string path = dir.file("key" + std::to_string(n++));
        if (c.sddl && !makeFile(path, c.sddl, c.text)) {
            ASSERT_TRUE(c.setsOwner && ::GetLastError() == ERROR_INVALID_OWNER) << c.name;
            std::cout << "[ SKIPPED  ] " << c.name << ": no right to set that owner\n";
            continue;
        }
        char buffer[512];
        std::size_t size = 0;
        EXPECT_EQ(vaduv::platform::readPrivateFile(path.c_str(), buffer, size), c.expected) << c.name;
        if (c.expected == FileStatus::Ok) {
            EXPECT_EQ(std::string(buffer, size), c.text) << c.name;
        }
    }
    char buffer[512];
    std::size_t size = 0;
    EXPECT_EQ(vaduv::platform::readPrivateFile(dir.path().c_str(), buffer, size), FileStatus::NotPrivate)
        << "a directory";
}

} // namespace
