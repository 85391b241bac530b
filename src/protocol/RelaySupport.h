// Steps that the relaying handlers share: who the sender is, and the send to the matched user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/Interfaces.h"
#include "protocol/MessageFields.h"

namespace velmira {

// The nick held at a sender slot (a slot that AcceptSenderSlot gave).
std::string_view NickAtSlot(int slot);

// How a command's sender field may mark its sender.
struct SenderForms {
  char decidingByte;           // the byte that decides the form
  std::string_view anonymous;  // label for AnonymousMarker; empty when the form does not exist
  bool blankAllowed;           // whether BlankMarker gives the blank label (0xE6)
};

enum class SenderForm { Named, Anonymous, Blank };

struct Sender {
  SenderForm form;
  std::string label;
};

// Resolves the sender field (the bytes strictly between `codeSeparator` and `fieldEnd`): the
// anonymous test first, the blank test second, otherwise the whole field is the sender's slot
// number (converted, throwing on failure) and must pass the sender check; the label is the nick of
// the slot the connection holds. Nothing when it fails.
std::optional<Sender> ResolveSender(ProtocolInterfaces& ports, std::string_view message,
                                    Position codeSeparator, Position fieldEnd,
                                    const SenderForms& forms, ConnectionId from);

// Sends to the connection at the matched slot; a nick that matched nobody drops the command,
// a slot outside the list raises "List index out of bounds (%d)".
void SendToMatchedSlot(ProtocolInterfaces& ports, std::optional<int> matched,
                       std::string_view message);

}  // namespace velmira
