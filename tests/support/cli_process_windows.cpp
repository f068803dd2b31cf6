// SPDX-License-Identifier: MIT
// CliProcess on Windows: CreateProcess with the output in a pipe, and the stop event of
// `vaduv listen` for a clean stop.
#include "cli_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

namespace vaduv::test {
namespace {

// Starts the child with CreateProcessW and exchanges bytes with it through anonymous pipes. The
// helpers turn UTF-8 arguments and environment entries into the quoted command line and the wide
// block that call takes. The constructor hands the child inheritable ends and keeps the others;
// readMore() then polls the output pipe into m_buffer, and waitForExit() takes the exit code. The
// process handle stays open until destruction, and m_reaped tells signal() and the destructor that
// the child has already ended.
std::wstring wide(const std::string &utf8)
{
    // The first call just counts. The length is passed explicitly, so n includes no terminator,
    // and an empty string gives 0 and an empty result.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// One argument as CommandLineToArgvW reads it back: quoted, with backslashes doubled only
// before a quote.
void appendQuoted(std::wstring &line, const std::wstring &arg)
{
    // Quoting even plain arguments keeps an empty one as "" and one with spaces in one piece.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. Before a quote,
        // n of them become 2n + 1, the last escaping the quote: a\"b is written a\\\"b. Before
        // anything else they stay as they are.
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The command-line peer beside this test program (the build puts both in bin/).
std::wstring cliPath()
{
    // Takes the directory from the running program and only the file name from VADUV_CLI_PATH:
    // D:\out\bin\tests.exe and a path ending in /vaduv.exe give D:\out\bin\vaduv.exe.
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.erase(dir.find_last_of(L"\\/") + 1);
    std::string name = VADUV_CLI_PATH;
    name.erase(0, name.find_last_of("\\/") + 1);
    return dir + wide(name);
}

// This process's environment with env's entries added or replacing theirs, as a block.
std::wstring environmentBlock(const std::vector<std::string> &env)
{
    std::wstring block;
    wchar_t *all = ::GetEnvironmentStringsW();
    for (const wchar_t *e = all; *e; e += std::wcslen(e) + 1) {
        const std::wstring entry(e);
        // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose names
        // begin with '='. The '=' kept at the end stops one name from matching as the start of a
        // longer one.
        const std::wstring name = entry.substr(0, entry.find(L'=', 1) + 1);
        bool replaced = false;
        for (const auto &add : env)
            replaced = replaced || wide(add.substr(0, add.find('=') + 1)) == name;
        if (!replaced)
            block += entry + L'\0';
    }
    ::FreeEnvironmentStringsW(all);
    for (const auto &add : env)
        block += wide(add) + L'\0';
    // Each entry ends with its own NUL; this extra one ends the block.
    block += L'\0';
    return block;
}

} // namespace

CliProcess::CliProcess(const std::vector<std::string> &args, Stdout out,
                       const std::vector<std::string> &env, Stdin in)
{
    // CreatePipe makes both ends inheritable with this, so each end kept here has its inherit flag
    // cleared afterwards.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    m_out = readEnd;
    HANDLE stdoutEnd = writeEnd;
    HANDLE stderrEnd = writeEnd;
    HANDLE blockedWrite = nullptr;
    if (out == Stdout::Blocked || out == Stdout::ErrorsHeld) {
        HANDLE blockedRead = nullptr;
        // One page that nobody reads: the child's output blocks once it is full.
        if (::CreatePipe(&blockedRead, &blockedWrite, &inherit, 4096)) {
            ::SetHandleInformation(blockedRead, HANDLE_FLAG_INHERIT, 0);
            m_unread = blockedRead;
            (out == Stdout::Blocked ? stdoutEnd : stderrEnd) = blockedWrite;
        }
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (out == Stdout::File) {
        wchar_t dir[MAX_PATH], path[MAX_PATH];
        // GetTempFileNameW has already created the file; it is opened again to get an inheritable
        // handle. The sharing flags let fileOutput() read it while the child still writes.
        if (::GetTempPathW(MAX_PATH, dir) && ::GetTempFileNameW(dir, L"vdo", 0, path)) {
            file = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            // With length -1 the count includes the terminator, so the string is one shorter and
            // the terminator lands on the string's own.
            const int n = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
            m_file.assign(std::size_t(n > 0 ? n - 1 : 0), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, path, -1, m_file.data(), n, nullptr, nullptr);
        }
        if (file != INVALID_HANDLE_VALUE)
            stdoutEnd = file;
    }
    // Reading NUL gives end of file at once. It also serves as input when the input pipe cannot be
    // made.
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE stdinEnd = nul;
    HANDLE inputRead = nullptr;
    if (in == Stdin::Pipe) {
        HANDLE inputWrite = nullptr;
        // If the child inherited the write end, it would hold its own input open and closeInput()
        // would not end it.
        if (::CreatePipe(&inputRead, &inputWrite, &inherit, 0)) {
            ::SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
            m_in = inputWrite;
            stdinEnd = inputRead;
        }
    }

    const std::wstring program = cliPath();
    // Not const: CreateProcessW may write into the command line buffer.
    std::wstring line;
    appendQuoted(line, program);
    for (const auto &a : args) {
        line += L' ';
        appendQuoted(line, wide(a));
    }
    std::wstring environment = environmentBlock(env);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The three handles below are used only with this flag, and reach the child only because the
    // call passes TRUE for inheritance.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = stdinEnd;
    si.hStdOutput = stdoutEnd;
    si.hStdError = stderrEnd;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr,
                         &si, &pi)) {
        ::CloseHandle(pi.hThread);
        // Set only on success, so after a failed start m_pid stays -1 and started() is false.
        m_process = pi.hProcess;
        m_pid = long(pi.dwProcessId);
    }
    // Only the child holds the write ends now: its end closes the pipe.
    ::CloseHandle(writeEnd);
    if (blockedWrite)
        ::CloseHandle(blockedWrite);
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    if (nul != INVALID_HANDLE_VALUE)
        ::CloseHandle(nul);
    // While this process held the read end, writeInput() could not notice that the child had gone.
    if (inputRead)
        ::CloseHandle(inputRead);
}

CliProcess::~CliProcess()
{
    // 128 + 9 is the status POSIX gives for SIGKILL. Termination is asynchronous, so up to 5
    // seconds are allowed for it before the output file is deleted.
    if (m_process && !m_reaped) {
        ::TerminateProcess(m_process, 128 + 9);
        ::WaitForSingleObject(m_process, 5000);
    }
    for (void *h : {m_process, m_out, m_unread, m_in})
        if (h)
            ::CloseHandle(h);
    if (!m_file.empty())
        ::DeleteFileW(wide(m_file).c_str());
}

std::string CliProcess::heldErrors()
{
    std::string text;
    DWORD available = 0;
    char buf[4096];
    // ReadFile on an empty pipe would wait, so only bytes already reported as available are read.
    while (m_unread && ::PeekNamedPipe(m_unread, nullptr, 0, nullptr, &available, nullptr)
           && available > 0) {
        DWORD n = 0;
        if (!::ReadFile(m_unread, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0)
            break;
        text.append(buf, n);
    }
    return text;
}

std::string CliProcess::fileOutput() const
{
    std::string text;
    // The child's handle has write access, so this open must share writing or it would be refused.
    const HANDLE h = m_file.empty() ? INVALID_HANDLE_VALUE
        : ::CreateFileW(wide(m_file).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    char buf[65536];
    DWORD n = 0;
    while (h != INVALID_HANDLE_VALUE && ::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        text.append(buf, n);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    return text;
}

bool CliProcess::writeInput(std::string_view text)
{
    // WriteFile waits while the pipe is full and fails when the read end is closed; no signal is
    // involved here.
    while (m_in && !text.empty()) {
        DWORD n = 0;
        if (!::WriteFile(m_in, text.data(), DWORD(text.size()), &n, nullptr))
            return false;
        text.remove_prefix(n);
    }
    return m_in != nullptr;
}

void CliProcess::closeInput()
{
    if (m_in)
        ::CloseHandle(m_in);
    m_in = nullptr;
}

bool CliProcess::readMore(std::chrono::steady_clock::time_point until)
{
    if (!m_out)
        return false;
    // Anonymous pipes have no timed read: look, then read what is there.
    DWORD available = 0;
    for (;;) {
        if (!::PeekNamedPipe(m_out, nullptr, 0, nullptr, &available, nullptr))
            return false; // closed: the child has ended
        // Looked at before the clock, so output already waiting is taken even when the deadline
        // has passed.
        if (available > 0)
            break;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    char buf[4096];
    DWORD n = 0;
    if (!::ReadFile(m_out, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0)
        return false;
    m_buffer.append(buf, n);
    return true;
}

int CliProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // On a timeout m_reaped stays false and the destructor still ends the child.
    if (::WaitForSingleObject(m_process, DWORD(timeout.count())) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    m_reaped = true;
    return int(code);
}

void CliProcess::signal(int sig)
{
    if (!m_process || m_reaped)
        return;
    if (sig == SIGTERM || sig == SIGINT) {
        const std::wstring name = L"Local\\vaduv-listen-" + std::to_wstring(m_pid);
        // The event is found by the child's pid. When set, the child ends by itself and finish()
        // collects its code. If no such event can be opened, the child is terminated below,
        // SIGTERM (15) giving 128 + 15 = 143.
        if (HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
            ::SetEvent(event);
            ::CloseHandle(event);
            return;
        }
    }
    ::TerminateProcess(m_process, DWORD(128 + sig));
}

} // namespace vaduv::test
