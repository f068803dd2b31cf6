// SPDX-License-Identifier: MIT
// A scratch folder of the test's own, removed with everything in it, where files are written
// either private to this user (what a key file must be) or open to every user (what it must
// not be), in the system's own terms: mode bits on POSIX, an access list on Windows.
#ifndef TESTS_SUPPORT_SCRATCH_DIR_H
#define TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>

namespace vaduv::test {

class ScratchDir {
public:
    ScratchDir(); // empty path() when the system refused
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return m_path; }
    // The full path of name in the folder (not created).
    std::string file(const std::string &name) const;

    enum class Access {
        Private,   // POSIX 0600; Windows: the owner and SYSTEM alone
        OpenToAll, // POSIX 0644; Windows: everyone may read
    };
    // Writes content to name with that access; the path, or "" when the system refused.
    std::string write(const std::string &name, const std::string &content, Access access);

private:
    std::string m_path;
};

} // namespace vaduv::test

#endif
