// What the two moderation windows do, as plain operations on the registry's moderator password
// and the list of open connections. The windows only read their boxes, call these and show the
// outcome.
//
// S13 ModerationOn:  "13ô" + ModeratorPassword (byte for byte; nothing more when it is empty)
// S17 ModerationOff: "17ô", exactly three bytes
#pragma once

#include <string_view>

#include "protocol/Interfaces.h"

namespace velmira {

// Sends S13 with the current ModeratorPassword to every open connection, positions 0 upward.
void ModerationOn(ConnectionList& connections);

// Sends S17 to every open connection, positions 0 upward.
void ModerationOff(ConnectionList& connections);

enum class PasswordChangeResult { Changed, WrongOldPassword, Mismatch };

// The operator's password change. The old text must equal ModeratorPassword (same bytes, case
// counts, nothing trimmed) and is checked first; then the new text must equal its repetition.
// On success ModeratorPassword becomes the new text, which may be empty, and S13 carrying it goes
// to every open connection. On either refusal nothing changes and nothing is sent.
// What ChangeModeratorPassword would answer, without changing or sending anything.
PasswordChangeResult CheckPasswordChange(std::string_view oldText, std::string_view newText,
                                         std::string_view repeatText);

PasswordChangeResult ChangeModeratorPassword(ConnectionList& connections, std::string_view oldText,
                                             std::string_view newText, std::string_view repeatText);

}  // namespace velmira
