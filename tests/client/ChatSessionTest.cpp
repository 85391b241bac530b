// Every server message as the client shows it, and what the client keeps from it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/ChatSession.h"
#include "client/TypedCommands.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira::client {
namespace {

using velmira::support::Hex;
using velmira::support::PrintTo;
using Lines = std::vector<std::string>;

// A session that has joined as Bob in slot 1, with Ann in slot 0.
class JoinedSession : public ::testing::Test {
 protected:
  // Plays the server's two join messages in their order: the slot first, which shows nothing, then
  // the nick list, in which slot 1 is Bob. The assertions are fatal, so if the join fails the test
  // body does not run on a half-joined session.
  void SetUp() override {
    // The literals are split because a hex escape takes in every hex digit after it: "\xF4"
    // followed directly by "1" would be read as one escape, too large for a char. The same holds
    // before letters from A to F, as in Bob or Ann.
    ASSERT_EQ(session.Receive("5\xF4"
                              "1\xA7hush"),
              Lines{});
    ASSERT_EQ(session.Receive("4\xF4"
                              "Ann\xA7"
                              "Bob\xA7"),
              (Lines{"* Has entrado como Bob", "* En el chat (2): Ann, Bob"}));
  }
  // Built without naming a nick, so the join above shows no line about a nick already in use.
  // GoogleTest makes a new fixture object for each test and each row, so nothing carries over from
  // one to the next.
  ChatSession session;
  // A fixed instant, the clock's epoch. The deadline tests pass their times in, so they neither
  // sleep nor depend on the real time.
  ChatSession::Clock::time_point t0{};
};

// One message and the lines it must produce. An empty `shown` means that nothing is displayed,
// which differs from a list holding one blank line.
struct RenderCase {
  std::string description;
  std::string message;  // as received, Windows-1252
  Lines shown;          // UTF-8
};

// Adds the parameter through WithParamInterface because JoinedSession already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class ServerMessageRendering : public JoinedSession,
                               public ::testing::WithParamInterface<RenderCase> {};

// Every row starts from the joined state, with Ann in slot 0 and Bob in slot 1, so a row can name
// those slots. The message is printed in hex on failure because it may hold control bytes.
TEST_P(ServerMessageRendering, ShowsWhatAPersonReads) {
  const auto& row = GetParam();
  EXPECT_EQ(session.Receive(row.message), row.shown) << "message " << Hex(row.message);
}

// The two rows for code 10 differ only in the connections left. Ann and Bob are known: with 1
// left, one of them must have gone, and slot 0 says Ann; with 2 left, both still fit, so the
// closed connection had not joined. Control bytes are shown as \x escapes and a typed backslash is
// doubled, so text that merely spells an escape stays distinct from the real byte. In a private
// text only the first backtick separates, and in a shout only the first section sign; later ones
// belong to the text.
INSTANTIATE_TEST_SUITE_P(
    EveryMessage, ServerMessageRendering,
    ::testing::Values(
        RenderCase{"user joined",
                   "2\xF4"
                   "Carl",
                   {"* Carl ha entrado"}},
        RenderCase{"public text in Windows-1252",
                   "3\xF4hola se\xF1or \x80"
                   "5",
                   {"[todos] hola se\u00F1or \u20AC5"}},
        RenderCase{"public text with control bytes",
                   "3\xF4\x1B[2Jboom\x07\r\n",
                   {"[todos] \\x1B[2Jboom\\x07\\x0D\\x0A"}},
        RenderCase{"public text with a backslash",
                   "3\xF4"
                   "a\\x1B",
                   {"[todos] a\\\\x1B"}},
        RenderCase{"empty public text", "3\xF4", {"[todos] "}},
        RenderCase{"nick list with a connection that has not joined",
                   "4\xF4"
                   "Ann\xA7\xA7",
                   {"* En el chat (1): Ann"}},
        RenderCase{"slot number unchanged",
                   "5\xF4"
                   "1\xA7hush",
                   {}},
        RenderCase{"slot number renumbered, which only --verbose shows",
                   "5\xF4"
                   "0\xA7hush",
                   {}},
        RenderCase{"full name without a question",
                   "6\xF4"
                   "Ann N\xFA\xF1"
                   "ez",
                   {"* Nombre completo: Ann N\u00FA\u00F1ez"}},
        RenderCase{"empty full name", "6\xF4", {"* Nombre completo: (ninguno)"}},
        RenderCase{"PC name", "7\xF4pc-1", {"* Nombre del PC: pc-1"}},
        RenderCase{"private text",
                   "8\xF4"
                   "Ann`hi `there!",
                   {"[privado de Ann] hi `there!"}},
        RenderCase{"user left",
                   "10\xF4"
                   "0\xA7"
                   "1",
                   {"* Ann se ha ido (conexiones: 1)"}},
        RenderCase{"a connection that never joined closed, which only --verbose shows",
                   "10\xF4"
                   "0\xA7"
                   "2",
                   {}},
        RenderCase{"someone else's nick change",
                   "11\xF4\xF4"
                   "0\xA7"
                   "Annie",
                   {"* Ann ahora se llama Annie"}},
        RenderCase{"own nick change",
                   "11\xF4\xF4"
                   "1\xA7Robert",
                   {"* Ahora te llamas Robert"}},
        RenderCase{"direct text",
                   "12\xF4"
                   "Ann\xA7hi",
                   {"[directo de Ann] hi"}},
        RenderCase{"anonymous direct text", "12\xF4????\xA7hi", {"[directo de an\u00F3nimo] hi"}},
        RenderCase{"blank direct text", "12\xF4\xE6\xA7\xE6", {"[directo de \u00E6] \u00E6"}},
        RenderCase{"moderation on does not show the password",
                   "13\xF4secret",
                   {"* La moderaci\u00F3n est\u00E1 activada"}},
        RenderCase{"poke",
                   "14\xF4"
                   "Ann",
                   {"* Ann te da un toque"}},
        RenderCase{"anonymous poke", "14\xF4???", {"* an\u00F3nimo te da un toque"}},
        RenderCase{"poke from an empty nick", "14\xF4", {"* (sin nick) te da un toque"}},
        RenderCase{"shout with a section sign in its text",
                   "15\xF4"
                   "Ann\xA7"
                   "a\xA7"
                   "b",
                   {"[grito de Ann] a\u00A7b"}},
        RenderCase{"anonymous shout", "15\xF4???\xA7hey", {"[grito de an\u00F3nimo] hey"}},
        RenderCase{"nudge",
                   "16\xF4"
                   "Ann",
                   {"* Ann te da un codazo"}},
        RenderCase{"blank nudge", "16\xF4\xE6", {"* \u00E6 te da un codazo"}},
        RenderCase{"moderation off", "17\xF4", {"* La moderaci\u00F3n est\u00E1 desactivada"}},
        RenderCase{"whisper",
                   "19\xF4"
                   "Ann\xA7psst",
                   {"[susurro de Ann] psst"}},
        RenderCase{
            "whisper from an empty nick", "19\xF4\xA7psst", {"[susurro de (sin nick)] psst"}},
        RenderCase{"note",
                   "20\xF4"
                   "Ann\xA7"
                   "buy \xA3"
                   "1",
                   {"[nota de Ann] buy \u00A31"}},
        RenderCase{"buzz", "21\xF4", {"* Alguien te llama la atenci\u00F3n"}},
        RenderCase{"code the server never sends",
                   "9\xF4x",
                   {"* Mensaje del servidor no reconocido: 9\u00F4x"}},
        RenderCase{"no code at all",
                   "hello\x1B",
                   {"* Mensaje del servidor no reconocido: "
                    "hello\\x1B"}},
        RenderCase{"direct text without its section sign",
                   "12\xF4"
                   "Ann hi",
                   {"* Mensaje del servidor no reconocido: 12\u00F4"
                    "Ann hi"}},
        RenderCase{"slot number that is not a number",
                   "5\xF4x\xA7pw",
                   {"* Mensaje del servidor no reconocido: 5\u00F4x\u00A7pw"}}),
    support::RowName);

// The slot travels inside the command, so a client that went on using its old one after a
// renumbering would speak for another slot.
TEST_F(JoinedSession, SlotFromTheLatestSlotAssignGoesIntoCommands) {
  const ChatCommand whois{CommandKind::ProfileQuery, "Ann", {}};
  // Slot() is empty until the server assigns one; SetUp has seen to that, so it can be
  // dereferenced. The leading 3 is the client's code for a profile query, while a 3 from the
  // server is a public text: each direction has its own numbering.
  EXPECT_EQ(EncodeCommand(whois, *session.Slot(), session.OwnNick()),
            "3\xF4"
            "1`Ann");
  session.Receive(
      "5\xF4"
      "0\xA7hush");
  EXPECT_EQ(EncodeCommand(whois, *session.Slot(), session.OwnNick()),
            "3\xF4"
            "0`Ann");
  session.Receive("5\xF4x\xA7hush");  // malformed: the slot stays
  EXPECT_EQ(session.Slot(), std::optional<int>(0));
}

// The constructor's second argument turns on the notices that the rendering rows expect to be
// silent.
TEST(ChatSession, VerboseShowsTheInternalNotices) {
  ChatSession session("Bob", true);
  session.Receive(
      "5\xF4"
      "1\xA7");
  session.Receive(
      "4\xF4"
      "Ann\xA7"
      "Bob\xA7");
  // The slot goes from 1 to 0. The notice is about the change, and the password part is not
  // mentioned.
  EXPECT_EQ(session.Receive("5\xF4"
                            "0\xA7"),
            Lines{"* Tu n\u00FAmero de puesto es ahora 0"});
  // Two connections remain for the two known nicks, and slot 5 holds neither of them, so no user
  // is reported as leaving.
  EXPECT_EQ(session.Receive("10\xF4"
                            "5\xA7"
                            "2"),
            Lines{"* Se ha cerrado una conexi\u00F3n (conexiones: 2)"});
}

// A server may send anything: the list never holds more nicks than the server has slots.
TEST_F(JoinedSession, NickListIsBoundedByTheSlots) {
  // Ann and Bob are already in the list, so there is room for 98 of these 1000 joins.
  for (int i = 0; i < 1000; ++i) session.Receive("2\xF4x" + std::to_string(i));
  EXPECT_EQ(session.Nicks().size(), 100u);
  std::string many = "4\xF4";
  // Unlike a join, a nick list replaces what was known. Of its 150 entries the first 100 are kept,
  // n0 to n99, and n100 to n149 are dropped.
  for (int i = 0; i < 150; ++i) many += "n" + std::to_string(i) + "\xA7";
  session.Receive(many);
  // Fatal, because back() on an empty vector is undefined behaviour.
  ASSERT_EQ(session.Nicks().size(), 100u);
  EXPECT_EQ(session.Nicks().back(), "n99");
}

// Whose nick changes is decided by the slot in the message: 1 is this client's own, 0 is Ann's.
TEST_F(JoinedSession, OwnNickFollowsTheServer) {
  EXPECT_EQ(session.OwnNick(), "Bob");
  session.Receive(
      "11\xF4\xF4"
      "1\xA7Robert");
  EXPECT_EQ(session.OwnNick(), "Robert");
  // Someone else's change leaves it alone.
  session.Receive(
      "11\xF4\xF4"
      "0\xA7"
      "Annie");
  EXPECT_EQ(session.OwnNick(), "Robert");
  // A public text carries the sender's nick in its own bytes, so a stale own nick would go out to
  // the whole chat.
  EXPECT_EQ(EncodeCommand(ChatCommand{CommandKind::PublicText, {}, "hi"}, *session.Slot(),
                          session.OwnNick()),
            "2\xF4Robert: hi");
}

TEST_F(JoinedSession, ModeratorPasswordIsKeptButNeverShown) {
  // Came with the slot number in SetUp, not with a moderation message.
  EXPECT_EQ(session.ModeratorPassword(), "hush");
  const Lines on = session.Receive("13\xF4s3cr\xE9t");
  // Kept as the Windows-1252 bytes received: \xE9 stays a single byte and is not converted to
  // UTF-8 as displayed text is.
  EXPECT_EQ(session.ModeratorPassword(), "s3cr\xE9t");
  EXPECT_TRUE(session.Moderated());
  // A slot assignment carries a password as well, and it replaces the one that the moderation
  // message gave.
  const Lines renumbered = session.Receive(
      "5\xF4"
      "0\xA7newpw");
  EXPECT_EQ(session.ModeratorPassword(), "newpw");
  // Looks for the ASCII start only. The last accented letter would be two bytes in the UTF-8
  // shown, so a search for the received bytes could miss a password that was displayed.
  for (const auto& line : on) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
  for (const auto& line : renumbered) EXPECT_EQ(line.find("newpw"), std::string::npos) << line;
  session.Receive("17\xF4");
  EXPECT_FALSE(session.Moderated());
}

// Follows the list through each kind of change, since later messages name users by slot and one
// missed shift would put every following name on the wrong person.
TEST_F(JoinedSession, NickListFollowsJoinsChangesAndLeaves) {
  session.Receive(
      "2\xF4"
      "Carl");
  // Carl was appended behind Ann and Bob, which makes his slot 2.
  session.Receive(
      "11\xF4\xF4"
      "2\xA7"
      "Carlos");
  EXPECT_EQ(session.Nicks(), (std::vector<std::string>{"Ann", "Bob", "Carlos"}));
  EXPECT_EQ(session.WhoLine(), "* En el chat (3): Ann, Bob, Carlos");
  // Ann leaves from slot 0: the server renumbers Bob, then every connection hears S10.
  session.Receive(
      "5\xF4"
      "0\xA7hush");
  // The slot in this message is the one Ann had before the renumbering. Bob has already been told
  // that he is slot 0, yet entry 0 of the list is still Ann, and she is the one to remove: three
  // nicks are known and 2 connections remain.
  EXPECT_EQ(session.Receive("10\xF4"
                            "0\xA7"
                            "2"),
            Lines{"* Ann se ha ido (conexiones: 2)"});
  EXPECT_EQ(session.Nicks(), (std::vector<std::string>{"Bob", "Carlos"}));
  // Bob is now slot 0: his own nick change is recognised as his.
  EXPECT_EQ(session.Receive("11\xF4\xF4"
                            "0\xA7"
                            "Rob"),
            Lines{"* Ahora te llamas Rob"});
  EXPECT_EQ(session.WhoLine(), "* En el chat (2): Rob, Carlos");
}

// The answers do not name the user they are about, so they are matched to the questions in the
// order asked. Each question takes two answers, full name then PC name, before the next nick's
// turn.
TEST_F(JoinedSession, ProfileAnswersAreLabelledWithTheNickAskedFor) {
  session.ExpectProfile("Ann", t0);
  // The nick is given in Windows-1252, as the session keeps it, and comes out in UTF-8 in the
  // labels below.
  session.ExpectProfile(
      "Z\xF6"
      "e",
      t0);
  EXPECT_EQ(session.Receive("6\xF4"
                            "Ann Lee"),
            Lines{"* Nombre completo de Ann: Ann Lee"});
  EXPECT_EQ(session.Receive("7\xF4pc1"), Lines{"* Nombre del PC de Ann: pc1"});
  // An empty answer still counts as one. If it were skipped, the answers after it would be
  // labelled with the wrong nick.
  EXPECT_EQ(session.Receive("6\xF4"), Lines{"* Nombre completo de Z\u00F6e: (ninguno)"});
  EXPECT_EQ(session.Receive("7\xF4"), Lines{"* Nombre del PC de Z\u00F6e: (ninguno)"});
  // Both questions are settled, so there is nothing left to wait for.
  EXPECT_FALSE(session.NextProfileDeadline().has_value());
}

// Time is passed in on both sides: the question is stamped t0 and the expiry is asked about a
// chosen instant.
TEST_F(JoinedSession, UnansweredProfileQuestionGivesUp) {
  session.ExpectProfile("ghost", t0);
  EXPECT_EQ(session.NextProfileDeadline(), t0 + ChatSession::WhoisPatience);
  // One millisecond short of the deadline the question still stands; at the exact deadline, below,
  // it expires.
  EXPECT_EQ(session.ExpireProfiles(t0 + ChatSession::WhoisPatience - std::chrono::milliseconds(1)),
            Lines{});
  EXPECT_EQ(session.ExpireProfiles(t0 + ChatSession::WhoisPatience),
            Lines{"* Sin respuesta sobre ghost (\u00BFno hay nadie con ese nick en el chat?)"});
  EXPECT_FALSE(session.NextProfileDeadline().has_value());
  // A late answer is no longer labelled with the nick that was given up on.
  EXPECT_EQ(session.Receive("6\xF4"
                            "Late"),
            Lines{"* Nombre completo: Late"});
}

// The slot alone does not make a join. The nick list completes it, and the entry at the client's
// slot, here Guest0 at 0, becomes the own nick whatever was asked for.
TEST(ChatSession, JoinIsKnownOnlyWithTheNickList) {
  ChatSession session("Bob");
  EXPECT_FALSE(session.Slot().has_value());
  session.Receive(
      "5\xF4"
      "0\xA7");
  EXPECT_EQ(session.Slot(), std::optional<int>(0));
  EXPECT_EQ(session.ModeratorPassword(), "");
  EXPECT_FALSE(session.Joined());
  // The server gave this client a Guest nick, for someone else held Bob: the client says so.
  EXPECT_EQ(
      session.Receive("4\xF4Guest0\xA7"),
      (Lines{"* Has entrado como Guest0", "* Bob ya est\u00E1 en uso; elige otro con /nick NUEVO",
             "* En el chat (1): Guest0"}));
  EXPECT_TRUE(session.Joined());
  EXPECT_EQ(session.OwnNick(), "Guest0");
}

// A message that may be forged (cut from behind a client's text) is shown marked, and nothing the
// client knows changes: not the users, the slot, the own nick, the password or the moderation.
class UnverifiedMessage : public JoinedSession, public ::testing::WithParamInterface<RenderCase> {};

// The false passed to Receive marks the message as unverified. The checks that follow repeat the
// state SetUp left, so a row fails if its message changed any part of it.
TEST_P(UnverifiedMessage, IsMarkedAndChangesNothing) {
  const auto& row = GetParam();
  // Leaves a question open, so that the forged profile answer has something it could wrongly
  // settle. Its row expects no "de Ann" label, and the real answer at the end must still get one.
  session.ExpectProfile("Ann", t0);
  EXPECT_EQ(session.Receive(row.message, false), row.shown) << "message " << Hex(row.message);
  EXPECT_EQ(session.Nicks(), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(session.Slot(), std::optional<int>(1));
  EXPECT_EQ(session.OwnNick(), "Bob");
  EXPECT_EQ(session.ModeratorPassword(), "hush");
  EXPECT_FALSE(session.Moderated());
  // The /whois still waits for the server's own answer.
  EXPECT_EQ(session.Receive("6\xF4"
                            "Ann Lee"),
            Lines{"* Nombre completo de Ann: Ann Lee"});
}

// Each line shows what the message claims, not what the client holds: the forged list counts 1
// user, Eve, while Ann and Bob stay in the session. The new slot number shows nothing, not even
// the mark, as this session is not verbose.
INSTANTIATE_TEST_SUITE_P(
    Forged, UnverifiedMessage,
    ::testing::Values(RenderCase{"private text",
                                 "8\xF4"
                                 "boss`pasa por mi despacho",
                                 {"(sin verificar) [privado de boss] pasa por mi despacho"}},
                      RenderCase{"a join",
                                 "2\xF4"
                                 "Eve",
                                 {"(sin verificar) * Eve ha entrado"}},
                      RenderCase{"a nick list",
                                 "4\xF4"
                                 "Eve\xA7",
                                 {"(sin verificar) * En el chat (1): Eve"}},
                      RenderCase{"a new slot number",
                                 "5\xF4"
                                 "0\xA7pw",
                                 {}},
                      RenderCase{"a leave",
                                 "10\xF4"
                                 "0\xA7"
                                 "0",
                                 {"(sin verificar) * Ann se ha ido (conexiones: 0)"}},
                      RenderCase{"a change of the own nick",
                                 "11\xF4\xF4"
                                 "1\xA7"
                                 "boss",
                                 {"(sin verificar) * Ahora te llamas boss"}},
                      RenderCase{"a change of another nick",
                                 "11\xF4\xF4"
                                 "0\xA7"
                                 "Eve",
                                 {"(sin verificar) * Ann ahora se llama Eve"}},
                      RenderCase{"a profile answer",
                                 "6\xF4"
                                 "Boss",
                                 {"(sin verificar) * Nombre completo: Boss"}},
                      RenderCase{"moderation with a password",
                                 "13\xF4"
                                 "x",
                                 {"(sin verificar) * La moderaci\u00F3n est\u00E1 activada"}},
                      RenderCase{
                          "something unrecognised",
                          "9\xF4"
                          "x",
                          {"(sin verificar) * Mensaje del servidor no reconocido: 9\u00F4x"}}),
    support::RowName);

// The empty entries at the end of S4 are connections that have not joined yet: no users, never
// shown, and never the ones that leave.
TEST(ChatSession, ConnectionsThatHaveNotJoinedAreNoUsers) {
  ChatSession ann("Ann");
  ann.Receive(
      "5\xF4"
      "0\xA7");
  // Two entries, of which the second is empty: two connections but one user, so the line counts 1.
  EXPECT_EQ(ann.Receive("4\xF4"
                        "Ann\xA7\xA7"),
            (Lines{"* Has entrado como Ann", "* En el chat (1): Ann"}));
  EXPECT_EQ(ann.Nicks(), (std::vector<std::string>{"Ann"}));
  // The other connection joins, at slot 1, and leaves again.
  EXPECT_EQ(ann.Receive("2\xF4"
                        "Bob"),
            Lines{"* Bob ha entrado"});
  EXPECT_EQ(ann.WhoLine(), "* En el chat (2): Ann, Bob");
  // Two nicks are known and 1 connection remains, so a user has left, and slot 1 is Bob.
  EXPECT_EQ(ann.Receive("10\xF4"
                        "1\xA7"
                        "1"),
            Lines{"* Bob se ha ido (conexiones: 1)"});
  EXPECT_EQ(ann.Nicks(), (std::vector<std::string>{"Ann"}));

  // A connection that closes before joining names the slot of an earlier leave: nobody goes.
  ChatSession carl("Carl");
  carl.Receive(
      "5\xF4"
      "1\xA7");
  // Three connections and two users, with the third still to join.
  carl.Receive(
      "4\xF4"
      "Ann\xA7"
      "Carl\xA7\xA7");
  // Slot 0 is Ann's, but the 2 connections that remain account for both Ann and Carl. The count
  // decides that no user has left; trusting the slot alone would remove Ann.
  EXPECT_EQ(carl.Receive("10\xF4"
                         "0\xA7"
                         "2"),
            Lines{});
  EXPECT_EQ(carl.WhoLine(), "* En el chat (2): Ann, Carl");
  // Then a user does leave.
  EXPECT_EQ(carl.Receive("10\xF4"
                         "0\xA7"
                         "1"),
            Lines{"* Ann se ha ido (conexiones: 1)"});
}

// The server gives a Guest nick for a nick that someone else holds; the client says so.
TEST_F(JoinedSession, NickTakenMeanwhileIsExplained) {
  // Records the nick asked for, so that the server's answer can be compared with it: Guest1 is not
  // Robert, hence the second line.
  session.ExpectNickChange("Robert");
  EXPECT_EQ(session.Receive("11\xF4\xF4"
                            "1\xA7"
                            "Guest1"),
            (Lines{"* Ahora te llamas Guest1",
                   "* Robert ya est\u00E1 en uso; elige otro con /nick NUEVO"}));
  // Here the answer matches the request, so only the change is shown, and the earlier refusal of
  // Robert is not brought up again.
  session.ExpectNickChange("Rob");
  EXPECT_EQ(session.Receive("11\xF4\xF4"
                            "1\xA7"
                            "Rob"),
            Lines{"* Ahora te llamas Rob"});
}

}  // namespace
}  // namespace velmira::client
