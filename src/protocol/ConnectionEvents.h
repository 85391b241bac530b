// The connection events of the server socket and what activation and deactivation do to the
// registry. Called by the console with the connection already in (or still in) the list.
#pragma once

#include <string_view>

#include "protocol/Interfaces.h"

namespace velmira {

// A connection was appended to the list: count it, show the count, send it S5 with its slot
// number and the moderator password. S5 is the first message a connection receives.
void ClientConnected(ProtocolInterfaces& ports, ConnectionId connection);

// A connection closed (it is still listed and still takes sends): a joined user that did not
// leave first has its slot vacated as if it had; then the count drops, S10 goes to every listed
// connection, and NextSlot drops for a connection that had joined.
void ClientDisconnected(ProtocolInterfaces& ports, ConnectionId connection);

// Activation succeeded: the password returns to the setting; NextSlot starts again at 0 unless
// the server was already listening (its joined users keep their slots).
void RegistryActivated(std::string_view defaultModeratorPassword, bool wasActive);

// Deactivation: every connection is already closed without events; clear the display, the
// counter and the tables.
void RegistryDeactivated(UserListView& lists);

}  // namespace velmira
