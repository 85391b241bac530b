/*
 * Turns a typed line into a chat command, a local request or an error text in Spanish, and builds
 * the protocol message for a command. A line comes in as UTF-8 and is converted to Windows-1252
 * before it is parsed, so nicks and texts inside a command are wire bytes and are converted back
 * for display. One constant table drives parsing, help, tab completion and the test for addressed
 * commands, so a change to a row reaches all four. Encoding checks nothing itself: the length and
 * separator rules are applied while parsing, and join fields have their own check to pass before a
 * join is encoded.
 */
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

// One row for each command. When `local` is not None the parser returns before it reads `kind`, so
// the PublicText in the help and who rows is only a filler. The row with an empty word describes
// plain text for the help list and is never matched as a command.
struct CommandEntry {
  std::string_view word;
  Arguments arguments;
  // Without this flag a "-a" is not an option: "/msg -a hola" addresses a nick written "-a".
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
     "muestra esta lista (tambi\u00E9n /ayuda)"},
    {"who", Arguments::None, false, CommandKind::PublicText, LocalRequest::Who, 0, "/who",
     "muestra qui\u00E9n est\u00E1 en el chat, seg\u00FAn lo \u00FAltimo que se sabe"},
    {"msg", Arguments::NickText, false, CommandKind::PrivateText, LocalRequest::None, BangSeparator,
     "/msg NICK TEXTO", "env\u00EDa TEXTO a NICK en privado"},
    {"tell", Arguments::NickText, true, CommandKind::DirectText, LocalRequest::None, AeSeparator,
     "/tell [-a] NICK TEXTO", "dice TEXTO directamente a NICK; -a oculta tu nick"},
    {"whisper", Arguments::NickText, false, CommandKind::SignedText, LocalRequest::None,
     SectionSeparator, "/whisper NICK TEXTO", "susurra TEXTO a NICK, firmado con tu nick"},
    {"note", Arguments::NickText, false, CommandKind::SignedTextAlt, LocalRequest::None,
     PoundSeparator, "/note NICK TEXTO", "deja a NICK una nota, firmada con tu nick"},
    {"shout", Arguments::Text, true, CommandKind::SignedBroadcast, LocalRequest::None, 0,
     "/shout [-a] TEXTO", "grita TEXTO a todos, firmado con tu nick; -a lo oculta"},
    {"poke", Arguments::Nick, true, CommandKind::SenderNotice, LocalRequest::None, 0,
     "/poke [-a] NICK", "da un toque a NICK; -a oculta tu nick"},
    {"nudge", Arguments::Nick, true, CommandKind::BlankableNotice, LocalRequest::None, 0,
     "/nudge [-a] NICK", "da un codazo a NICK; -a oculta tu nick"},
    {"buzz", Arguments::Nick, false, CommandKind::BareNotice, LocalRequest::None, 0, "/buzz NICK",
     "llama la atenci\u00F3n de NICK sin decir qui\u00E9n eres"},
    {"whois", Arguments::Nick, false, CommandKind::ProfileQuery, LocalRequest::None, 0,
     "/whois NICK", "muestra el nombre completo y el nombre del PC de NICK (tambi\u00E9n /quien)"},
    {"nick", Arguments::NewNick, false, CommandKind::NickChange, LocalRequest::None, 0,
     "/nick NUEVO", "cambia tu nick a NUEVO"},
    {"quit", Arguments::None, false, CommandKind::Leave, LocalRequest::None, 0, "/quit",
     "sale del chat y cierra (tambi\u00E9n /salir)"},
    {"", Arguments::Text, false, CommandKind::PublicText, LocalRequest::None, 0, "TEXTO",
     "dice TEXTO a todos (emp\u00EDezala con // para decir una l\u00EDnea que empieza por /)"},
}};

// Spanish words for some commands, as the page also takes them (Windows-1252 bytes).
struct Alias {
  // Must be in lower case, since the typed word is lowercased and then compared byte for byte.
  std::string_view word;
  std::string_view command;
};
constexpr std::array<Alias, 4> Aliases = {{
    {"ayuda", "help"},
    {"quien", "whois"},
    {"qui\xE9n", "whois"},
    {"salir", "quit"},
}};

// Between the sender's nick and the text of a public line.
constexpr std::string_view PublicLabelEnd = ": ";

// Expects a word already in lower case and without its slash. An alias is swapped for its command
// and the table is then searched for that, so "salir" finds the quit row. The pointer returned is
// into the constant table and stays valid after `word` is gone; it is null for an unknown word.
const CommandEntry* FindEntry(std::string_view word) {
  for (const auto& alias : Aliases) {
    if (alias.word == word) word = alias.command;
  }
  for (const auto& entry : Entries) {
    // A lone "/" gives an empty word, which would otherwise match the plain text row.
    if (!entry.word.empty() && entry.word == word) return &entry;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes an unsigned char because a plain char may be signed: 0xE9 (é) would then be negative, pass
// as less than 0x20 and count as a control byte.
bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The first blank-delimited word of `s`; `s` is left at what follows it, blanks skipped.
std::string_view TakeWord(std::string_view& s) {
  // The word returned is a view into the same buffer as `s`, so it lives only as long as that
  // buffer. It is empty when nothing but blanks is left.
  s = SkipBlanks(s);
  std::size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  const std::string_view word = s.substr(0, end);
  // Only the blanks before the remainder go; those at its end stay, so a message text keeps its
  // trailing blanks.
  s = SkipBlanks(s.substr(end));
  return word;
}

// Changes only A to Z; accented Windows-1252 letters keep their case, so "QUIÉN" becomes "quiÉn"
// and does not match the alias "quién".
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
  return Error("uso: " + std::string(entry.usage) + " (" + std::string(entry.help) + ")");
}

// Returns the reason the nick cannot be addressed with this command, or nothing. The separator
// test depends on the row: "/msg a!b hola" would go out as a!b!hola, where the first ! falls
// inside the nick, while /tell ends the nick with another separator and accepts the same one.
std::optional<std::string> CheckAddressedNick(std::string_view nick, const CommandEntry& entry) {
  if (nick.size() > MaxNickBytes) {
    return "no se puede escribir a un nick de m\u00E1s de " + std::to_string(MaxNickBytes) +
           " bytes";
  }
  if (entry.nickEnd != 0 && nick.find(entry.nickEnd) != std::string_view::npos) {
    return "a un nick que contiene " + Quoted(entry.nickEnd) + " no se llega con /" +
           std::string(entry.word);
  }
  return std::nullopt;
}

// Expects a Windows-1252 line that starts with "/". The command is put into the result only after
// every check has passed, so an error never comes with a half-filled command.
TypedLine ParseSlashCommand(std::string_view line) {
  std::string_view rest = line.substr(1);
  const std::string word = Lowercase(TakeWord(rest));
  const CommandEntry* entry = FindEntry(word);
  if (entry == nullptr) {
    return Error("orden desconocida /" + PrintableFromWindows1252(word) + " (v\u00E9ase /help)");
  }

  TypedLine typed;
  // Returns before the arguments are looked at, so "/help algo" still shows the help.
  if (entry->local != LocalRequest::None) {
    typed.local = entry->local;
    return typed;
  }

  ChatCommand command;
  command.kind = entry->kind;
  if (entry->mayBeAnonymous) {
    // Looks ahead on a copy, so that `rest` moves on only when the word really is "-a". "/tell -a
    // Bob hola" is anonymous to Bob, but in "/tell Bob -a hola" the "-a" belongs to the text.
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
        // A nick is a single word, so anything behind it is an error: "/poke Bob ya" gets the
        // usage line. Trailing blanks do no harm, as TakeWord has skipped them.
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
      // Stricter than the check for addressed nicks: this one will be the user's own, so it has to
      // fit every message that carries it, not just one command.
      if (auto error = CheckOwnNick(command.nick)) return Error(*error);
      break;
  }
  typed.command = std::move(command);
  return typed;
}

}  // namespace

// Fills either `bytes` or `error`. Nothing is replaced or dropped: a single character that cannot
// be converted rejects the whole line.
WireText ToWireText(std::string_view utf8) {
  WireText out;
  const auto fault = FirstUnconvertible(utf8);
  if (!fault) {
    // Relies on both functions agreeing: where no fault was found, the conversion must have a
    // value.
    out.bytes = *Utf8ToWindows1252(utf8);
    return out;
  }
  // A fault without a code point is a malformed byte sequence, so there is no character to name.
  if (!fault->codePoint) {
    out.error = "la l\u00EDnea no es UTF-8 v\u00E1lido; no se ha enviado";
    return out;
  }
  const char32_t cp = *fault->codePoint;
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
  // The character itself is shown only where it cannot act on the terminal.
  const std::string sequence(utf8.substr(fault->offset, fault->length));
  // U+0080 to U+009F are control characters, hence the bound of 0xA0. A character such as U+4E2D
  // is shown in quotes with its number, one below the bound by its number alone.
  out.error = (cp >= 0xA0 ? "\u201C" + sequence + "\u201D (" + code + ")" : std::string(code)) +
              " no se puede escribir en Windows-1252; la l\u00EDnea no se ha enviado";
  return out;
}

TypedLine ParseTypedLine(std::string_view utf8Line) {
  while (!utf8Line.empty() && (utf8Line.back() == '\n' || utf8Line.back() == '\r')) {
    utf8Line.remove_suffix(1);
  }
  // Conversion comes before the length check so that the limit counts wire bytes: an é takes two
  // bytes in UTF-8 but one here.
  WireText wire = ToWireText(utf8Line);
  if (!wire.error.empty()) {
    TypedLine unwritable = Error(wire.error);
    unwritable.toBeFixed = true;
    return unwritable;
  }
  const std::string_view line = wire.bytes;

  // A line of blanks is no error: the result holds neither a command nor a message, and there is
  // nothing to send.
  if (SkipBlanks(line).empty()) return {};
  // Measures the whole line, so a command word and nick count towards the limit as well as the
  // text.
  if (line.size() > MaxTextBytes) {
    TypedLine tooLong = Error("la l\u00EDnea tiene " + std::to_string(line.size()) +
                              " bytes; en un mensaje caben " + std::to_string(MaxTextBytes) +
                              " como mucho, as\u00ED que no se ha enviado");
    tooLong.toBeFixed = true;
    return tooLong;
  }
  // Only a slash in the very first byte makes a command; " /help" with a blank ahead is public
  // text. "//hola" loses one slash and is said as "/hola".
  if (line.front() == '/' && !line.starts_with("//")) return ParseSlashCommand(line);

  TypedLine typed;
  typed.command = ChatCommand{
      CommandKind::PublicText, {}, std::string(line.starts_with("//") ? line.substr(1) : line)};
  return typed;
}

// The parts of each message are in a fixed order, and the separator behind an addressed nick must
// be the `nickEnd` of that command's table row, or the check made while parsing guards the wrong
// byte. `anonymous` matters only in the cases that use `sender`; the others send the slot, the own
// nick or no sender at all.
std::string EncodeCommand(const ChatCommand& c, int slot, std::string_view ownNick) {
  // Kept in a named string because `sender` is a view that may point into it until the message is
  // built.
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

// The PC name comes last with nothing to end it, so it may hold either separator. The nick must
// not hold the first one nor the full name the second, which CheckJoinFields makes sure of.
std::string EncodeJoin(std::string_view nick, std::string_view fullName, std::string_view pcName) {
  return BuildMessage(CodeJoin, {nick, GraveText, fullName, BangText, pcName});
}

std::string EncodeLeave(int slot) { return BuildMessage(CodeLeave, {std::to_string(slot)}); }

std::optional<std::string> EchoOf(const ChatCommand& c) {
  const std::string nick = PrintableFromWindows1252(c.nick);
  const std::string text = PrintableFromWindows1252(c.text);
  const std::string how = c.anonymous ? " (an\u00F3nimo)" : "";
  switch (c.kind) {
    case CommandKind::PrivateText:
      return "[privado a " + nick + ", enviado] " + text;
    case CommandKind::DirectText:
      return "[directo a " + nick + (c.anonymous ? ", an\u00F3nimo" : "") + ", enviado] " + text;
    case CommandKind::SignedText:
      return "[susurro a " + nick + ", enviado] " + text;
    case CommandKind::SignedTextAlt:
      return "[nota a " + nick + ", enviada] " + text;
    case CommandKind::SenderNotice:
      return "* Toque enviado a " + nick + how;
    case CommandKind::BlankableNotice:
      return "* Codazo enviado a " + nick + how;
    case CommandKind::BareNotice:
      return "* Llamada de atenci\u00F3n enviada a " + nick;
    default:
      // The server echoes public text, shouts and nick changes; /whois gets its answer.
      return std::nullopt;
  }
}

// Expects Windows-1252 bytes and returns the first rule broken, or nothing when the nick is fine.
std::optional<std::string> CheckOwnNick(std::string_view nick) {
  if (nick.empty()) return "un nick no puede estar vac\u00EDo";
  if (nick.size() > MaxNickBytes) {
    return "un nick puede tener " + std::to_string(MaxNickBytes) + " bytes como mucho";
  }
  for (char c : nick) {
    // Commands read a nick as one blank-delimited word, so nobody could address one with a blank
    // in it. A tab is caught here, before the control test.
    if (IsBlank(c)) return std::string("un nick no puede contener espacios");
    if (IsControl(static_cast<unsigned char>(c)))
      return std::string("un nick no puede contener caracteres de control");
  }
  for (char separator : {GraveSeparator, BangSeparator, SectionSeparator}) {
    if (nick.find(separator) != std::string_view::npos) {
      return "un nick no puede contener " + Quoted(separator) +
             " (el servidor corta por ah\u00ED entradas, textos privados y listas de nicks)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckJoinFields(std::string_view nick, std::string_view fullName,
                                           std::string_view pcName) {
  if (auto error = CheckOwnNick(nick)) return error;
  if (fullName.find(BangSeparator) != std::string_view::npos) {
    return "el nombre completo no puede contener " + Quoted(BangSeparator) +
           " (el servidor termina ah\u00ED el nombre completo)";
  }
  for (std::string_view field : {fullName, pcName}) {
    if (std::any_of(field.begin(), field.end(),
                    [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
      return std::string(
          "el nombre completo y el nombre del PC no pueden contener caracteres de control");
    }
  }
  // "1ô" nick ` full name !: the ! must lie within the first 255 bytes.
  if (2 + nick.size() + 1 + fullName.size() + 1 > MaxSeparatorPosition) {
    // The fixed bytes are four: two for the code and its separator, one behind the nick and one
    // behind the full name, so 255 - 4 = 251. A nick of 11 with a full name of 240 just fits. The
    // 251 is written into the text and has to follow any change of MaxSeparatorPosition.
    return std::string("el nick y el nombre completo juntos pueden tener 251 bytes como mucho");
  }
  return std::nullopt;
}

// Read from the table, so a new row that takes a nick is covered without a change here. NickChange
// does not count, as its nick is a new one and not someone to reach.
bool IsAddressed(CommandKind kind) {
  return std::any_of(Entries.begin(), Entries.end(), [kind](const CommandEntry& entry) {
    return entry.kind == kind && entry.local == LocalRequest::None &&
           (entry.arguments == Arguments::Nick || entry.arguments == Arguments::NickText);
  });
}

std::string NickInUse(std::string_view nick) {
  return PrintableFromWindows1252(nick) + " ya est\u00E1 en uso";
}

std::optional<std::string> RefusalOf(const ChatCommand& command,
                                     const std::vector<std::string>& knownNicks,
                                     std::string_view ownNick) {
  // Worked out for every command, but for one without a nick the result is ignored below.
  const auto listed =
      std::any_of(knownNicks.begin(), knownNicks.end(),
                  [&](const std::string& nick) { return SameNick(nick, command.nick); });
  if (command.kind == CommandKind::NickChange) {
    // One's own nick in other letters' case is no one else's.
    if (listed && !SameNick(command.nick, ownNick)) return NickInUse(command.nick);
    return std::nullopt;
  }
  if (!IsAddressed(command.kind) || listed) return std::nullopt;
  return "no hay nadie llamado " + PrintableFromWindows1252(command.nick) + " en el chat";
}

// `lineBeforeWord` decides what is offered: with nothing ahead of the word, command names; behind
// a command that takes a nick, the known nicks; otherwise nothing. All candidates leave as UTF-8,
// ready for the line being typed.
std::vector<std::string> CompletionsOf(std::string_view lineBeforeWord, std::string_view word,
                                       const std::vector<std::string>& knownNicks) {
  std::vector<std::string> out;
  // Letters a..z match either case, as the server matches nicks and the parser command words.
  const auto add = [&](std::string candidate) {
    // Compares as many bytes as have been typed, so "/qu" offers /quit, /quien and /quién. A
    // candidate shorter than the word is compared whole and does not match.
    if (SameNick(std::string_view(candidate).substr(0, word.size()), word) &&
        std::find(out.begin(), out.end(), candidate) == out.end()) {
      out.push_back(std::move(candidate));
    }
  };
  std::string_view before = lineBeforeWord;
  const std::string_view first = TakeWord(before);
  if (first.empty()) {
    // "//" starts public text, so no command is offered for it.
    if (word.starts_with("/") && !word.starts_with("//")) {
      for (const auto& entry : Entries) {
        if (!entry.word.empty()) add("/" + std::string(entry.word));
      }
      for (const auto& alias : Aliases) add("/" + Windows1252ToUtf8(alias.word));
    }
    return out;
  }
  // The command words are Windows-1252 ("/quién"), the line being typed UTF-8.
  const auto firstWord = Utf8ToWindows1252(first);
  const CommandEntry* entry = firstWord && firstWord->starts_with("/")
                                  ? FindEntry(Lowercase(std::string_view(*firstWord).substr(1)))
                                  : nullptr;
  if (entry == nullptr ||
      (entry->arguments != Arguments::Nick && entry->arguments != Arguments::NickText)) {
    return out;
  }
  // The nick is the word after the command, or after its -a.
  const std::string_view second = TakeWord(before);
  // `before` now holds what follows the second word. "/tell " and "/tell -a " are at the nick;
  // "/tell Bob " is past it, and so is "/msg -a ", since /msg has no such option.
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

// Built on the first call and kept, so the reference stays valid for later use.
const std::vector<std::string>& HelpLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& entry : Entries) {
      std::string line(entry.usage);
      // Pads the usage to 24 columns and leaves at least two blanks: "/help" gets 19, while a
      // usage of 30 bytes would grow to 32 and push its help to the right. The width is in bytes,
      // so the columns line up only while usages are plain ASCII.
      line.resize(std::max<std::size_t>(line.size() + 2, 24), ' ');
      out.push_back(line + std::string(entry.help));
    }
    return out;
  }();
  return lines;
}

}  // namespace velmira::client
