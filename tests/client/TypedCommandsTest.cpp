// Typed lines to the exact bytes the client sends, and the lines it refuses to send.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "client/TypedCommands.h"
#include "protocol/MessageFields.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira::client {
namespace {

using velmira::support::Hex;
using velmira::support::PrintTo;

// One row drives a whole round: typed is parsed, the command is encoded for slot, and both the
// bytes and the local echo are compared. Public text and buzz carry no slot in their bytes, so
// rows such as "buzz carries no sender" set a slot of 7 to show that it stays out of the wire.
struct EncodedCase {
  std::string description;
  std::string typed;  // UTF-8, as typed
  int slot;           // the sender's own nick is "Me"
  // Raw message bytes: the command number in decimal digits, the byte F4, then the fields with the
  // separators of that command.
  std::string wire;
  std::string echo;  // empty: the server's own answer shows it, nothing is echoed
};

class TypedLineEncoding : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(TypedLineEncoding, SendsExactBytes) {
  const auto& row = GetParam();
  const TypedLine typed = ParseTypedLine(row.typed);
  // The two assertions stop the test here on a refusal, because the optional command is
  // dereferenced below and holds nothing when the line was refused.
  ASSERT_TRUE(typed.error.empty()) << typed.error;
  ASSERT_TRUE(typed.command.has_value());
  const std::string wire = EncodeCommand(*typed.command, row.slot, "Me");
  // Both sides are printed in hex on a mismatch, since the separators are bytes above 7F that do
  // not print as UTF-8 text.
  EXPECT_EQ(wire, row.wire) << "sent  " << Hex(wire) << "\nwanted " << Hex(row.wire);
  // value_or folds a command without an echo into the empty string, so a row with an empty echo
  // cannot tell "no echo" from "an echo of nothing".
  EXPECT_EQ(EchoOf(*typed.command).value_or(""), row.echo);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, TypedLineEncoding,
    ::testing::Values(
        EncodedCase{"public text is labelled with the nick", "hello there", 0,
                    "2\xF4Me: hello there", ""},
        EncodedCase{"public text in Windows-1252", "caf\u00E9 \u20AC5", 0,
                    "2\xF4Me: "
                    "caf\xE9 \x80"
                    "5",
                    ""},
        EncodedCase{"public text keeps separator bytes", "a`b!c\u00A7d\u00E6e", 3,
                    "2\xF4Me: "
                    "a`b!c\xA7"
                    "d\xE6"
                    "e",
                    ""},
        EncodedCase{"double slash sends a line that begins with a slash", "//me waves", 0,
                    "2\xF4Me: /me waves", ""},
        EncodedCase{"line end from a pipe is dropped", "hi\r\n", 0, "2\xF4Me: hi", ""},
        EncodedCase{"whois carries the slot", "/whois Bob", 3,
                    "3\xF4"
                    "3`Bob",
                    ""},
        EncodedCase{"msg with a two-digit slot", "/msg Bob hi! how`s it", 12,
                    "4\xF4"
                    "12`Bob!hi! how`s it",
                    "[privado a Bob, enviado] hi! how`s it"},
        EncodedCase{"msg keeps the inner blanks of its text", "/msg   Bob   two  blanks", 0,
                    "4\xF4"
                    "0`Bob!two  blanks",
                    "[privado a Bob, enviado] two  blanks"},
        EncodedCase{"command words ignore case", "/MSG Bob x", 1,
                    "4\xF4"
                    "1`Bob!x",
                    "[privado a Bob, enviado] x"},
        EncodedCase{"nick change", "/nick Robert", 2,
                    "6\xF4"
                    "2\xA7Robert",
                    ""},
        EncodedCase{"quit leaves with the slot", "/quit", 4,
                    "5\xF4"
                    "4",
                    ""},
        EncodedCase{"tell with the sender's slot", "/tell Bob hi", 1,
                    "7\xF4"
                    "1\xA7"
                    "Bob\xE6hi",
                    "[directo a Bob, enviado] hi"},
        EncodedCase{"tell anonymously", "/tell -a Bob hi", 1,
                    "7\xF4?\xA7"
                    "Bob\xE6hi",
                    "[directo a Bob, an\u00F3nimo, enviado] hi"},
        EncodedCase{"poke", "/poke Bob", 1,
                    "8\xF4"
                    "1\xA7"
                    "Bob",
                    "* Toque enviado a Bob"},
        EncodedCase{"poke anonymously", "/poke -a Bob", 1,
                    "8\xF4?\xA7"
                    "Bob",
                    "* Toque enviado a Bob (an\u00F3nimo)"},
        EncodedCase{"shout", "/shout hey all", 1,
                    "9\xF4"
                    "1\xA7hey all",
                    ""},
        EncodedCase{"shout anonymously", "/shout -a hey", 1, "9\xF4?\xA7hey", ""},
        EncodedCase{"nudge", "/nudge Bob", 10,
                    "10\xF4"
                    "10\xA7"
                    "Bob",
                    "* Codazo enviado a Bob"},
        EncodedCase{"nudge anonymously", "/nudge -a Bob", 10,
                    "10\xF4?\xA7"
                    "Bob",
                    "* Codazo enviado a Bob (an\u00F3nimo)"},
        EncodedCase{"whisper", "/whisper Bob psst", 1,
                    "12\xF4"
                    "1\xE6"
                    "Bob\xA7psst",
                    "[susurro a Bob, enviado] psst"},
        EncodedCase{"note", "/note Bob buy \u00A31 bread", 1,
                    "13\xF4"
                    "1\xE6"
                    "Bob\xA3"
                    "buy \xA3"
                    "1 bread",
                    "[nota a Bob, enviada] buy \u00A31 bread"},
        EncodedCase{"buzz carries no sender", "/buzz Bob", 7,
                    "14\xF4"
                    "Bob",
                    "* Llamada de atenci\u00F3n enviada a Bob"},
        EncodedCase{"-a is a nick where there is no anonymous form", "/msg -a hi", 0,
                    "4\xF4"
                    "0`-a!hi",
                    "[privado a -a, enviado] hi"},
        EncodedCase{"echo escapes control bytes", "/msg Bob a\x1B[2J", 0,
                    "4\xF4"
                    "0`Bob!a\x1B[2J",
                    "[privado a Bob, enviado] a\\x1B[2J"}),
    support::RowName);

struct RefusedCase {
  std::string description;
  std::string typed;
  std::string errorPart;
};

class RefusedLine : public ::testing::TestWithParam<RefusedCase> {};

// A refusal must leave the other two outcomes of parsing unset: no command to send and no request
// to answer locally.
TEST_P(RefusedLine, SendsNothingAndSaysWhy) {
  const auto& row = GetParam();
  const TypedLine typed = ParseTypedLine(row.typed);
  EXPECT_FALSE(typed.command.has_value());
  EXPECT_EQ(typed.local, LocalRequest::None);
  // This also proves that an error was given, since a non-empty fragment is never found in an
  // empty string.
  EXPECT_NE(typed.error.find(row.errorPart), std::string::npos) << typed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedLine,
    ::testing::Values(
        RefusedCase{"character outside Windows-1252", "go \u2192 there",
                    "\u201C\u2192\u201D (U+2192) no se puede escribir en Windows-1252"},
        RefusedCase{"emoji in a private text", "/msg Bob \U0001F600",
                    "(U+1F600) no se puede escribir en Windows-1252"},
        RefusedCase{"C1 control is named, not shown", "a\u0085b",
                    "U+0085 no se puede escribir en Windows-1252"},
        RefusedCase{"invalid UTF-8", "caf\xE9", "no es UTF-8 v\u00E1lido"},
        RefusedCase{"overlong encoding of U+0000 is invalid, not a character",
                    "a\xC0\x80"
                    "b",
                    "no es UTF-8 v\u00E1lido"},
        RefusedCase{"encoded surrogate is invalid", "\xED\xA0\x80", "no es UTF-8 v\u00E1lido"},
        RefusedCase{"unknown command", "/frobnicate x", "orden desconocida /frobnicate"},
        RefusedCase{"msg without text", "/msg Bob", "uso: /msg NICK TEXTO"},
        RefusedCase{"msg without anything", "/msg", "uso: /msg NICK TEXTO"},
        RefusedCase{"poke with words after the nick", "/poke Bob now", "uso: /poke"},
        RefusedCase{"shout with nothing to shout", "/shout -a", "uso: /shout"},
        RefusedCase{"nick with two words", "/nick Big Bob", "uso: /nick NUEVO"},
        RefusedCase{"msg to a nick that holds the bang", "/msg a!b hi", "no se llega con /msg"},
        RefusedCase{"tell to a nick that holds ae", "/tell Bj\u00E6rn hi", "no se llega con /tell"},
        RefusedCase{"whisper to a nick that holds the section sign", "/whisper a\u00A7b hi",
                    "no se llega con /whisper"},
        RefusedCase{"note to a nick that holds the pound sign", "/note a\u00A3b hi",
                    "no se llega con /note"},
        RefusedCase{"nick change to a nick with a grave accent", "/nick a`b",
                    "un nick no puede contener \u201C`\u201D"},
        RefusedCase{"nick change to a nick with a section sign", "/nick a\u00A7b",
                    "un nick no puede contener \u201C\u00A7\u201D"},
        RefusedCase{"nick change to a control character",
                    "/nick a\x01"
                    "b",
                    "caracteres de control"},
        RefusedCase{"nick change past the longest nick", "/nick " + std::string(241, 'n'),
                    "240 bytes como mucho"},
        RefusedCase{"addressing a nick past the longest nick", "/poke " + std::string(241, 'n'),
                    "no se puede escribir a un nick de m\u00E1s de 240 bytes"},
        RefusedCase{"line longer than one message", std::string(MaxTextBytes + 1, 'x'),
                    "en un mensaje caben 65280 como mucho"},
        RefusedCase{"private text longer than one message",
                    "/msg Bob " + std::string(MaxTextBytes, 'x'), "caben 65280"}),
    support::RowName);

// A blank line is a fourth outcome beside command, local request and error: a caller that finds no
// command must not assume that there is an error to show.
TEST(TypedLine, BlankLinesSendNothing) {
  // The last two entries hold a line end and a tab alone, so blankness is judged on more than
  // spaces. A failure prints the line in hex because these characters cannot be seen.
  for (const std::string line : {"", "   ", "\r\n", "\t"}) {
    const TypedLine typed = ParseTypedLine(line);
    EXPECT_FALSE(typed.command.has_value()) << Hex(line);
    EXPECT_TRUE(typed.error.empty()) << Hex(line);
  }
}

// A line whose text cannot go out is worth fixing; a refused command is not, and on a terminal
// only the former comes back into the line being typed.
TEST(TypedLine, OnlyFaultsOfTheTextAreToBeFixed) {
  for (const std::string& line : {std::string("go \u2192 there"), std::string("caf\xE9"),
                                  std::string(MaxTextBytes + 1, 'x')}) {
    const TypedLine typed = ParseTypedLine(line);
    EXPECT_FALSE(typed.error.empty()) << Hex(line);
    EXPECT_TRUE(typed.toBeFixed) << typed.error;
  }
  for (const std::string line : {"/foo", "/msg Bob", "/nick a`b", "/poke Bob now"}) {
    const TypedLine typed = ParseTypedLine(line);
    EXPECT_FALSE(typed.error.empty()) << line;
    EXPECT_FALSE(typed.toBeFixed) << typed.error;
  }
}

TEST(TypedLine, SpanishCommandWordsDoTheSame) {
  EXPECT_EQ(ParseTypedLine("/ayuda").local, LocalRequest::Help);
  EXPECT_EQ(ParseTypedLine("/SALIR").command->kind, CommandKind::Leave);
  for (const std::string word : {"/quien", "/qui\u00E9n"}) {
    const TypedLine typed = ParseTypedLine(word + " Ann");
    ASSERT_TRUE(typed.command.has_value()) << typed.error;
    EXPECT_EQ(EncodeCommand(*typed.command, 2, "Me"),
              "3\xF4"
              "2`Ann");
  }
}

TEST(TypedLine, HelpAndWhoAreAnsweredLocally) {
  EXPECT_EQ(ParseTypedLine("/help").local, LocalRequest::Help);
  EXPECT_EQ(ParseTypedLine("/who").local, LocalRequest::Who);
  EXPECT_FALSE(ParseTypedLine("/who").command.has_value());
}

TEST(TypedLine, HelpHasOneLineForEveryCommand) {
  for (const std::string word : {"/help", "/who", "/msg", "/tell", "/whisper", "/note", "/shout",
                                 "/poke", "/nudge", "/buzz", "/whois", "/nick", "/quit"}) {
    int lines = 0;
    for (const auto& line : HelpLines()) {
      if (line.starts_with(word + " ")) ++lines;
    }
    EXPECT_EQ(lines, 1) << word;
    const TypedLine typed = ParseTypedLine(word);
    EXPECT_TRUE(typed.error.find("desconocida") == std::string::npos) << word;
  }
}

// The server finds separators only within the first 255 bytes: at the longest nick that the
// client lets through, and the widest slot, each separator after the nick is still found.
struct ReachCase {
  std::string description;
  CommandKind kind;
  // The byte that ends the nick in this command's message. It is not used before the nick in the
  // same message, so a search for it cannot stop early at the separator that follows the slot.
  char separatorAfterNick;
};

class LongestNick : public ::testing::TestWithParam<ReachCase> {};

// For private text the message is 4, F4, 999, a grave accent, the nick, then the bang. The nick
// starts at index 6, and with 240 bytes of nick the bang is at index 246, which is position 247
// and inside the reach of 255.
TEST_P(LongestNick, KeepsTheNextSeparatorInReach) {
  const auto& row = GetParam();
  const std::string nick(MaxNickBytes, 'n');
  // Slot 999 gives the prefix three digits. A longer prefix or a larger MaxNickBytes moves the
  // separator towards the end of the reach.
  const std::string wire = EncodeCommand(ChatCommand{row.kind, nick, "text"}, 999, "Me");
  const auto nickStart = wire.find(nick);
  ASSERT_NE(nickStart, std::string::npos);
  // FindSeparator counts positions from 1 while find counts from 0. The separator's index is
  // nickStart plus the nick's size, and the added 1 turns that into a position.
  const auto expected = static_cast<Position>(nickStart + nick.size() + 1);
  // Twelve bytes are enough to show the number, the slot, the separators before the nick and where
  // the nick begins; the rest would be a long run of the same letter.
  EXPECT_EQ(FindSeparator(wire, row.separatorAfterNick), std::optional<Position>(expected))
      << Hex(wire.substr(0, 12));
}

// The longest line, sent by the longest nick at the widest slot or to the longest nick, reaches
// the server in one read, whatever command carries it.
TEST(TypedLine, LongestLineFitsInOneServerRead) {
  const std::string text(MaxTextBytes, 'x');
  const TypedLine typed = ParseTypedLine(text);
  ASSERT_TRUE(typed.command.has_value()) << typed.error;
  const std::string nick(MaxNickBytes, 'n');
  for (const CommandKind kind :
       {CommandKind::PublicText, CommandKind::PrivateText, CommandKind::DirectText,
        CommandKind::SignedText, CommandKind::SignedTextAlt, CommandKind::SignedBroadcast}) {
    const std::string wire = EncodeCommand(ChatCommand{kind, nick, text}, 999, nick);
    EXPECT_LE(wire.size(), LargestMessage) << static_cast<int>(kind);
    EXPECT_NE(wire.find(text), std::string::npos) << static_cast<int>(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AddressedCommands, LongestNick,
    ::testing::Values(ReachCase{"private text", CommandKind::PrivateText, '!'},
                      ReachCase{"direct text", CommandKind::DirectText, '\xE6'},
                      ReachCase{"signed text", CommandKind::SignedText, '\xA7'},
                      ReachCase{"signed text alt", CommandKind::SignedTextAlt, '\xA3'}),
    support::RowName);

// The fields are given as bytes already converted, unlike the typed lines above, which are UTF-8.
struct JoinCase {
  std::string description;
  std::string nick, fullName, pcName;  // Windows-1252
  std::string wire;                    // empty: refused
  std::string errorPart;
};

class JoinFields : public ::testing::TestWithParam<JoinCase> {};

// CheckJoinFields decides and EncodeJoin only builds, so the message is encoded here only after
// the check has accepted the fields.
TEST_P(JoinFields, JoinsOrRefuses) {
  const auto& row = GetParam();
  const auto error = CheckJoinFields(row.nick, row.fullName, row.pcName);
  // The empty wire chooses the branch; errorPart is read only for a refusal.
  if (row.wire.empty()) {
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(row.errorPart), std::string::npos) << *error;
  } else {
    // The message after << is evaluated only when the expectation fails, which is when error holds
    // a value, so the dereference is valid.
    EXPECT_FALSE(error.has_value()) << *error;
    const std::string wire = EncodeJoin(row.nick, row.fullName, row.pcName);
    EXPECT_EQ(wire, row.wire) << "sent  " << Hex(wire) << "\nwanted " << Hex(row.wire);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Join, JoinFields,
    ::testing::Values(JoinCase{"plain", "Alice", "Alice Smith", "pc1",
                               "1\xF4"
                               "Alice`Alice Smith!pc1",
                               ""},
                      JoinCase{"empty full name", "Alice", "", "pc1",
                               "1\xF4"
                               "Alice`!pc1",
                               ""},
                      JoinCase{"full name with a grave accent", "Al", "O`Neil", "pc",
                               "1\xF4"
                               "Al`O`Neil!pc",
                               ""},
                      JoinCase{"PC name with a bang runs to the end", "Al", "A", "pc!x",
                               "1\xF4"
                               "Al`A!pc!x",
                               ""},
                      JoinCase{"Windows-1252 full name", "Nu",
                               "N\xFA\xF1"
                               "ez",
                               "pc",
                               "1\xF4"
                               "Nu`N\xFA\xF1"
                               "ez!pc",
                               ""},
                      JoinCase{"empty nick", "", "A", "pc", "", "no puede estar vac\u00EDo"},
                      JoinCase{"nick with a blank", "Al B", "A", "pc", "", "espacios"},
                      JoinCase{"nick with a bang", "Al!", "A", "pc", "",
                               "un nick no puede contener"},
                      JoinCase{"full name with a bang", "Al", "Hi!", "pc", "",
                               "nombre completo no puede contener"},
                      JoinCase{"control byte in the PC name", "Al", "A",
                               "p\x1B"
                               "c",
                               "", "control"},
                      JoinCase{"bang out of the server's reach", std::string(200, 'n'),
                               std::string(52, 'f'), "pc", "", "251 bytes como mucho"}),
    support::RowName);

// The other side of the last refused row: 2 + 200 + 1 + 51 bytes come before the bang, 254 in
// total, so it stands at position 255.
TEST(JoinFields, BangAtTheLastReachablePositionIsAccepted) {
  const std::string nick(200, 'n'), fullName(51, 'f');
  ASSERT_FALSE(CheckJoinFields(nick, fullName, "pc").has_value());
  // Ties the limit in the check to the reach of the search. If one changes without the other,
  // either the check refuses or the position no longer equals MaxSeparatorPosition.
  EXPECT_EQ(FindSeparator(EncodeJoin(nick, fullName, "pc"), '!'),
            std::optional<Position>(MaxSeparatorPosition));
}

// Addressed commands go only to a nick on the list the client keeps: the server drops the others
// without a word. The list is Windows-1252; the server matches a..z in either case.
struct AddresseeCase {
  std::string description;
  std::string typed;    // UTF-8
  // Compared whole, unlike the errorPart of the tables above, and written in UTF-8 like the typed
  // line.
  std::string refusal;  // empty: sent
};

class Addressee : public ::testing::TestWithParam<AddresseeCase> {};

TEST_P(Addressee, GoesOnlyToAKnownNick) {
  const auto& row = GetParam();
  const std::vector<std::string> known = {"Ann", "Bob",
                                          "Z\xF6"
                                          "e"};
  const TypedLine typed = ParseTypedLine(row.typed);
  ASSERT_TRUE(typed.command.has_value()) << typed.error;
  EXPECT_EQ(RefusalOf(*typed.command, known, "Bob").value_or(""), row.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    AddressedCommands, Addressee,
    ::testing::Values(
        AddresseeCase{"msg to a known nick", "/msg Bob hi", ""},
        AddresseeCase{"known nick in another case", "/tell -a bOB hi", ""},
        AddresseeCase{"accented letters match only themselves", "/poke Z\u00D6E",
                      "no hay nadie llamado Z\u00D6E en el chat"},
        AddresseeCase{"accented nick spelled alike", "/buzz Z\u00F6e", ""},
        AddresseeCase{"msg to nobody", "/msg nadie hola", "no hay nadie llamado nadie en el chat"},
        AddresseeCase{"whois for nobody", "/whois ghost", "no hay nadie llamado ghost en el chat"},
        AddresseeCase{"every addressed command is checked", "/note Carl x",
                      "no hay nadie llamado Carl en el chat"},
        AddresseeCase{"public text names nobody", "Carl: hi", ""},
        AddresseeCase{"a new nick that nobody holds", "/nick Carl", ""},
        AddresseeCase{"a new nick that someone holds, in other letters' case", "/nick ANN",
                      "ANN ya est\u00E1 en uso"},
        AddresseeCase{"one's own nick in other letters' case", "/nick BOB", ""},
        AddresseeCase{"whois by its Spanish word", "/quien ghost",
                      "no hay nadie llamado ghost en el chat"},
        AddresseeCase{"a shout is not addressed", "/shout hey", ""}),
    support::RowName);

struct CompletionCase {
  std::string description;
  // Includes the blank that ends the previous word. It decides what is completed: empty means the
  // first word, "/msg " means the nick, "/msg Bob " means the text.
  std::string before;  // the line before the word
  std::string word;
  // In UTF-8 and in the expected order, since comparing vectors compares the order too.
  std::vector<std::string> candidates;
};

class TabCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(TabCompletion, OffersCommandsAndKnownNicks) {
  const auto& row = GetParam();
  // "Bo b" and the empty nick are there to be left out: a nick with a blank cannot be typed as one
  // word, and an empty one completes nothing.
  const std::vector<std::string> known = {"Ann", "Bob", "Bo b", "",
                                          "Z\xF6"
                                          "e"};
  EXPECT_EQ(CompletionsOf(row.before, row.word, known), row.candidates);
}

INSTANTIATE_TEST_SUITE_P(
    CommandsAndNicks, TabCompletion,
    ::testing::Values(
        CompletionCase{"command word", "", "/w", {"/who", "/whisper", "/whois"}},
        CompletionCase{"command word ignores case", "", "/QU", {"/quit", "/quien", "/qui\u00E9n"}},
        CompletionCase{"Spanish command words", "", "/s", {"/shout", "/salir"}},
        CompletionCase{"plain text completes nothing", "", "he", {}},
        CompletionCase{"nick after msg", "/msg ", "b", {"Bob"}},
        CompletionCase{"every typable nick", "/whois ", "", {"Ann", "Bob", "Z\u00F6e"}},
        CompletionCase{"nick after -a", "/tell -a ", "A", {"Ann"}},
        CompletionCase{"accented nick in UTF-8", "/buzz ", "Z", {"Z\u00F6e"}},
        CompletionCase{"not in the text after the nick", "/msg Bob ", "A", {}},
        CompletionCase{"not after a command that takes no nick", "/shout ", "A", {}},
        CompletionCase{"not for a new nick", "/nick ", "A", {}},
        CompletionCase{"nick after a Spanish command word", "/qui\u00E9n ", "a", {"Ann"}}),
    support::RowName);

}  // namespace
}  // namespace velmira::client
