// SPDX-License-Identifier: MIT
// Numbers on the command line are plain decimal. The parser alone would also take "0x50" and
// "010" (octal: port 8), "nan" or "inf", none of which anyone typing a port or an interval
// means; a NaN interval even slipped past the range check and pinged without a pause.
#ifndef VADUV_CLI_NUMBERS_H
#define VADUV_CLI_NUMBERS_H

#include <CLI/CLI.hpp>

namespace vaduv::cli {

// An integer: an optional sign and decimal digits, leading zeros meaning nothing ("010" is
// ten). A transform (check() would drop the rewrite): add it with Option::transform.
CLI::Validator decimalInteger();

// A non-negative amount in decimal: digits with an optional fraction ("2", "0.05", ".5").
// No sign, exponent, NaN or infinity.
CLI::Validator decimalAmount();

} // namespace vaduv::cli

#endif // VADUV_CLI_NUMBERS_H
