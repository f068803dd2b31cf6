// SPDX-License-Identifier: MIT
// Session's constructor alone, for the tests of the tables that hold sessions, in a build
// whose library does not have session.cpp: they never seal or open.
#include "vaduv/sealed/session.h"

namespace vaduv::sealed {

Session::Session(Side side, std::uint32_t localIndex, std::uint32_t remoteIndex,
                 const noise::SymmetricState::Split &keys, std::int64_t createdUs)
    : m_side(side), m_localIndex(localIndex), m_remoteIndex(remoteIndex), m_createdUs(createdUs),
      m_send(side == Side::Initiator ? keys.initiatorToResponder : keys.responderToInitiator),
      m_receive(side == Side::Initiator ? keys.responderToInitiator : keys.initiatorToResponder)
{
}

} // namespace vaduv::sealed
