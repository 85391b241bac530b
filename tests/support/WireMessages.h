// Wire bytes as the tests write them. A fixed message is written in UTF-8 with the glyphs the
// protocol uses, Wire("12ôAna§hola"); a message with parts that vary has a builder, written with
// the protocol's own separators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/Wire.h"

namespace velmira::support {

// The Windows-1252 bytes of a text written in UTF-8, so that wire bytes read as the glyphs the
// protocol uses: Wire("5ô0§clave") is 35 F4 30 A7 followed by the password.
std::string Wire(std::string_view utf8);

// Any message: the code in decimal, CodeSeparator, the payload.
std::string Message(int code, std::string_view payload = "");

// C1 Join: nick ` full name ! PC name.
std::string JoinCommand(std::string_view nick, std::string_view fullName = "",
                        std::string_view pcName = "");
// C1 as the end-to-end tests join: the full name "<nick> Full Name", the PC name "<nick>-pc".
std::string JoinAs(std::string_view nick);
// C4 PrivateText: sender slot ` target nick ! text.
std::string PrivateTextCommand(int senderSlot, std::string_view target, std::string_view text);
// C5 Leave: the sender's slot.
std::string LeaveCommand(int slot);

// S2 UserJoined: the nick.
std::string UserJoined(std::string_view nick);
// S4 NickList: every nick, each followed by §.
std::string NickList(const std::vector<std::string>& nicks);
// S5 SlotAssign: slot § moderator password.
std::string SlotAssign(int slot, std::string_view password);
// S8 PrivateTextOut: sender nick ` text.
std::string PrivateTextOut(std::string_view sender, std::string_view text);
// S10 UserLeft: the last left slot § the remaining connection count.
std::string UserLeft(int slot, int connections);

}  // namespace velmira::support
