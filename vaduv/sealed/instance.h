// SPDX-License-Identifier: MIT
// One bind of a keyed listener: a random 64-bit id, and a clock that starts at the bind.
// Every Enable (and every process) makes a new one, so a request meant for an earlier
// instance is told apart from one meant for this, and whatever an earlier instance took is
// never taken again here. The clock counts suspend and never steps (platform::bootTimeUs):
// no wall clock is consulted anywhere in the sealed exchange.
#ifndef VADUV_SEALED_INSTANCE_H
#define VADUV_SEALED_INSTANCE_H

#include <cstdint>

namespace vaduv::sealed {

class Instance {
public:
    // Made once the port is bound, so the clock never claims more time than the bind had.
    Instance();

    std::uint64_t id() const { return m_id; } // never 0: 0 means "no token yet" on the wire
    std::int64_t nowUs() const;              // microseconds since the bind

private:
    std::uint64_t m_id;
    std::int64_t m_origin;
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_INSTANCE_H
