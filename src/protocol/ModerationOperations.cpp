#include "protocol/ModerationOperations.h"

#include <string>

#include "protocol/ServerMessages.h"
#include "protocol/UserRegistry.h"

namespace velmira {

void ModerationOn(ConnectionList& connections) {
  SendToAll(connections, ModerationOnMessage(ModeratorPassword));
}

void ModerationOff(ConnectionList& connections) { SendToAll(connections, ModerationOffMessage()); }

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
