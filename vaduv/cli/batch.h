// SPDX-License-Identifier: MIT
// `vaduv batch`: many requests from one process, one JSON object per line on standard input,
// one JSON answer per line on standard output as each request finishes.
#ifndef VADUV_CLI_BATCH_H
#define VADUV_CLI_BATCH_H

namespace vaduv::cli {

constexpr unsigned kBatchParallelDefault = 64;
constexpr unsigned kBatchParallelMax = 256;

// Runs requests, up to `parallel` at once (one at a time per destination, in input order),
// until the end of the input or a stop signal. Returns the exit status: 0 when every request
// succeeded, 2 when a line was malformed or the library refused a request as bad input, else
// 1 when any failed or was not sent.
int batch(unsigned parallel);

} // namespace vaduv::cli

#endif // VADUV_CLI_BATCH_H
