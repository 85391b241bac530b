#include "protocol/Interfaces.h"

#include "protocol/Failure.h"

namespace velmira {

ChatEvents& NoChatEvents() {
  static ChatEvents none;
  return none;
}

void SendToPosition(ProtocolInterfaces& ports, int position, std::string_view message) {
  if (position < 0 || position >= ports.connections.Count()) throw ListIndexOutOfBounds(position);
  ports.connections.Send(position, message);
}

void SendToAll(ConnectionList& connections, std::string_view message) {
  // The count is read once: a connection closed by a failed send keeps its position until the
  // event ends, so the loop goes on with the next one.
  const int count = connections.Count();
  for (int position = 0; position < count; ++position) connections.Send(position, message);
}

void SendToAll(ProtocolInterfaces& ports, std::string_view message) {
  SendToAll(ports.connections, message);
}

}  // namespace velmira
