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
  void SetUp() override {
    ASSERT_EQ(session.Receive("5\xF4"
                              "1\xA7hush"),
              Lines{});
    ASSERT_EQ(session.Receive("4\xF4"
                              "Ann\xA7"
                              "Bob\xA7"),
              (Lines{"* You joined as Bob", "* In the chat (2): Ann, Bob"}));
  }
  ChatSession session;
  ChatSession::Clock::time_point t0{};
};

struct RenderCase {
  std::string description;
  std::string message;  // as received, Windows-1252
  Lines shown;          // UTF-8
};

class ServerMessageRendering : public JoinedSession,
                               public ::testing::WithParamInterface<RenderCase> {};

TEST_P(ServerMessageRendering, ShowsWhatAPersonReads) {
  const auto& row = GetParam();
  EXPECT_EQ(session.Receive(row.message), row.shown) << "message " << Hex(row.message);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMessage, ServerMessageRendering,
    ::testing::Values(
        RenderCase{"user joined",
                   "2\xF4"
                   "Carl",
                   {"* Carl joined"}},
        RenderCase{"public text in Windows-1252",
                   "3\xF4hola se\xF1or \x80"
                   "5",
                   {"[all] hola se\u00F1or \u20AC5"}},
        RenderCase{"public text with control bytes",
                   "3\xF4\x1B[2Jboom\x07\r\n",
                   {"[all] \\x1B[2Jboom\\x07\\x0D\\x0A"}},
        RenderCase{"public text with a backslash",
                   "3\xF4"
                   "a\\x1B",
                   {"[all] a\\\\x1B"}},
        RenderCase{"empty public text", "3\xF4", {"[all] "}},
        RenderCase{"nick list with an empty nick",
                   "4\xF4"
                   "Ann\xA7\xA7",
                   {"* In the chat (2): Ann, (no nick)"}},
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
                   {"* Full name: Ann N\u00FA\u00F1ez"}},
        RenderCase{"empty full name", "6\xF4", {"* Full name: (none)"}},
        RenderCase{"PC name", "7\xF4pc-1", {"* PC name: pc-1"}},
        RenderCase{"private text",
                   "8\xF4"
                   "Ann`hi `there!",
                   {"[private from Ann] hi `there!"}},
        RenderCase{"user left",
                   "10\xF4"
                   "0\xA7"
                   "1",
                   {"* Ann left (1 connected)"}},
        RenderCase{"a connection that never joined closed, which only --verbose shows",
                   "10\xF4"
                   "0\xA7"
                   "2",
                   {}},
        RenderCase{"someone else's nick change",
                   "11\xF4\xF4"
                   "0\xA7"
                   "Annie",
                   {"* Ann is now known as Annie"}},
        RenderCase{"own nick change",
                   "11\xF4\xF4"
                   "1\xA7Robert",
                   {"* You are now known as Robert"}},
        RenderCase{"direct text",
                   "12\xF4"
                   "Ann\xA7hi",
                   {"[tell from Ann] hi"}},
        RenderCase{"anonymous direct text", "12\xF4????\xA7hi", {"[tell from anonymous] hi"}},
        RenderCase{"blank direct text", "12\xF4\xE6\xA7\xE6", {"[tell from \u00E6] \u00E6"}},
        RenderCase{
            "moderation on does not show the password", "13\xF4secret", {"* Moderation is on"}},
        RenderCase{"poke",
                   "14\xF4"
                   "Ann",
                   {"* Ann pokes you"}},
        RenderCase{"anonymous poke", "14\xF4???", {"* anonymous pokes you"}},
        RenderCase{"poke from an empty nick", "14\xF4", {"* (no nick) pokes you"}},
        RenderCase{"shout with a section sign in its text",
                   "15\xF4"
                   "Ann\xA7"
                   "a\xA7"
                   "b",
                   {"[shout from Ann] a\u00A7b"}},
        RenderCase{"anonymous shout", "15\xF4???\xA7hey", {"[shout from anonymous] hey"}},
        RenderCase{"nudge",
                   "16\xF4"
                   "Ann",
                   {"* Ann nudges you"}},
        RenderCase{"blank nudge", "16\xF4\xE6", {"* \u00E6 nudges you"}},
        RenderCase{"moderation off", "17\xF4", {"* Moderation is off"}},
        RenderCase{"whisper",
                   "19\xF4"
                   "Ann\xA7psst",
                   {"[whisper from Ann] psst"}},
        RenderCase{
            "whisper from an empty nick", "19\xF4\xA7psst", {"[whisper from (no nick)] psst"}},
        RenderCase{"note",
                   "20\xF4"
                   "Ann\xA7"
                   "buy \xA3"
                   "1",
                   {"[note from Ann] buy \u00A31"}},
        RenderCase{"buzz", "21\xF4", {"* Someone buzzes you"}},
        RenderCase{"code the server never sends",
                   "9\xF4x",
                   {"* Unrecognised message from the server: 9\u00F4x"}},
        RenderCase{"no code at all",
                   "hello\x1B",
                   {"* Unrecognised message from the server: "
                    "hello\\x1B"}},
        RenderCase{"direct text without its section sign",
                   "12\xF4"
                   "Ann hi",
                   {"* Unrecognised message from the server: 12\u00F4"
                    "Ann hi"}},
        RenderCase{"slot number that is not a number",
                   "5\xF4x\xA7pw",
                   {"* Unrecognised message from the server: 5\u00F4x\u00A7pw"}}),
    support::RowName);

TEST_F(JoinedSession, SlotFromTheLatestSlotAssignGoesIntoCommands) {
  const ChatCommand whois{CommandKind::ProfileQuery, "Ann", {}};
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

TEST(ChatSession, VerboseShowsTheInternalNotices) {
  ChatSession session("Bob", true);
  session.Receive(
      "5\xF4"
      "1\xA7");
  session.Receive(
      "4\xF4"
      "Ann\xA7"
      "Bob\xA7");
  EXPECT_EQ(session.Receive("5\xF4"
                            "0\xA7"),
            Lines{"* Your slot number is now 0"});
  EXPECT_EQ(session.Receive("10\xF4"
                            "5\xA7"
                            "2"),
            Lines{"* A connection closed (2 connected)"});
}

// A server may send anything: the list never holds more nicks than the server has slots.
TEST_F(JoinedSession, NickListIsBoundedByTheSlots) {
  for (int i = 0; i < 1000; ++i) session.Receive("2\xF4x" + std::to_string(i));
  EXPECT_EQ(session.Nicks().size(), 100u);
  std::string many = "4\xF4";
  for (int i = 0; i < 150; ++i) many += "n" + std::to_string(i) + "\xA7";
  session.Receive(many);
  ASSERT_EQ(session.Nicks().size(), 100u);
  EXPECT_EQ(session.Nicks().back(), "n99");
}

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
  EXPECT_EQ(EncodeCommand(ChatCommand{CommandKind::PublicText, {}, "hi"}, *session.Slot(),
                          session.OwnNick()),
            "2\xF4Robert: hi");
}

TEST_F(JoinedSession, ModeratorPasswordIsKeptButNeverShown) {
  EXPECT_EQ(session.ModeratorPassword(), "hush");
  const Lines on = session.Receive("13\xF4s3cr\xE9t");
  EXPECT_EQ(session.ModeratorPassword(), "s3cr\xE9t");
  EXPECT_TRUE(session.Moderated());
  const Lines renumbered = session.Receive(
      "5\xF4"
      "0\xA7newpw");
  EXPECT_EQ(session.ModeratorPassword(), "newpw");
  for (const auto& line : on) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
  for (const auto& line : renumbered) EXPECT_EQ(line.find("newpw"), std::string::npos) << line;
  session.Receive("17\xF4");
  EXPECT_FALSE(session.Moderated());
}

TEST_F(JoinedSession, NickListFollowsJoinsChangesAndLeaves) {
  session.Receive(
      "2\xF4"
      "Carl");
  session.Receive(
      "11\xF4\xF4"
      "2\xA7"
      "Carlos");
  EXPECT_EQ(session.Nicks(), (std::vector<std::string>{"Ann", "Bob", "Carlos"}));
  EXPECT_EQ(session.WhoLine(), "* In the chat (3): Ann, Bob, Carlos");
  // Ann leaves from slot 0: the server renumbers Bob, then every connection hears S10.
  session.Receive(
      "5\xF4"
      "0\xA7hush");
  EXPECT_EQ(session.Receive("10\xF4"
                            "0\xA7"
                            "2"),
            Lines{"* Ann left (2 connected)"});
  EXPECT_EQ(session.Nicks(), (std::vector<std::string>{"Bob", "Carlos"}));
  // Bob is now slot 0: his own nick change is recognised as his.
  EXPECT_EQ(session.Receive("11\xF4\xF4"
                            "0\xA7"
                            "Rob"),
            Lines{"* You are now known as Rob"});
  EXPECT_EQ(session.WhoLine(), "* In the chat (2): Rob, Carlos");
}

TEST_F(JoinedSession, ProfileAnswersAreLabelledWithTheNickAskedFor) {
  session.ExpectProfile("Ann", t0);
  session.ExpectProfile(
      "Z\xF6"
      "e",
      t0);
  EXPECT_EQ(session.Receive("6\xF4"
                            "Ann Lee"),
            Lines{"* Ann's full name: Ann Lee"});
  EXPECT_EQ(session.Receive("7\xF4pc1"), Lines{"* Ann's PC name: pc1"});
  EXPECT_EQ(session.Receive("6\xF4"), Lines{"* Z\u00F6e's full name: (none)"});
  EXPECT_EQ(session.Receive("7\xF4"), Lines{"* Z\u00F6e's PC name: (none)"});
  EXPECT_FALSE(session.NextProfileDeadline().has_value());
}

TEST_F(JoinedSession, UnansweredProfileQuestionGivesUp) {
  session.ExpectProfile("ghost", t0);
  EXPECT_EQ(session.NextProfileDeadline(), t0 + ChatSession::WhoisPatience);
  EXPECT_EQ(session.ExpireProfiles(t0 + ChatSession::WhoisPatience - std::chrono::milliseconds(1)),
            Lines{});
  EXPECT_EQ(session.ExpireProfiles(t0 + ChatSession::WhoisPatience),
            Lines{"* No answer about ghost (no such nick in the chat?)"});
  EXPECT_FALSE(session.NextProfileDeadline().has_value());
  // A late answer is no longer labelled with the nick that was given up on.
  EXPECT_EQ(session.Receive("6\xF4"
                            "Late"),
            Lines{"* Full name: Late"});
}

TEST(ChatSession, JoinIsKnownOnlyWithTheNickList) {
  ChatSession session("Bob");
  EXPECT_FALSE(session.Slot().has_value());
  session.Receive(
      "5\xF4"
      "0\xA7");
  EXPECT_EQ(session.Slot(), std::optional<int>(0));
  EXPECT_EQ(session.ModeratorPassword(), "");
  EXPECT_FALSE(session.Joined());
  // The server gave this client a Guest nick: the list says so.
  EXPECT_EQ(session.Receive("4\xF4Guest0\xA7"),
            (Lines{"* You joined as Guest0", "* In the chat (1): Guest0"}));
  EXPECT_TRUE(session.Joined());
  EXPECT_EQ(session.OwnNick(), "Guest0");
}

}  // namespace
}  // namespace velmira::client
