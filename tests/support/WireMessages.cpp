/*
 * Builds the bytes of protocol messages that tests send or expect. Each builder joins its parts
 * into a payload, and Message puts the decimal code and CodeSeparator before it. Parts are taken
 * byte for byte, so a nick with accents must already be in Windows-1252, as Wire returns it.
 */
#include "support/WireMessages.h"

#include <stdexcept>

#include "text/Windows1252.h"

namespace velmira::support {

std::string Wire(std::string_view utf8) {
  auto bytes = Utf8ToWindows1252(utf8);
  // A character without a Windows-1252 byte throws, so a mistyped text stops the test instead of
  // giving wrong bytes.
  if (!bytes) throw std::invalid_argument("not Windows-1252 text: " + std::string(utf8));
  return *bytes;
}

std::string Message(int code, std::string_view payload) {
  return std::to_string(code) + CodeSeparator + std::string(payload);
}

std::string JoinCommand(std::string_view nick, std::string_view fullName, std::string_view pcName) {
  // Both separators are written even around empty parts: the nick ana alone gives the payload
  // ana`!.
  return Message(CodeJoin, std::string(nick) + GraveSeparator + std::string(fullName) +
                               BangSeparator + std::string(pcName));
}

std::string JoinAs(std::string_view nick) {
  // For ana the payload is ana`ana Full Name!ana-pc.
  const std::string name(nick);
  return JoinCommand(name, name + " Full Name", name + "-pc");
}

std::string PrivateTextCommand(int senderSlot, std::string_view target, std::string_view text) {
  return Message(CodePrivateText, std::to_string(senderSlot) + GraveSeparator +
                                      std::string(target) + BangSeparator + std::string(text));
}

std::string LeaveCommand(int slot) { return Message(CodeLeave, std::to_string(slot)); }

std::string UserJoined(std::string_view nick) { return Message(CodeUserJoined, nick); }

std::string NickList(const std::vector<std::string>& nicks) {
  std::string payload;
  // The last nick gets its separator too, and an empty list gives an empty payload.
  for (const std::string& nick : nicks) payload += nick + SectionSeparator;
  return Message(CodeNickList, payload);
}

std::string SlotAssign(int slot, std::string_view password) {
  return Message(CodeSlotAssign, std::to_string(slot) + SectionSeparator + std::string(password));
}

std::string PrivateTextOut(std::string_view sender, std::string_view text) {
  return Message(CodePrivateTextOut, std::string(sender) + GraveSeparator + std::string(text));
}

std::string UserLeft(int slot, int connections) {
  return Message(CodeUserLeft,
                 std::to_string(slot) + SectionSeparator + std::to_string(connections));
}

}  // namespace velmira::support
