// SPDX-License-Identifier: MIT
// What a keyed listener does with one datagram it received. One Admission per bind: it owns
// the listener instance (id and clock) and that instance's replay guard, and decides in order:
//
//   1. open it, bound to the address and port it reached (a request sent elsewhere does not
//      open here; where the system does not tell that address, nothing opens);
//   2. read the plain datagram inside: a ping or a request, nothing else;
//   3. meant for another instance (or none yet): answer "instance" with our id and clock,
//      run nothing;
//   4. stamped too far ahead, or too old to be run (sealed/replay.h): drop;
//   5. a ping: answer pong;
//   6. a request nobody can take (no handler registered): drop, unacknowledged, unrecorded;
//   7. the replay guard: new (acknowledge and run), a fresh repeat (acknowledge again), or
//      anything else (drop).
//
// Every answer carries our instance id and our clock and is sealed under the key that opened
// the request; the pong, ack and instance answers are all of a sealed ping's size, so no
// answer is larger than what it answers.
#ifndef VADUV_SEALED_ADMISSION_H
#define VADUV_SEALED_ADMISSION_H

#include "../platform.h"
#include "../protocol.h"
#include "instance.h"
#include "link.h"
#include "replay.h"

#include <array>
#include <span>

namespace vaduv::sealed {

class Admission {
public:
    // Which requests have a handler right now.
    struct Takes {
        bool commands = false; // start, stop, set-fields
        bool status = false;
    };

    struct Decision {
        enum class Kind {
            Drop,   // no answer, nothing runs
            Answer, // send answer, nothing runs
            Run,    // send answer, then hand message to the handler
        };
        Kind kind = Kind::Drop;
        const char *why = "";                 // what it was (for the debug line)
        std::span<const std::uint8_t> answer; // Answer and Run: the sealed answer
        proto::Message message;               // Run: the request (texts view our buffer);
                                              // Answer: its header
    };

    const Instance &instance() const { return m_instance; }

    // datagram arrived at (got.to, port) from got.from. The decision's views live until the
    // next call.
    Decision admit(const Keys &keys, const platform::Received &got, std::uint16_t port,
                   std::span<const std::uint8_t> datagram, Takes takes);

private:
    Decision answer(const Keys &keys, const Opened &request, const proto::Header &h,
                    proto::Type type, Decision::Kind kind, const char *why);

    Instance m_instance;
    ReplayGuard m_guard;
    std::array<std::uint8_t, proto::kMaxDatagram> m_opened{};
    std::array<std::uint8_t, proto::kHeaderSize + seal::kOverhead> m_answer{};
};

} // namespace vaduv::sealed

#endif // VADUV_SEALED_ADMISSION_H
