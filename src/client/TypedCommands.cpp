#include "client/TypedCommands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "protocol/MessageFields.h"
#include "protocol/Wire.h"
#include "text/Windows1252.h"

namespace velmira::client {
namespace {

// What follows the command word.
enum class Arguments { None, Nick, NickText, Text, NewNick };

struct CommandEntry {
  std::string_view word;
  Arguments arguments;
  bool mayBeAnonymous;
  CommandKind kind;
  LocalRequest local;
  char nickEnd;  // the separator that ends the addressed nick on the wire; 0 when none does
  std::string_view usage;
  std::string_view help;
};

// The table behind both the parser and /help, in the order /help shows it.
constexpr std::array<CommandEntry, 14> Entries = {{
    {"help", Arguments::None, false, CommandKind::PublicText, LocalRequest::Help, 0, "/help",
     "show this list"},
    {"who", Arguments::None, false, CommandKind::PublicText, LocalRequest::Who, 0, "/who",
     "show the nick list as last known"},
    {"msg", Arguments::NickText, false, CommandKind::PrivateText, LocalRequest::None, BangSeparator,
     "/msg NICK TEXT", "send TEXT to NICK privately"},
    {"tell", Arguments::NickText, true, CommandKind::DirectText, LocalRequest::None, AeSeparator,
     "/tell [-a] NICK TEXT", "tell NICK something directly; -a hides your nick"},
    {"whisper", Arguments::NickText, false, CommandKind::SignedText, LocalRequest::None,
     SectionSeparator, "/whisper NICK TEXT", "whisper TEXT to NICK, signed with your nick"},
    {"note", Arguments::NickText, false, CommandKind::SignedTextAlt, LocalRequest::None,
     PoundSeparator, "/note NICK TEXT", "leave NICK a note, signed with your nick"},
    {"shout", Arguments::Text, true, CommandKind::SignedBroadcast, LocalRequest::None, 0,
     "/shout [-a] TEXT", "shout TEXT to everyone, signed with your nick; -a hides it"},
    {"poke", Arguments::Nick, true, CommandKind::SenderNotice, LocalRequest::None, 0,
     "/poke [-a] NICK", "poke NICK; -a hides your nick"},
    {"nudge", Arguments::Nick, true, CommandKind::BlankableNotice, LocalRequest::None, 0,
     "/nudge [-a] NICK", "nudge NICK; -a hides your nick"},
    {"buzz", Arguments::Nick, false, CommandKind::BareNotice, LocalRequest::None, 0, "/buzz NICK",
     "buzz NICK without saying who you are"},
    {"whois", Arguments::Nick, false, CommandKind::ProfileQuery, LocalRequest::None, 0,
     "/whois NICK", "show the full name and PC name of NICK"},
    {"nick", Arguments::NewNick, false, CommandKind::NickChange, LocalRequest::None, 0, "/nick NEW",
     "change your nick to NEW"},
    {"quit", Arguments::None, false, CommandKind::Leave, LocalRequest::None, 0, "/quit",
     "leave the chat and close"},
    {"", Arguments::Text, false, CommandKind::PublicText, LocalRequest::None, 0, "TEXT",
     "say TEXT to everyone (start it with // to say a line that begins with /)"},
}};

// Between the sender's nick and the text of a public line.
constexpr std::string_view PublicLabelEnd = ": ";

const CommandEntry* FindEntry(std::string_view word) {
  for (const auto& entry : Entries) {
    if (!entry.word.empty() && entry.word == word) return &entry;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The first blank-delimited word of `s`; `s` is left at what follows it, blanks skipped.
std::string_view TakeWord(std::string_view& s) {
  s = SkipBlanks(s);
  std::size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  const std::string_view word = s.substr(0, end);
  s = SkipBlanks(s.substr(end));
  return word;
}

std::string Lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A Windows-1252 byte as it reads to the person typing, in quotes.
std::string Quoted(char byte) {
  return "\u201C" + PrintableFromWindows1252(std::string_view(&byte, 1)) + "\u201D";
}

TypedLine Error(std::string text) {
  TypedLine line;
  line.error = std::move(text);
  return line;
}

TypedLine Usage(const CommandEntry& entry) {
  return Error("usage: " + std::string(entry.usage) + " (" + std::string(entry.help) + ")");
}

std::optional<std::string> CheckAddressedNick(std::string_view nick, const CommandEntry& entry) {
  if (nick.size() > MaxNickBytes) {
    return "a nick longer than " + std::to_string(MaxNickBytes) + " bytes cannot be addressed";
  }
  if (entry.nickEnd != 0 && nick.find(entry.nickEnd) != std::string_view::npos) {
    return "a nick that holds " + Quoted(entry.nickEnd) + " cannot be reached with /" +
           std::string(entry.word);
  }
  return std::nullopt;
}

TypedLine ParseSlashCommand(std::string_view line) {
  std::string_view rest = line.substr(1);
  const std::string word = Lowercase(TakeWord(rest));
  const CommandEntry* entry = FindEntry(word);
  if (entry == nullptr) {
    return Error("unknown command /" + PrintableFromWindows1252(word) + " (see /help)");
  }

  TypedLine typed;
  if (entry->local != LocalRequest::None) {
    typed.local = entry->local;
    return typed;
  }

  ChatCommand command;
  command.kind = entry->kind;
  if (entry->mayBeAnonymous) {
    std::string_view peek = rest;
    if (TakeWord(peek) == "-a") {
      command.anonymous = true;
      rest = peek;
    }
  }
  switch (entry->arguments) {
    case Arguments::None:
      break;
    case Arguments::Nick:
    case Arguments::NickText: {
      command.nick = TakeWord(rest);
      if (command.nick.empty()) return Usage(*entry);
      if (entry->arguments == Arguments::Nick) {
        if (!rest.empty()) return Usage(*entry);
      } else {
        if (rest.empty()) return Usage(*entry);
        command.text = rest;
      }
      if (auto error = CheckAddressedNick(command.nick, *entry)) return Error(*error);
      break;
    }
    case Arguments::Text:
      if (rest.empty()) return Usage(*entry);
      command.text = rest;
      break;
    case Arguments::NewNick:
      command.nick = TakeWord(rest);
      if (command.nick.empty() || !rest.empty()) return Usage(*entry);
      if (auto error = CheckOwnNick(command.nick)) return Error(*error);
      break;
  }
  typed.command = std::move(command);
  return typed;
}

}  // namespace

WireText ToWireText(std::string_view utf8) {
  WireText out;
  const auto fault = FirstUnconvertible(utf8);
  if (!fault) {
    out.bytes = *Utf8ToWindows1252(utf8);
    return out;
  }
  if (!fault->codePoint) {
    out.error = "the line is not valid UTF-8; it was not sent";
    return out;
  }
  const char32_t cp = *fault->codePoint;
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  // The character itself is shown only where it cannot act on the terminal.
  const std::string sequence(utf8.substr(fault->offset, fault->length));
  out.error = (cp >= 0xA0 ? "\u201C" + sequence + "\u201D (" + code + ")" : std::string(code)) +
              " cannot be written in Windows-1252; the line was not sent";
  return out;
}

TypedLine ParseTypedLine(std::string_view utf8Line) {
  while (!utf8Line.empty() && (utf8Line.back() == '\n' || utf8Line.back() == '\r')) {
    utf8Line.remove_suffix(1);
  }
  WireText wire = ToWireText(utf8Line);
  if (!wire.error.empty()) return Error(wire.error);
  const std::string_view line = wire.bytes;

  if (SkipBlanks(line).empty()) return {};
  if (line.size() > MaxTextBytes) {
    return Error("the line is " + std::to_string(line.size()) + " bytes long; at most " +
                 std::to_string(MaxTextBytes) + " fit in one message, so it was not sent");
  }
  if (line.front() == '/' && !line.starts_with("//")) return ParseSlashCommand(line);

  TypedLine typed;
  typed.command = ChatCommand{
      CommandKind::PublicText, {}, std::string(line.starts_with("//") ? line.substr(1) : line)};
  return typed;
}

std::string EncodeCommand(const ChatCommand& c, int slot, std::string_view ownNick) {
  const std::string slotText = std::to_string(slot);
  const std::string_view sender = c.anonymous ? AnonymousMarkerText : slotText;
  switch (c.kind) {
    case CommandKind::PublicText:
      return BuildMessage(CodePublicText, {ownNick, PublicLabelEnd, c.text});
    case CommandKind::ProfileQuery:
      return BuildMessage(CodeProfileQuery, {slotText, GraveText, c.nick});
    case CommandKind::PrivateText:
      return BuildMessage(CodePrivateText, {slotText, GraveText, c.nick, BangText, c.text});
    case CommandKind::Leave:
      return EncodeLeave(slot);
    case CommandKind::NickChange:
      return BuildMessage(CodeNickChange, {slotText, SectionText, c.nick});
    case CommandKind::DirectText:
      return BuildMessage(CodeDirectText, {sender, SectionText, c.nick, AeText, c.text});
    case CommandKind::SenderNotice:
      return BuildMessage(CodeSenderNotice, {sender, SectionText, c.nick});
    case CommandKind::SignedBroadcast:
      return BuildMessage(CodeSignedBroadcast, {sender, SectionText, c.text});
    case CommandKind::BlankableNotice:
      return BuildMessage(CodeBlankableNotice, {sender, SectionText, c.nick});
    case CommandKind::SignedText:
      return BuildMessage(CodeSignedText, {slotText, AeText, c.nick, SectionText, c.text});
    case CommandKind::SignedTextAlt:
      return BuildMessage(CodeSignedTextAlt, {slotText, AeText, c.nick, PoundText, c.text});
    case CommandKind::BareNotice:
      return BuildMessage(CodeBareNotice, {c.nick});
  }
  return {};
}

std::string EncodeJoin(std::string_view nick, std::string_view fullName, std::string_view pcName) {
  return BuildMessage(CodeJoin, {nick, GraveText, fullName, BangText, pcName});
}

std::string EncodeLeave(int slot) { return BuildMessage(CodeLeave, {std::to_string(slot)}); }

std::optional<std::string> EchoOf(const ChatCommand& c) {
  const std::string nick = PrintableFromWindows1252(c.nick);
  const std::string text = PrintableFromWindows1252(c.text);
  const std::string how = c.anonymous ? " anonymously" : "";
  switch (c.kind) {
    case CommandKind::PrivateText:
      return "[private to " + nick + ", sent] " + text;
    case CommandKind::DirectText:
      return "[tell to " + nick + (c.anonymous ? ", anonymously" : "") + ", sent] " + text;
    case CommandKind::SignedText:
      return "[whisper to " + nick + ", sent] " + text;
    case CommandKind::SignedTextAlt:
      return "[note to " + nick + ", sent] " + text;
    case CommandKind::SenderNotice:
      return "* Poke sent to " + nick + how;
    case CommandKind::BlankableNotice:
      return "* Nudge sent to " + nick + how;
    case CommandKind::BareNotice:
      return "* Buzz sent to " + nick;
    default:
      // The server echoes public text, shouts and nick changes; /whois gets its answer.
      return std::nullopt;
  }
}

std::optional<std::string> CheckOwnNick(std::string_view nick) {
  if (nick.empty()) return "a nick cannot be empty";
  if (nick.size() > MaxNickBytes) {
    return "a nick can have at most " + std::to_string(MaxNickBytes) + " bytes";
  }
  for (char c : nick) {
    if (IsBlank(c)) return std::string("a nick cannot contain blanks");
    if (IsControl(static_cast<unsigned char>(c)))
      return std::string("a nick cannot contain control characters");
  }
  for (char separator : {GraveSeparator, BangSeparator, SectionSeparator}) {
    if (nick.find(separator) != std::string_view::npos) {
      return "a nick cannot contain " + Quoted(separator) +
             " (the server cuts joins, private text and nick lists at it)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckJoinFields(std::string_view nick, std::string_view fullName,
                                           std::string_view pcName) {
  if (auto error = CheckOwnNick(nick)) return error;
  if (fullName.find(BangSeparator) != std::string_view::npos) {
    return "the full name cannot contain " + Quoted(BangSeparator) +
           " (the server ends the full name at it)";
  }
  for (std::string_view field : {fullName, pcName}) {
    if (std::any_of(field.begin(), field.end(),
                    [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
      return std::string("the full name and the PC name cannot contain control characters");
    }
  }
  // "1ô" nick ` full name !: the ! must lie within the first 255 bytes.
  if (2 + nick.size() + 1 + fullName.size() + 1 > MaxSeparatorPosition) {
    return std::string("the nick and the full name together can have at most 251 bytes");
  }
  return std::nullopt;
}

bool IsAddressed(CommandKind kind) {
  return std::any_of(Entries.begin(), Entries.end(), [kind](const CommandEntry& entry) {
    return entry.kind == kind && entry.local == LocalRequest::None &&
           (entry.arguments == Arguments::Nick || entry.arguments == Arguments::NickText);
  });
}

std::optional<std::string> RefusalOf(const ChatCommand& command,
                                     const std::vector<std::string>& knownNicks) {
  if (!IsAddressed(command.kind)) return std::nullopt;
  for (const auto& nick : knownNicks) {
    if (SameNick(nick, command.nick)) return std::nullopt;
  }
  return "nobody called " + PrintableFromWindows1252(command.nick) + " is in the chat";
}

std::vector<std::string> CompletionsOf(std::string_view lineBeforeWord, std::string_view word,
                                       const std::vector<std::string>& knownNicks) {
  std::vector<std::string> out;
  // Letters a..z match either case, as the server matches nicks and the parser command words.
  const auto add = [&](std::string candidate) {
    if (SameNick(std::string_view(candidate).substr(0, word.size()), word) &&
        std::find(out.begin(), out.end(), candidate) == out.end()) {
      out.push_back(std::move(candidate));
    }
  };
  std::string_view before = lineBeforeWord;
  const std::string_view first = TakeWord(before);
  if (first.empty()) {
    if (word.starts_with("/") && !word.starts_with("//")) {
      for (const auto& entry : Entries) {
        if (!entry.word.empty()) add("/" + std::string(entry.word));
      }
    }
    return out;
  }
  const CommandEntry* entry =
      first.starts_with("/") ? FindEntry(Lowercase(first.substr(1))) : nullptr;
  if (entry == nullptr ||
      (entry->arguments != Arguments::Nick && entry->arguments != Arguments::NickText)) {
    return out;
  }
  // The nick is the word after the command, or after its -a.
  const std::string_view second = TakeWord(before);
  const bool atNick = second.empty() || (entry->mayBeAnonymous && second == "-a" && before.empty());
  if (!atNick) return out;
  for (const auto& nick : knownNicks) {
    // A nick with blanks or control bytes cannot be typed as one word.
    const bool typable = !nick.empty() && std::none_of(nick.begin(), nick.end(), [](char c) {
      return IsBlank(c) || IsControl(static_cast<unsigned char>(c));
    });
    if (typable) add(Windows1252ToUtf8(nick));
  }
  return out;
}

const std::vector<std::string>& HelpLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& entry : Entries) {
      std::string line(entry.usage);
      line.resize(std::max<std::size_t>(line.size() + 2, 24), ' ');
      out.push_back(line + std::string(entry.help));
    }
    return out;
  }();
  return lines;
}

}  // namespace velmira::client
