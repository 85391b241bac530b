// What the client knows about the chat, and every server message as a person reads it. The
// messages and their layouts are listed once, in protocol/ServerShapes.h. A relayed label that is
// the anonymous one (AnonymousLabel "???"; AnonymousDirectLabel "????" in S12) reads as
// "anónimo". The lines are Spanish, as the server's window and the page are.
//
// A message that may be forged (cut from behind a client's text in the same read, see
// MessageSplitter.h) is shown marked as such and changes nothing the client knows: neither the
// nick list, nor the slot number, nor the own nick, nor the password.
//
// Every byte that came from the network is shown through PrintableFromWindows1252's escaping
// (Windows-1252 as UTF-8, control bytes as \xNN), so nothing received can act on the terminal.
// The moderator password (S5, S13) is kept and never shown.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmira::client {

class ChatSession {
 public:
  using Clock = std::chrono::steady_clock;

  // `ownNick` (Windows-1252) is the nick this client joins with, until the server's nick list
  // or a nick change says otherwise. `verbose` also shows the notices that only matter to someone
  // looking into the client or the server: renumbering, connections closed before joining.
  explicit ChatSession(std::string ownNick = {}, bool verbose = false)
      : verbose_(verbose), ownNick_(std::move(ownNick)) {
    if (!ownNick_.empty()) askedNick_ = ownNick_;
  }

  // How long a /whois waits for its answer: the server does not answer for a nick it lacks.
  static constexpr std::chrono::milliseconds WhoisPatience{2000};

  // Takes one whole server message; returns the lines to show (UTF-8, printable), possibly none.
  // An unverified message is shown with UnverifiedMark in front of each line and is not acted on.
  std::vector<std::string> Receive(std::string_view message, bool verified = true);

  // In front of every line of a message that may be forged.
  static constexpr std::string_view UnverifiedMark = "(sin verificar) ";

  // A /nick for `nick` (Windows-1252) went out: if the server gives another nick instead, the
  // client says why.
  void ExpectNickChange(std::string nick) { askedNick_ = std::move(nick); }

  // A /whois was sent for `nick` (Windows-1252): its answer (S6, then S7) is labelled with it.
  void ExpectProfile(std::string nick, Clock::time_point now);

  // Drops the /whois questions that went unanswered for too long; returns a line for each.
  std::vector<std::string> ExpireProfiles(Clock::time_point now);

  // When the oldest unanswered /whois gives up, if one is waiting.
  std::optional<Clock::time_point> NextProfileDeadline() const;

  // The slot number from the latest S5, if one came.
  std::optional<int> Slot() const { return slot_; }

  // Whether the nick list (S4) has come: the join went through.
  bool Joined() const { return joined_; }

  // The moderator password from the latest S5 or S13 (Windows-1252). Never shown.
  const std::string& ModeratorPassword() const { return moderatorPassword_; }

  // Whether the server last switched moderation on (S13) rather than off (S17).
  bool Moderated() const { return moderated_; }

  // The joined users' nicks as last known, slot by slot (Windows-1252): from S4, then S2, S10 and
  // S11. S4 also counts the connections that have not joined yet, as empty entries behind the
  // users; those are no users and are not in this list. It holds at most MaxSlots nicks, the most
  // the server has, whatever a server sends.
  const std::vector<std::string>& Nicks() const { return nicks_; }

  // This client's own nick as last known (Windows-1252).
  const std::string& OwnNick() const { return ownNick_; }

  // The /who line: the nick list as last known.
  std::string WhoLine() const;

 private:
  struct PendingProfile {
    std::string nick;
    Clock::time_point deadline;
    bool nameShown = false;
  };

  using Lines = std::vector<std::string>;

  // Each returns the lines to show, or nothing when the payload does not have its code's shape.
  std::optional<Lines> Render(int code, std::string_view payload);
  std::optional<Lines> OnUserJoined(std::string_view payload);
  std::optional<Lines> OnSlotAssign(std::string_view payload);
  std::optional<Lines> OnNickList(std::string_view payload);
  std::optional<Lines> OnUserLeft(std::string_view payload);
  std::optional<Lines> OnNickChanged(std::string_view payload);
  std::string OnProfile(bool name, std::string_view value);

  bool verbose_ = false;
  // Whether the message at hand may change what the client knows (it is verified).
  bool acting_ = true;
  std::string ownNick_;
  // The nick asked for and not yet confirmed: the join's, then a /nick's.
  std::optional<std::string> askedNick_;
  std::optional<int> slot_;
  bool joined_ = false;
  bool moderated_ = false;
  std::string moderatorPassword_;
  std::vector<std::string> nicks_;
  // Connections that S4 counted and that have not joined since, as far as the client can tell.
  std::size_t notJoined_ = 0;
  std::deque<PendingProfile> profiles_;
};

}  // namespace velmira::client
