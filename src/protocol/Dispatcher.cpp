#include "protocol/Dispatcher.h"

#include <array>

#include "protocol/IntegerConversion.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

// Indexed by client code, up to the highest one; codes without a command stay empty.
using Table = std::array<CommandHandler, CodeBareNotice + 1>;

constexpr Table BuildDispatchTable() {
  Table table{};
  table[CodeJoin] = Join;
  table[CodePublicText] = PublicText;
  table[CodeProfileQuery] = ProfileQuery;
  table[CodePrivateText] = PrivateText;
  table[CodeLeave] = Leave;
  table[CodeNickChange] = NickChange;
  table[CodeDirectText] = DirectText;
  table[CodeSenderNotice] = SenderNotice;
  table[CodeSignedBroadcast] = SignedBroadcast;
  table[CodeBlankableNotice] = BlankableNotice;
  table[CodeSignedText] = SignedText;
  table[CodeSignedTextAlt] = SignedTextAlt;
  table[CodeBareNotice] = BareNotice;
  return table;
}

constexpr Table DispatchTable = BuildDispatchTable();

// Every code up to the highest has a handler of its own, but for 0 and 11, which no command has:
// a line left out or a handler set twice fails the build.
constexpr bool EachCodeHasItsOwnHandler(const Table& table) {
  for (std::size_t code = 0; code < table.size(); ++code) {
    const bool commandless = code == 0 || code == 11;
    if ((table[code] == nullptr) != commandless) return false;
    for (std::size_t other = 0; other < code; ++other) {
      if (!commandless && table[other] == table[code]) return false;
    }
  }
  return true;
}
static_assert(EachCodeHasItsOwnHandler(DispatchTable));

}  // namespace

CommandHandler HandlerFor(int code) {
  if (code < 0 || code >= static_cast<int>(DispatchTable.size())) return nullptr;
  return DispatchTable[static_cast<std::size_t>(code)];
}

void HandleMessage(ServerPorts& ports, std::string_view message, ConnectionId from) {
  const auto codeSeparator = FindSeparator(message, CodeSeparator);
  if (!codeSeparator) return;
  const int code = StrToInt(CutField(message, 1, *codeSeparator - 1));
  if (CommandHandler handler = HandlerFor(code)) handler(ports, message, *codeSeparator, from);
}

}  // namespace velmira
