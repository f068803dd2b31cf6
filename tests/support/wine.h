// SPDX-License-Identifier: MIT
// Whether the tests run under Wine, whose Winsock lacks a few things Windows has: a test
// leaves out only the part Wine cannot do, and says so.
#ifndef TESTS_SUPPORT_WINE_H
#define TESTS_SUPPORT_WINE_H

namespace vaduv::test {

bool underWine();

} // namespace vaduv::test

#endif
