#include "moderation/ModerationOperations.h"

#include <string>

#include "protocol/ServerMessages.h"
#include "protocol/UserRegistry.h"

namespace velmira {
namespace {

// The count is read once: a connection that a failed send closes stays listed at its position
// until the operator's event ends, so every later position is still there to be sent to.
void SendToEveryConnection(ConnectionList& connections, std::string_view message) {
  const int count = connections.Count();
  for (int position = 0; position < count; ++position) {
    connections.Send(position, message);
  }
}

}  // namespace

void ModerationOn(ConnectionList& connections) {
  SendToEveryConnection(connections, ModerationOnMessage(ModeratorPassword));
}

void ModerationOff(ConnectionList& connections) {
  SendToEveryConnection(connections, ModerationOffMessage());
}

PasswordChangeResult ChangeModeratorPassword(ConnectionList& connections, std::string_view oldText,
                                             std::string_view newText,
                                             std::string_view repeatText) {
  if (oldText != ModeratorPassword) return PasswordChangeResult::WrongOldPassword;
  if (newText != repeatText) return PasswordChangeResult::Mismatch;
  ModeratorPassword = std::string(newText);
  ModerationOn(connections);
  return PasswordChangeResult::Changed;
}

}  // namespace velmira
