// The messages that the server sends, and the shape of each payload as far as the bytes alone
// tell it: most fields are client text or registry values, which may hold any byte, so a shape
// names only what every message of its code must hold. This is what a reader of the server's
// stream goes by to tell one message from the next, and what every message the server sends
// must fit.
//
//   S2  UserJoined          nick                     S12 DirectTextOut       label § text
//   S3  PublicTextOut       text                     S13 ModerationOn        password
//   S4  NickList            (nick §)...              S14 SenderNoticeOut     label
//   S5  SlotAssign          slot § password          S15 SignedBroadcastOut  label § text
//   S6  ProfileName         full name                S16 BlankableNoticeOut  label
//   S7  ProfilePc           PC name                  S17 ModerationOff       (nothing)
//   S8  PrivateTextOut      nick ` text              S19 SignedTextOut       nick § text
//   S10 UserLeft            left slot § count        S20 SignedTextAltOut    nick § text
//   S11 NickChanged         C6 bytes § new nick      S21 BareNoticeOut       (nothing)
#pragma once

#include <array>
#include <string_view>

#include "protocol/Wire.h"

namespace velmira {

// What follows a server message's CodeSeparator.
enum class PayloadShape : unsigned char {
  Text,            // any bytes, or none
  Nothing,         // not one byte
  Labelled,        // a label, the separator, a text: the separator is there
  NumberThenText,  // decimal digits, the separator, any bytes
  TwoNumbers,      // decimal digits, the separator, decimal digits
  Entries,         // nothing, or entries each ended by the separator
};

struct ServerMessageShape {
  std::string_view name;  // the message's name; empty for a code that the server never sends
  PayloadShape payload = PayloadShape::Text;
  char separator = 0;  // the byte that ends a field of the payload; 0 where no field ends
};

// Indexed by server code, up to the highest one.
using ServerShapeTable = std::array<ServerMessageShape, CodeBareNoticeOut + 1>;

constexpr ServerShapeTable BuildServerShapes() {
  using enum PayloadShape;
  ServerShapeTable table{};
  table[CodeUserJoined] = {"UserJoined", Text};
  table[CodePublicTextOut] = {"PublicTextOut", Text};
  table[CodeNickList] = {"NickList", Entries, SectionSeparator};
  table[CodeSlotAssign] = {"SlotAssign", NumberThenText, SectionSeparator};
  table[CodeProfileName] = {"ProfileName", Text};
  table[CodeProfilePc] = {"ProfilePc", Text};
  table[CodePrivateTextOut] = {"PrivateTextOut", Labelled, GraveSeparator};
  table[CodeUserLeft] = {"UserLeft", TwoNumbers, SectionSeparator};
  table[CodeNickChanged] = {"NickChanged", Labelled, SectionSeparator};
  table[CodeDirectTextOut] = {"DirectTextOut", Labelled, SectionSeparator};
  table[CodeModerationOn] = {"ModerationOn", Text};
  table[CodeSenderNoticeOut] = {"SenderNoticeOut", Text};
  table[CodeSignedBroadcastOut] = {"SignedBroadcastOut", Labelled, SectionSeparator};
  table[CodeBlankableNoticeOut] = {"BlankableNoticeOut", Text};
  table[CodeModerationOff] = {"ModerationOff", Nothing};
  table[CodeSignedTextOut] = {"SignedTextOut", Labelled, SectionSeparator};
  table[CodeSignedTextAltOut] = {"SignedTextAltOut", Labelled, SectionSeparator};
  table[CodeBareNoticeOut] = {"BareNoticeOut", Nothing};
  return table;
}

inline constexpr ServerShapeTable ServerShapes = BuildServerShapes();

// Every code up to the highest is a message, but for 0, 1, 9 and 18, which the server never
// sends; a shape has a separator exactly where it has fields: a line left out or a shape given
// without its separator fails the build.
constexpr bool EachServerCodeHasItsShape(const ServerShapeTable& table) {
  for (std::size_t code = 0; code < table.size(); ++code) {
    const ServerMessageShape& shape = table[code];
    const bool unsent = code == 0 || code == 1 || code == 9 || code == 18;
    if (shape.name.empty() != unsent) return false;
    const bool hasFields =
        shape.payload != PayloadShape::Text && shape.payload != PayloadShape::Nothing;
    if ((shape.separator != 0) != hasFields) return false;
  }
  return true;
}
static_assert(EachServerCodeHasItsShape(ServerShapes));

// The shape of the messages with `code`, or nullptr for a code that the server never sends.
constexpr const ServerMessageShape* ServerShapeOf(int code) {
  if (code < 0 || code >= static_cast<int>(ServerShapes.size())) return nullptr;
  const ServerMessageShape& shape = ServerShapes[static_cast<std::size_t>(code)];
  return shape.name.empty() ? nullptr : &shape;
}

// Whether `code` is a message that the server sends.
constexpr bool IsServerCode(int code) { return ServerShapeOf(code) != nullptr; }

// Whether `payload` (the bytes after the CodeSeparator) has the shape of the messages with
// `code`; never for a code that the server does not send.
bool PayloadFits(int code, std::string_view payload);

// True when `text` is one or more of the digits 0-9 and nothing else, as the server writes every
// number it sends (no sign, no blank).
bool AllDigits(std::string_view text);

}  // namespace velmira
