// SPDX-License-Identifier: MIT
// `vaduv batch`'s lines: a JSON request read into a job (or the reason it is malformed), and
// a job's answer written as one JSON line.
#ifndef VADUV_CLI_BATCH_LINE_H
#define VADUV_CLI_BATCH_LINE_H

#include "request.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vaduv::cli {

// The longest request line taken, newline excluded. The longest texts a request can carry,
// every character written as a \uXXXX escape, take under half of it.
constexpr std::size_t kMaxLineBytes = 16384;

struct Ping {};

struct Job {
    std::size_t line = 0;         // the input line, counted from 1
    std::string id;               // the request's id as JSON text; empty when it has none
    Target target;
    std::string destination;      // one key per (host, port): its jobs run one at a time
    const CallKind *kind = nullptr; // for a call: start, stop or fields
    std::variant<Ping, Call, Status> request; // texts already in Windows-1252
};

struct Malformed {
    std::string id; // as in Job, when it could be read
    std::string reason;
};

// One input line, without its line end. Every check the subcommands make on their options is
// made here, texts converted included, so a job that comes out can only fail in the library.
std::variant<Job, Malformed> parseRequest(std::string_view text, std::size_t line);

// The answer lines, without the newline.
std::string okAnswer(const Job &job);
std::string pingAnswer(const Job &job, int16_t rttMs, std::int64_t rttUs);
std::string failedAnswer(const Job &job, int libraryError);
std::string notSentAnswer(const Job &job, std::string_view reason);
std::string malformedAnswer(std::size_t line, const Malformed &malformed);

} // namespace vaduv::cli

#endif // VADUV_CLI_BATCH_LINE_H
