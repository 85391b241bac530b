// What a person types, turned into the commands that the client sends.
//
//   C1  "1ô"  nick ` full name ! PC name        C7   "7ô"  slot|? § nick æ text
//   C2  "2ô"  text                              C8   "8ô"  slot|? § nick
//   C3  "3ô"  slot ` nick                       C9   "9ô"  slot|? § text
//   C4  "4ô"  slot ` nick ! text                C10  "10ô" slot|? § nick
//   C5  "5ô"  slot                              C12  "12ô" slot æ nick § text
//   C6  "6ô"  slot § new nick                   C13  "13ô" slot æ nick £ text
//                                               C14  "14ô" nick
//
// The server finds each separator as the first such byte within the first 255 bytes of the
// message, so a field that ends at a separator must not hold that byte, and addressed nicks are
// kept short enough for their separator to stay in reach. A typed line is checked for all of this
// before anything is sent: a line that would be cut wrongly is refused, never sent mangled.
//
// The sender's slot number is filled in when a command is sent, not when it is typed: it may have
// changed in between (the server renumbers clients when someone leaves).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/Limits.h"
#include "protocol/UserRegistry.h"

namespace velmira::client {

enum class CommandKind {
  PublicText,       // C2: a plain line
  ProfileQuery,     // C3: /whois NICK (or /quien)
  PrivateText,      // C4: /msg NICK TEXT
  Leave,            // C5: /quit (or /salir)
  NickChange,       // C6: /nick NEW
  DirectText,       // C7: /tell [-a] NICK TEXT
  SenderNotice,     // C8: /poke [-a] NICK
  SignedBroadcast,  // C9: /shout [-a] TEXT
  BlankableNotice,  // C10: /nudge [-a] NICK
  SignedText,       // C12: /whisper NICK TEXT
  SignedTextAlt,    // C13: /note NICK TEXT
  BareNotice,       // C14: /buzz NICK
};

// One command to send; every text is already Windows-1252.
struct ChatCommand {
  CommandKind kind = CommandKind::PublicText;
  std::string nick;  // the addressed nick, or the new nick of /nick
  std::string text;
  bool anonymous = false;
};

enum class LocalRequest { None, Help, Who };

// The outcome of one typed line: a command to send, a request answered locally, an error to
// show (UTF-8), or nothing at all (an empty line).
struct TypedLine {
  std::optional<ChatCommand> command;
  LocalRequest local = LocalRequest::None;
  std::string error;
  // The error lies in the text itself (a character that cannot be sent, a line too long): the line
  // is worth fixing rather than typing again. A refused command is not.
  bool toBeFixed = false;
};

// Reads one line typed in UTF-8 (a trailing CR or LF is ignored).
TypedLine ParseTypedLine(std::string_view utf8Line);

// The exact bytes of a command, for the sender's current slot number and nick. Public text goes
// out labelled "nick: text": the server relays it without saying who sent it, so the label is the
// only way others can tell. Any client can write any label; it is a courtesy, not a proof.
std::string EncodeCommand(const ChatCommand& command, int slot, std::string_view ownNick);

// Whether the command names another user (its nick field is an addressee, not a new nick).
bool IsAddressed(CommandKind kind);

// Why a command is not sent (UTF-8), given the nicks in the chat (`knownNicks`, Windows-1252) and
// this client's own: nobody has the nick it addresses, which the server would drop without a
// word; or someone else has the nick that /nick asks for, for which the server would give a
// Guest nick instead.
std::optional<std::string> RefusalOf(const ChatCommand& command,
                                     const std::vector<std::string>& knownNicks,
                                     std::string_view ownNick);

// "NICK ya está en uso" (UTF-8), for a Windows-1252 nick that someone else holds.
std::string NickInUse(std::string_view nick);

// Tab completion: the words (UTF-8) that may replace `word`, the word under the cursor, given the
// line before it. A first word that starts with / completes to a command; the nick argument of an
// addressed command completes to the known nicks (Windows-1252) that can be typed.
std::vector<std::string> CompletionsOf(std::string_view lineBeforeWord, std::string_view word,
                                       const std::vector<std::string>& knownNicks);

// C1, from Windows-1252 texts already checked with CheckJoinFields.
std::string EncodeJoin(std::string_view nick, std::string_view fullName, std::string_view pcName);

// C5 for the sender's current slot number.
std::string EncodeLeave(int slot);

// The line shown after a command that the server does not echo (UTF-8), or nothing. It says what
// was sent, never that it arrived: the protocol has no receipts.
std::optional<std::string> EchoOf(const ChatCommand& command);

// An error text (UTF-8) when a Windows-1252 nick cannot be joined with or changed to.
std::optional<std::string> CheckOwnNick(std::string_view nick);

// An error text (UTF-8) when the three join fields cannot be sent as one C1.
std::optional<std::string> CheckJoinFields(std::string_view nick, std::string_view fullName,
                                           std::string_view pcName);

// UTF-8 to Windows-1252, or an error text naming the first character that cannot be sent.
struct WireText {
  std::string bytes;
  std::string error;
};
WireText ToWireText(std::string_view utf8);

// The /help text, one line per command.
const std::vector<std::string>& HelpLines();

}  // namespace velmira::client
