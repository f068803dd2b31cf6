// SPDX-License-Identifier: MIT
#include "batch_input.h"

#ifdef _WIN32
#include "../windows/lean_windows.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vaduv::cli {

#ifdef _WIN32

Input::Input() : m_stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Input::~Input()
{
    if (m_stopEvent)
        ::CloseHandle(m_stopEvent);
    if (void *reader = m_reader.load())
        ::CloseHandle(reader);
}

long Input::read(char *buffer, std::size_t size, std::string &error)
{
    if (!m_reader.load()) {
        HANDLE self = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
        m_reader = self;
    }
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE)
        return 0; // started without any: an empty input
    if (::GetFileType(in) == FILE_TYPE_PIPE && !m_blockingPipe) {
        // An anonymous pipe has no read that waits with a timeout: look until it holds data,
        // so that the read below never blocks. A pipe that cannot be looked into (Wine's
        // stand-in for a pipe from the Unix side answers ERROR_NOT_SUPPORTED; a Windows
        // anonymous pipe never does) is read like any other handle, below.
        for (;;) {
            if (m_stopped)
                return -1;
            DWORD available = 0;
            if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
                if (::GetLastError() == ERROR_BROKEN_PIPE)
                    return 0;
                m_blockingPipe = true;
                break;
            }
            if (available > 0)
                break;
            ::WaitForSingleObject(m_stopEvent, 1);
        }
    }
    // A file does not block; a console read, and that of a pipe not looked into, is cancelled
    // by stop() (or a console's ended by Ctrl+C).
    if (m_stopped)
        return -1;
    DWORD n = 0;
    const DWORD want = DWORD(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(in, buffer, want, &n, nullptr))
        return long(n);
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
        return 0;
    if (code == ERROR_OPERATION_ABORTED)
        return -1;
    error = "system error " + std::to_string(code);
    return -1;
}

void Input::stop()
{
    m_stopped = true;
    if (m_stopEvent)
        ::SetEvent(m_stopEvent);
    if (void *reader = m_reader.load())
        ::CancelSynchronousIo(reader);
}

#else

Input::Input()
{
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1; // then the wait below looks at the stop flag now and then
}

Input::~Input()
{
    for (const int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

long Input::read(char *buffer, std::size_t size, std::string &error)
{
    for (;;) {
        if (m_stopped)
            return -1;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, m_wake[0] >= 0 ? 2 : 1, m_wake[0] >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
        if (n <= 0)
            continue;
        if (fds[1].revents != 0)
            return -1; // stopped
        if (fds[0].revents & POLLNVAL) {
            error = std::strerror(EBADF);
            return -1;
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got >= 0)
            return long(got);
        if (errno != EINTR && errno != EAGAIN) {
            error = std::strerror(errno);
            return -1;
        }
    }
}

void Input::stop()
{
    m_stopped = true;
    if (m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1); // full: already woken
    }
}

#endif

} // namespace vaduv::cli
