// SPDX-License-Identifier: MIT
#include "scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace vaduv::test {
namespace fs = std::filesystem;

namespace {

long processId()
{
#ifdef _WIN32
    return long(::GetCurrentProcessId());
#else
    return long(::getpid());
#endif
}

} // namespace

ScratchDir::ScratchDir()
{
    static std::atomic<int> counter{0};
    // Process ids come round again (under Wine within minutes): a random part keeps a folder
    // that an ended run could not remove from standing in this one's way.
    static const unsigned run = std::random_device{}();
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = base / ("vaduv-test-" + std::to_string(processId()) + "-"
                                   + std::to_string(run) + "-" + std::to_string(counter++));
        if (fs::create_directory(p, ec) && !ec) {
            m_path = p.string();
            return;
        }
    }
}

ScratchDir::~ScratchDir()
{
    if (m_path.empty())
        return;
    std::error_code ec;
#ifdef _WIN32
    // A private file's access list need not grant its deletion (Wine keeps no rights at all
    // for it): everyone gets full access first, so that the folder goes with its files.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                               &sd, nullptr)) {
        for (const auto &entry : fs::directory_iterator(m_path, ec))
            ::SetFileSecurityW(entry.path().wstring().c_str(), DACL_SECURITY_INFORMATION, sd);
        ::LocalFree(sd);
    }
#endif
    fs::remove_all(m_path, ec);
}

std::string ScratchDir::file(const std::string &name) const
{
    return (fs::path(m_path) / name).string();
}

std::string ScratchDir::write(const std::string &name, const std::string &content, Access access)
{
    const std::string path = file(name);
#ifdef _WIN32
    // OW: the owner's rights, SY: SYSTEM, WD: everyone.
    const char *sddl = access == Access::Private ? "D:P(A;;FA;;;OW)(A;;FA;;;SY)"
                                                 : "D:P(A;;FA;;;OW)(A;;FR;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return "";
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    DWORD written = 0;
    const bool ok = ::WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr)
        && written == content.size();
    ::CloseHandle(h);
    return ok ? path : "";
#else
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush())
            return "";
    }
    const auto mode = access == Access::Private
        ? fs::perms::owner_read | fs::perms::owner_write
        : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    std::error_code ec;
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    return ec ? "" : path;
#endif
}

} // namespace vaduv::test
