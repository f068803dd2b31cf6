// SPDX-License-Identifier: MIT
// The lines `listen` prints, built into a buffer the caller keeps: once the buffer has grown
// to the longest line, formatting a line allocates nothing.
#ifndef VADUV_CLI_LISTEN_FORMAT_H
#define VADUV_CLI_LISTEN_FORMAT_H

#include <chrono>
#include <cstdint>
#include <string>

namespace vaduv::cli {

enum class Format { Text, Json };

// The texts of a request as the library hands them over, in Windows-1252.
struct CommandFields {
    const char *command, *recorderId;
    std::int16_t channel;
    const char *extension, *user, *comment, *dialedNumber, *callerId;
    std::int16_t callType;
};

struct StatusFields {
    const char *command, *recorderId;
    std::int32_t channel;
    const char *extension;
    std::int16_t status;
};

// Replaces out with the line for a request or a status report, newline included. arrival is
// the time JSON lines carry.
void formatLine(std::string &out, Format format, const CommandFields &f,
                std::chrono::system_clock::time_point arrival);
void formatLine(std::string &out, Format format, const StatusFields &f,
                std::chrono::system_clock::time_point arrival);

// UTC with microseconds, e.g. 2024-05-01T12:00:00.123456Z, appended to out.
void appendTimestamp(std::string &out, std::chrono::system_clock::time_point t);

} // namespace vaduv::cli

#endif // VADUV_CLI_LISTEN_FORMAT_H
