// Addressed relays and signed broadcasts. The sender field is a slot number (named), "?"
// (anonymous) or, in C7 and C10, "`" (blank).
//
//   C7  DirectText       "7ô"  sender § target æ text    ->  S12 "12ô" label § text
//   C8  SenderNotice     "8ô"  sender § target           ->  S14 "14ô" label
//   C9  SignedBroadcast  "9ô"  sender § text             ->  S15 "15ô" label § text, to everyone
//   C10 BlankableNotice  "10ô" sender § target           ->  S16 "16ô" label
//   C12 SignedText       "12ô" slot æ target § text      ->  S19 "19ô" nick § text
//   C13 SignedTextAlt    "13ô" slot æ target £ text      ->  S20 "20ô" nick § text
//   C14 BareNotice       "14ô" target                    ->  S21 "21ô"
//
// Anonymous labels: "????" in S12, "???" in S14, S15 and S16. Blank label and C7 text: 0xE6.
#include "protocol/Commands.h"
#include "protocol/IntegerConversion.h"
#include "protocol/RelaySupport.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

// C8, C9 and C10 decide the sender form by the byte just before the first §.
char ByteBefore(std::string_view message, Position position) {
  return message[static_cast<std::size_t>(position - 2)];
}

// C8 and C10: a notice carrying only the sender label to the user named after the first §.
void RelayNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                 ConnectionId from, bool blankAllowed, int code) {
  const auto section = FindSeparator(message, SectionSeparator, 1);
  if (!section) return;
  const SenderForms forms{ByteBefore(message, *section), AnonymousLabel, blankAllowed};
  const auto sender = ResolveSender(ports, message, codeSeparator, *section, forms, from);
  if (!sender) return;
  const auto matched = FindSlotByNick(FieldAfter(message, *section));
  SendToMatchedSlot(ports, matched, BuildMessage(code, {sender->label}));
}

// C12 and C13: a named sender slot before the first æ, the target nick up to `textSeparator`.
void RelaySignedText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                     ConnectionId from, char textSeparator, int code) {
  // Both separators first: a command cut short is dropped, whatever its sender field holds.
  const auto ae = FindSeparator(message, AeSeparator, 1);
  const auto textStart = FindSeparator(message, textSeparator, 1);
  if (!ae || !textStart) return;
  const std::int32_t written = StrToInt(FieldBetween(message, codeSeparator, *ae));
  const auto slot = AcceptSenderSlot(ports.connections, from, written);
  if (!slot) return;
  const auto matched = FindSlotByNick(FieldBetween(message, *ae, *textStart));
  SendToMatchedSlot(
      ports, matched,
      BuildMessage(code, {NickAtSlot(*slot), SectionText, FieldAfter(message, *textStart)}));
}

}  // namespace

// C7: the first payload byte decides the sender form; the blank form also blanks the text.
void DirectText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from) {
  const auto section = FindSeparator(message, SectionSeparator, 1);
  const auto ae = FindSeparator(message, AeSeparator, 1);
  if (!section || !ae) return;
  const std::string_view targetNick = FieldBetween(message, *section, *ae);
  const char firstPayloadByte = message[static_cast<std::size_t>(codeSeparator)];
  const SenderForms forms{firstPayloadByte, AnonymousDirectLabel, true};
  const auto sender = ResolveSender(ports, message, codeSeparator, *section, forms, from);
  if (!sender) return;
  const std::string_view text =
      sender->form == SenderForm::Blank ? BlankLabel : FieldAfter(message, *ae);
  const auto matched = FindSlotByNick(targetNick);
  SendToMatchedSlot(ports, matched,
                    BuildMessage(CodeDirectTextOut, {sender->label, SectionText, text}));
}

// C8: the sender's label alone, to the target.
void SenderNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                  ConnectionId from) {
  RelayNotice(ports, message, codeSeparator, from, false, CodeSenderNoticeOut);
}

// C9: the label and the text to every listed connection; nothing goes out if the label fails.
void SignedBroadcast(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                     ConnectionId from) {
  const auto section = FindSeparator(message, SectionSeparator, 1);
  if (!section) return;
  const SenderForms forms{ByteBefore(message, *section), AnonymousLabel, false};
  const auto sender = ResolveSender(ports, message, codeSeparator, *section, forms, from);
  if (!sender) return;
  SendToAll(ports, BuildMessage(CodeSignedBroadcastOut,
                                {sender->label, SectionText, FieldAfter(message, *section)}));
}

// C10: as C8, and a blank marker gives the label 0xE6.
void BlankableNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                     ConnectionId from) {
  RelayNotice(ports, message, codeSeparator, from, true, CodeBlankableNoticeOut);
}

// C12: sender slot æ target § text.
void SignedText(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from) {
  RelaySignedText(ports, message, codeSeparator, from, SectionSeparator, CodeSignedTextOut);
}

// C13: sender slot æ target £ text; relayed with § between nick and text.
void SignedTextAlt(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                   ConnectionId from) {
  RelaySignedText(ports, message, codeSeparator, from, PoundSeparator, CodeSignedTextAltOut);
}

// C14: the whole payload is the target nick; the target receives exactly "21ô".
void BareNotice(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId /*from*/) {
  const auto matched = FindSlotByNick(FieldAfter(message, codeSeparator));
  SendToMatchedSlot(ports, matched, BuildMessage(CodeBareNoticeOut));
}

}  // namespace velmira
