// Public text, profile queries and private text.
//
//   C2 PublicText      "2ô" text                  ->  S3 "3ô" text, to every connection
//   C3 ProfileQuery    "3ô" slot ` nick           ->  S6 "6ô" full name, 10 ms, S7 "7ô" PC name
//   C4 PrivateText     "4ô" slot ` nick ! text    ->  S8 "8ô" sender's nick ` text, to the target
#include <chrono>

#include "protocol/Commands.h"
#include "protocol/IntegerConversion.h"
#include "protocol/RelaySupport.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {

constexpr std::chrono::milliseconds ProfilePause{10};

// C2: the payload, byte for byte, to every listed connection, the sender included.
void PublicText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId /*from*/) {
  const std::string_view text = FieldAfter(message, codeSeparator);
  ports.events.PublicTextRelayed(text);
  SendToAll(ports, BuildMessage(CodePublicTextOut, {text}));
}

// C3: the full name, then after a pause the PC name, of the user with the nick, to the requester.
void ProfileQuery(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                  ConnectionId from) {
  const auto grave = FindSeparator(message, GraveSeparator, 2);
  if (!grave) return;
  const std::int32_t requester = StrToInt(FieldBetween(message, codeSeparator, *grave));
  if (!AcceptSenderSlot(ports.connections, from, requester)) return;
  const std::string_view nick = FieldAfter(message, *grave);
  const auto matched = FindSlotByNick(nick);
  if (!matched) return;
  // Both answers are built from the registry as it is now; the second waits out the pause behind
  // the first, and nothing else reaches the requester between them.
  const int position = ports.connections.PositionOf(from);
  SendToPosition(ports, position, BuildMessage(CodeProfileName, {NameTable[*matched]}));
  ports.connections.SendAfter(position, BuildMessage(CodeProfilePc, {PcTable[*matched]}),
                              ProfilePause);
}

// C4: the text, labelled with the sender's nick, to the user with the target nick only.
void PrivateText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                 ConnectionId from) {
  // Both separators first: a command cut short is dropped, whatever its sender field holds.
  const auto grave = FindSeparator(message, GraveSeparator, 2);
  const auto bang = FindSeparator(message, BangSeparator, 1);
  if (!grave || !bang) return;
  const std::int32_t written = StrToInt(FieldBetween(message, codeSeparator, *grave));
  const std::string_view targetNick = FieldBetween(message, *grave, *bang);
  const std::string_view text = FieldAfter(message, *bang);
  const auto sender = AcceptSenderSlot(ports.connections, from, written);
  if (!sender) return;
  const auto matched = FindSlotByNick(targetNick);
  SendToMatchedSlot(ports, matched,
                    BuildMessage(CodePrivateTextOut, {NickAtSlot(*sender), GraveText, text}));
}

}  // namespace velmira
