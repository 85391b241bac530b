#include "protocol/RelaySupport.h"

#include "protocol/IntegerConversion.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {

std::string_view NickAtSlot(int slot) {
  if (slot < 0 || slot >= MaxSlots) return {};
  return NickTable[static_cast<std::size_t>(slot)];
}

std::optional<Sender> ResolveSender(ServerPorts& ports, std::string_view message,
                                    Position codeSeparator, Position fieldEnd,
                                    const SenderForms& forms, ConnectionId from) {
  if (!forms.anonymous.empty() && forms.decidingByte == AnonymousMarker) {
    return Sender{SenderForm::Anonymous, std::string(forms.anonymous)};
  }
  if (forms.blankAllowed && forms.decidingByte == BlankMarker) {
    return Sender{SenderForm::Blank, std::string(1, AeSeparator)};
  }
  const std::int32_t slot = StrToInt(FieldBetween(message, codeSeparator, fieldEnd));
  if (!IsSenderSlot(ports.connections, from, slot)) return std::nullopt;
  return Sender{SenderForm::Named, std::string(NickAtSlot(slot))};
}

void SendToMatchedSlot(ServerPorts& ports, std::optional<int> matched, std::string_view message) {
  if (!matched) return;
  SendToPosition(ports, *matched, message);
}

}  // namespace velmira
