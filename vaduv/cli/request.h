// SPDX-License-Identifier: MIT
// The requests the peer sends: their fields, defaults and ranges in one table, from which the
// subcommands' options and `batch`'s JSON members are both made, and the library calls that
// send them.
#ifndef VADUV_CLI_REQUEST_H
#define VADUV_CLI_REQUEST_H

#include <vaduv/defines.h>

#include <array>
#include <cstdint>
#include <string>

namespace vaduv::cli {

struct Target {
    std::string host;
    std::uint16_t port = 0;

    std::string name() const { return host + " port " + std::to_string(port); }
};

// The server window's sample call, also the defaults.
struct Call {
    std::string recorder = "001";
    std::int64_t channel = 1;
    std::string extension = "222";
    std::string user = "velkandor";
    std::string comment = "Um comentário qualquer";
    std::string dialed = "3344551122";
    std::string caller = "3344559988";
    std::int64_t type = VADUV_CALL_INCOMING;
};

struct Status {
    std::string recorder = "001";
    std::int64_t channel = 1;
    std::string extension = "222";
    std::int64_t code = VADUV_STATUS_RECORDING;
};

// One field of a request: the option --NAME, and the JSON member NAME as `listen --json`
// writes it. Either a text (UTF-8 here, Windows-1252 on the wire) or a number in [min, max].
template <class Record>
struct Field {
    const char *name;
    const char *help;
    std::string Record::*text;
    std::int64_t Record::*number;
    std::int64_t min;
    std::int64_t max;
};

extern const std::array<Field<Call>, 8> kCallFields;
extern const std::array<Field<Status>, 4> kStatusFields;

using CallEntry = int16_t(VADUV_CALL *)(const char *, uint16_t, const char *, int32_t,
                                        const char *, const char *, const char *, const char *,
                                        const char *, int32_t);

// start, stop and fields: the same call, each with its entry point and default call type.
struct CallKind {
    const char *name;
    const char *help;
    CallEntry send;
    std::int64_t type;
};

extern const std::array<CallKind, 3> kCallKinds;

// Converts the record's texts from UTF-8 to Windows-1252 in place. The name of the first
// field that cannot be converted (not UTF-8, a character Windows-1252 lacks, or U+0000, which
// would cut the text short), or nullptr when all went.
const char *textsToWire(Call &record);
const char *textsToWire(Status &record);

// The library calls, with the texts already in Windows-1252: 0, or -1 with vaduv_LastError().
int16_t send(const CallKind &kind, const Target &target, const Call &wire);
int16_t send(const Target &target, const Status &wire);

} // namespace vaduv::cli

#endif // VADUV_CLI_REQUEST_H
