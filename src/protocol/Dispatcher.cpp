#include "protocol/Dispatcher.h"

#include <array>

#include "protocol/IntegerConversion.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

constexpr std::array<CommandHandler, 15> DispatchTable = {
    nullptr,          // 0: none
    Join,             // 1
    PublicText,       // 2
    ProfileQuery,     // 3
    PrivateText,      // 4
    Leave,            // 5
    NickChange,       // 6
    DirectText,       // 7
    SenderNotice,     // 8
    SignedBroadcast,  // 9
    BlankableNotice,  // 10
    nullptr,          // 11: none
    SignedText,       // 12
    SignedTextAlt,    // 13
    BareNotice,       // 14
};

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
