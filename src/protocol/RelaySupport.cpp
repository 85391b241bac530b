#include "protocol/RelaySupport.h"

#include <algorithm>

#include "protocol/IntegerConversion.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {

// The result is a view into NickTable, so copy it if the table may change before it is used.
std::string_view NickAtSlot(int slot) {
  // A free slot labels nobody, whatever was written there.
  if (slot < 0 || slot >= std::min(NextSlot, MaxSlots)) return {};
  return NickTable[slot];
}

std::optional<Sender> ResolveSender(ProtocolInterfaces& ports, std::string_view message,
                                    Position codeSeparator, Position fieldEnd,
                                    const SenderForms& forms, ConnectionId from) {
  if (!forms.anonymous.empty() && forms.decidingByte == AnonymousMarker) {
    return Sender{SenderForm::Anonymous, std::string(forms.anonymous)};
  }
  if (forms.blankAllowed && forms.decidingByte == BlankMarker) {
    return Sender{SenderForm::Blank, std::string(BlankLabel)};
  }
  const std::int32_t written = StrToInt(FieldBetween(message, codeSeparator, fieldEnd));
  const auto slot = AcceptSenderSlot(ports.connections, from, written);
  if (!slot) return std::nullopt;
  return Sender{SenderForm::Named, std::string(NickAtSlot(*slot))};
}

void SendToMatchedSlot(ProtocolInterfaces& ports, std::optional<int> matched,
                       std::string_view message) {
  if (!matched) return;
  // The user's own connection, wherever a close earlier in this event has left it standing.
  const auto holder = ConnectionHoldingSlot(*matched);
  SendToPosition(ports, holder ? ports.connections.PositionOf(*holder) : *matched, message);
}

}  // namespace velmira
