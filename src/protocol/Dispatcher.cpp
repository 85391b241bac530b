#include "protocol/Dispatcher.h"

#include <array>

#include "protocol/IntegerConversion.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

struct Command {
  ClientCode code;
  CommandHandler handler;
};

constexpr std::array<Command, 13> Commands = {{
    {CodeJoin, Join},
    {CodePublicText, PublicText},
    {CodeProfileQuery, ProfileQuery},
    {CodePrivateText, PrivateText},
    {CodeLeave, Leave},
    {CodeNickChange, NickChange},
    {CodeDirectText, DirectText},
    {CodeSenderNotice, SenderNotice},
    {CodeSignedBroadcast, SignedBroadcast},
    {CodeBlankableNotice, BlankableNotice},
    {CodeSignedText, SignedText},
    {CodeSignedTextAlt, SignedTextAlt},
    {CodeBareNotice, BareNotice},
}};

// Indexed by client code, up to the highest one; codes without a command stay empty.
using Table = std::array<CommandHandler, CodeBareNotice + 1>;

// Every code up to the highest has a command of its own, but for 0 and 11, which no command has:
// a line left out or a code given twice fails the build. (Codes, not handlers, are compared: a
// sanitizer build cannot compare function addresses at compile time.)
constexpr bool EachCodeHasOneCommand() {
  std::array<int, CodeBareNotice + 1> seen{};
  for (const Command& command : Commands) ++seen[static_cast<std::size_t>(command.code)];
  for (std::size_t code = 0; code < seen.size(); ++code) {
    if (seen[code] != (code == 0 || code == 11 ? 0 : 1)) return false;
  }
  return true;
}
static_assert(EachCodeHasOneCommand());

constexpr Table BuildDispatchTable() {
  Table table{};
  for (const Command& command : Commands) {
    table[static_cast<std::size_t>(command.code)] = command.handler;
  }
  return table;
}

constexpr Table DispatchTable = BuildDispatchTable();

}  // namespace

CommandHandler HandlerFor(int code) {
  if (code < 0 || code >= static_cast<int>(DispatchTable.size())) return nullptr;
  return DispatchTable[static_cast<std::size_t>(code)];
}

void HandleMessage(ProtocolInterfaces& ports, std::string_view message, ConnectionId from) {
  const auto codeSeparator = FindSeparator(message, CodeSeparator);
  if (!codeSeparator) return;
  const int code = StrToInt(CutField(message, 1, *codeSeparator - 1));
  if (CommandHandler handler = HandlerFor(code)) handler(ports, message, *codeSeparator, from);
}

}  // namespace velmira
