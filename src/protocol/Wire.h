// The bytes of the chat wire protocol. Every message, in both directions, is
//
//   code text (decimal digits) · CodeSeparator (0xF4) · payload
//
// with no length field and no terminator. Text is Windows-1252, one byte a character, copied
// byte for byte. Client commands (C1..C14) and server messages (S2..S21) are separate code spaces.
#pragma once

#include <string_view>

namespace velmira {

// Separators and markers, named once.
inline constexpr char CodeSeparator = '\xF4';     // ô: ends the code text
inline constexpr char GraveSeparator = '\x60';    // `: C1, C3, C4, S8
inline constexpr char BangSeparator = '\x21';     // !: C1, C4
inline constexpr char SectionSeparator = '\xA7';  // §: C6..C10, C12, S4, S5, S10..S20
inline constexpr char AeSeparator = '\xE6';       // æ: C7, C12, C13; the blank sender label
inline constexpr char PoundSeparator = '\xA3';    // £: C13
inline constexpr char AnonymousMarker = '?';      // sender field of C7..C10
inline constexpr char BlankMarker = '\x60';       // sender field of C7 and C10

// The same bytes as one-byte texts, the pieces that messages are built from.
inline constexpr std::string_view GraveText{&GraveSeparator, 1};
inline constexpr std::string_view BangText{&BangSeparator, 1};
inline constexpr std::string_view SectionText{&SectionSeparator, 1};
inline constexpr std::string_view AeText{&AeSeparator, 1};
inline constexpr std::string_view PoundText{&PoundSeparator, 1};
inline constexpr std::string_view AnonymousMarkerText{&AnonymousMarker, 1};

// The sender labels that relays put where a nick would stand.
inline constexpr std::string_view AnonymousLabel = "???";         // S14, S15, S16
inline constexpr std::string_view AnonymousDirectLabel = "????";  // S12
inline constexpr std::string_view BlankLabel = AeText;            // S12 (also its text), S16

// Commands that clients send.
enum ClientCode : int {
  CodeJoin = 1,
  CodePublicText = 2,
  CodeProfileQuery = 3,
  CodePrivateText = 4,
  CodeLeave = 5,
  CodeNickChange = 6,
  CodeDirectText = 7,
  CodeSenderNotice = 8,
  CodeSignedBroadcast = 9,
  CodeBlankableNotice = 10,
  CodeSignedText = 12,
  CodeSignedTextAlt = 13,
  CodeBareNotice = 14,
};

// Messages that the server sends.
enum ServerCode : int {
  CodeUserJoined = 2,
  CodePublicTextOut = 3,
  CodeNickList = 4,
  CodeSlotAssign = 5,
  CodeProfileName = 6,
  CodeProfilePc = 7,
  CodePrivateTextOut = 8,
  CodeUserLeft = 10,
  CodeNickChanged = 11,
  CodeDirectTextOut = 12,
  CodeModerationOn = 13,
  CodeSenderNoticeOut = 14,
  CodeSignedBroadcastOut = 15,
  CodeBlankableNoticeOut = 16,
  CodeModerationOff = 17,
  CodeSignedTextOut = 19,
  CodeSignedTextAltOut = 20,
  CodeBareNoticeOut = 21,
};

}  // namespace velmira
