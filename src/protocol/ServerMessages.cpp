/*
 * Each builder turns its arguments into decimal text or raw bytes and hands BuildMessage the code
 * and the pieces in wire order, so handlers needn't place separators themselves.
 */
#include "protocol/ServerMessages.h"

#include "protocol/MessageFields.h"
#include "protocol/Wire.h"

namespace velmira {

std::string SlotAssignMessage(int slot, std::string_view password) {
  const std::string digits = std::to_string(slot);
  return BuildMessage(CodeSlotAssign, {digits, SectionText, password});
}

std::string UserLeftMessage(std::uint8_t lastLeftSlot, std::uint8_t connectionCount) {
  // The byte is promoted to int here, so slot 7 becomes the text "7", not a control character.
  const std::string left = std::to_string(lastLeftSlot);
  const std::string count = std::to_string(connectionCount);
  return BuildMessage(CodeUserLeft, {left, SectionText, count});
}

std::string ModerationOnMessage(std::string_view password) {
  return BuildMessage(CodeModerationOn, {password});
}

std::string ModerationOffMessage() { return BuildMessage(CodeModerationOff); }

}  // namespace velmira
