/*
 * Announces moderation to the open connections and changes the moderator password. The password is
 * shared registry state: the slot assignments sent on joins and leaves carry it too.
 */
#include "protocol/ModerationOperations.h"

#include <string>

#include "protocol/ServerMessages.h"
#include "protocol/UserRegistry.h"

namespace velmira {

void ModerationOn(ConnectionList& connections) {
  SendToAll(connections, ModerationOnMessage(ModeratorPassword));
}

void ModerationOff(ConnectionList& connections) { SendToAll(connections, ModerationOffMessage()); }

PasswordChangeResult CheckPasswordChange(std::string_view oldText, std::string_view newText,
                                         std::string_view repeatText) {
  // The old password is tested first, so when both checks would fail the answer is
  // WrongOldPassword.
  if (oldText != ModeratorPassword) return PasswordChangeResult::WrongOldPassword;
  if (newText != repeatText) return PasswordChangeResult::Mismatch;
  return PasswordChangeResult::Changed;
}

PasswordChangeResult ChangeModeratorPassword(ConnectionList& connections, std::string_view oldText,
                                             std::string_view newText,
                                             std::string_view repeatText) {
  const PasswordChangeResult result = CheckPasswordChange(oldText, newText, repeatText);
  if (result != PasswordChangeResult::Changed) return result;
  // Stored before the broadcast because ModerationOn reads ModeratorPassword itself; in the other
  // order the clients would be sent the old one.
  ModeratorPassword = std::string(newText);
  ModerationOn(connections);
  return PasswordChangeResult::Changed;
}

}  // namespace velmira
