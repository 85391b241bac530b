#include "protocol/ConnectionEvents.h"

#include <string>

#include "protocol/Commands.h"
#include "protocol/ServerMessages.h"
#include "protocol/UserRegistry.h"

namespace velmira {

void ClientConnected(ProtocolInterfaces& ports, ConnectionId connection) {
  ports.lists.ShowConnectionCount(std::to_string(int{ConnectionCount} + 1));
  const int slot = ConnectionCount;
  // Counted before the send: a send that fails runs this connection's disconnect nested inside
  // it, which must find the connection counted, or its S10 and the label show one too few.
  ++ConnectionCount;
  SetMembership(connection, Membership::Connected);
  if (slot < ports.connections.Count()) {
    NoteToldSlot(connection, slot);
    ports.connections.Send(slot, SlotAssignMessage(slot, ModeratorPassword));
  }
}

void ClientDisconnected(ProtocolInterfaces& ports, ConnectionId connection) {
  const Membership membership = MembershipOf(connection);
  if (const auto slot = JoinedSlotOf(connection)) {
    // A user that closes without having left leaves its slot as a leave would. Marked as left
    // first, so that the renumbering below passes it by.
    SetMembership(connection, Membership::Left);
    VacateSlot(ports, *slot);
  }

  if (ConnectionCount > 0) --ConnectionCount;
  ports.lists.ShowConnectionCount(std::to_string(ConnectionCount));
  const int recipients = int{ConnectionCount} + 1;
  for (int position = 0; position < recipients && position < ports.connections.Count();
       ++position) {
    // Built just before each send: a disconnect nested in an earlier send lowers the count.
    ports.connections.Send(position, UserLeftMessage(LastLeftSlot, ConnectionCount));
  }

  // A user that had left with C5 gave its slot up then; one that never joined held none.
  if (membership == Membership::Joined) FreeLastSlot(ports.lists);
  ForgetConnection(connection);
}

void RegistryActivated(std::string_view defaultModeratorPassword, bool wasActive) {
  if (!wasActive) NextSlot = 0;
  ModeratorPassword = defaultModeratorPassword;
}

void RegistryDeactivated(UserListView& lists) {
  lists.ClearColumn(UserColumn::Name);
  lists.ClearColumn(UserColumn::Nick);
  lists.ShowConnectionCount("");
  lists.ClearColumn(UserColumn::Pc);
  ConnectionCount = 0;
  ResetSlotTables();
  ForgetAllConnections();
}

}  // namespace velmira
