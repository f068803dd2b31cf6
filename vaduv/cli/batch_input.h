// SPDX-License-Identifier: MIT
// Standard input for `vaduv batch`, read in chunks by one thread, whose wait for more a stop
// from another thread cuts short (POSIX: poll() on the input and a pipe of our own; Windows:
// a pipe is looked at until it holds data, any other input (a console, a file, a pipe that
// cannot be looked at) is read and its read cancelled).
#ifndef VADUV_CLI_BATCH_INPUT_H
#define VADUV_CLI_BATCH_INPUT_H

#include <atomic>
#include <cstddef>
#include <string>

namespace vaduv::cli {

class Input {
public:
    Input();
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Waits for input and reads what is there, up to size bytes: the bytes read, 0 at the end
    // of the input, -1 once stopped (error empty) or when reading failed (error says why).
    long read(char *buffer, std::size_t size, std::string &error);
    // Any thread: the read under way and every later one return -1 at once.
    void stop();

private:
    std::atomic<bool> m_stopped{false};
#ifdef _WIN32
    void *m_stopEvent = nullptr;
    std::atomic<void *> m_reader{nullptr}; // the reading thread, for CancelSynchronousIo
    bool m_blockingPipe = false;           // a pipe PeekNamedPipe refused: read blocking
#else
    int m_wake[2] = {-1, -1};
#endif
};

} // namespace vaduv::cli

#endif // VADUV_CLI_BATCH_INPUT_H
