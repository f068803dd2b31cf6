// SPDX-License-Identifier: MIT
// The standard streams as a place for lines that must never make their writer wait: what
// kind of file each one is (checked once) and a write that takes only what the stream can
// take at once. Shared by the library's debug lines and the command-line peer's output, and
// linked into each of them, so nothing here is exported from libvaduv.
#ifndef VADUV_OUTPUT_STREAM_H
#define VADUV_OUTPUT_STREAM_H

#include <cstddef>
#include <string>

namespace vaduv::output {

enum class Stream { Output, Error }; // standard output, standard error

// Whether a write to the stream can wait for a reader: true for a pipe, a terminal or a
// socket; false for a regular file or the null device, which take every write at once.
// Decided at the first call for each stream: a stream replaced later is not seen.
bool mayBlock(Stream stream);

// Writes what the stream takes without waiting for a reader: the bytes written, 0 when it
// would have had to wait (or a signal came first), -1 when it failed (error says why). A
// stream that cannot block (mayBlock false) takes everything unless it fails.
//
// POSIX: a pipe or terminal is written through a non-blocking file description of its own
// (the stream's own description, which other programs share, is left as it is), a socket with
// MSG_DONTWAIT. Windows has no non-blocking write on an anonymous pipe or a console: there it
// is a plain write, which can wait.
long writeNow(Stream stream, const char *data, std::size_t size, std::string &error);

} // namespace vaduv::output

#endif // VADUV_OUTPUT_STREAM_H
