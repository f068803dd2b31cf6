// SPDX-License-Identifier: MIT
// What starting the command-line peer and reading its lines mean on every system; the process
// itself and its pipes are in cli_process_posix.cpp and cli_process_windows.cpp.
#include "cli_process.h"

#include <iostream>

namespace vaduv::test {

int CliProcess::run(const std::vector<std::string> &args, std::string *output)
{
    CliProcess process(args);
    return process.started() ? process.finish(output) : -1;
}

std::unique_ptr<CliProcess> CliProcess::listen(std::uint16_t port,
                                               const std::vector<std::string> &options,
                                               Stdout out)
{
    std::vector<std::string> args = {"listen", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    auto process = std::make_unique<CliProcess>(args, out);
    // Said on its standard error, which the pipe always carries.
    const std::string expected = "listening on port " + std::to_string(port);
    if (const std::string said = process->readLine(); said != expected) {
        // Shown with the failing test: why the listener did not start.
        std::cerr << "vaduv listen " << port << " did not start: \"" << said << "\"\n";
        return nullptr;
    }
    return process;
}

std::string CliProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
#ifdef _WIN32
            if (!line.empty() && line.back() == '\r')
                line.pop_back(); // stderr in text mode
#endif
            return line;
        }
        if (!readMore(until))
            return {};
    }
}

int CliProcess::finish(std::string *output, std::chrono::milliseconds timeout)
{
    if (!started())
        return -1;
    std::string all;
    for (std::string line; !(line = readLine(timeout)).empty() || !m_buffer.empty();)
        all += line + "\n";
    if (output)
        *output = m_buffer + all;
    return waitForExit(timeout);
}

std::string CliProcess::nextLine(std::string_view word, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        std::string line = readLine(left);
        if (line.empty())
            return {};
        if (line.size() > word.size() && line.starts_with(word) && line[word.size()] == ' ')
            return line;
    }
}

} // namespace vaduv::test
