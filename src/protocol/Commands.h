// The command handlers, one per client code. Every handler takes the whole message as read
// (code text, CodeSeparator and payload), the position of its first CodeSeparator and the
// connection it arrived on. A handler either finishes, drops the command silently, or throws
// Failure, which ends it where it stands.
#pragma once

#include <string_view>

#include "protocol/Interfaces.h"
#include "protocol/MessageFields.h"

namespace velmira {

using CommandHandler = void (*)(ProtocolInterfaces& ports, std::string_view message,
                                Position codeSeparator, ConnectionId from);

// Membership.cpp
void Join(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
          ConnectionId from);
void Leave(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
           ConnectionId from);
void NickChange(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from);

// Conversation.cpp
void PublicText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from);
void ProfileQuery(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                  ConnectionId from);
void PrivateText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                 ConnectionId from);

// Relays.cpp
void DirectText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from);
void SenderNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                  ConnectionId from);
void SignedBroadcast(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                     ConnectionId from);
void BlankableNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                     ConnectionId from);
void SignedText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from);
void SignedTextAlt(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                   ConnectionId from);
void BareNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from);

// Closes the gap that the user at `slot` leaves behind: for the only counted connection the lists
// and tables are cleared; otherwise LastLeftSlot becomes `slot`, every later slot moves down one
// with S5 to each moved client, and the lists are refilled. Shared by C5 and by a joined
// connection that closes without having left.
void VacateSlot(ProtocolInterfaces& ports, int slot);

// Sends S5 with `slot` and the moderator password to a listed connection, and notes the number
// as the one its client now writes for itself.
void TellSlot(ProtocolInterfaces& ports, ConnectionId connection, int slot);

}  // namespace velmira
