#include "client/ChatSession.h"

#include <algorithm>

#include "client/TypedCommands.h"
#include "protocol/ServerShapes.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"
#include "text/Windows1252.h"

namespace velmira::client {
namespace {

// The server has no more slots than this; a server that sends more nicks cannot grow the list.
constexpr std::size_t MostNicks = MaxSlots;

std::optional<int> NumberOf(std::string_view digits) {
  if (digits.size() > 9 || !AllDigits(digits)) return std::nullopt;
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::string Shown(std::string_view bytes) { return PrintableFromWindows1252(bytes); }

// A nick as a person reads it: an empty one is named as such.
std::string ShownNick(std::string_view nick) { return nick.empty() ? "(sin nick)" : Shown(nick); }

// A relayed sender label: the server's anonymous marker, where the message has one, reads as
// "anónimo".
std::string ShownLabel(std::string_view label, std::string_view anonymousMarker) {
  return !anonymousMarker.empty() && label == anonymousMarker ? "an\u00F3nimo" : ShownNick(label);
}

// "label, separator, text": the label ends at the first separator.
struct Labelled {
  std::string_view label;
  std::string_view text;
};
std::optional<Labelled> SplitLabelled(std::string_view payload, char separator) {
  const auto at = payload.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return Labelled{payload.substr(0, at), payload.substr(at + 1)};
}

std::optional<std::vector<std::string>> TextLine(std::string_view payload, char separator,
                                                 std::string_view kind,
                                                 std::string_view anonymousMarker) {
  const auto p = SplitLabelled(payload, separator);
  if (!p) return std::nullopt;
  return std::vector<std::string>{"[" + std::string(kind) + " de " +
                                  ShownLabel(p->label, anonymousMarker) + "] " + Shown(p->text)};
}

// The S4 entries, each ended by §.
std::vector<std::string> EntriesOf(std::string_view payload) {
  std::vector<std::string> entries;
  for (std::size_t from = 0; from < payload.size() && entries.size() < MostNicks;) {
    const auto end = payload.find(SectionSeparator, from);
    entries.emplace_back(payload.substr(from, end - from));
    from = end + 1;
  }
  return entries;
}

std::string WhoLineOf(const std::vector<std::string>& nicks) {
  std::string names;
  std::size_t shown = 0;
  for (const auto& nick : nicks) {
    if (nick.empty()) continue;  // nobody can be addressed by it
    names += (shown++ == 0 ? " " : ", ") + Shown(nick);
  }
  return "* En el chat (" + std::to_string(shown) + "):" + names;
}

}  // namespace

std::vector<std::string> ChatSession::Receive(std::string_view message, bool verified) {
  const auto separator = message.find(CodeSeparator);
  std::optional<Lines> lines;
  acting_ = verified;
  if (separator != std::string_view::npos) {
    if (const auto code = NumberOf(message.substr(0, separator))) {
      lines = Render(*code, message.substr(separator + 1));
    }
  }
  acting_ = true;
  if (!lines) lines = Lines{"* Mensaje del servidor no reconocido: " + Shown(message)};
  if (!verified) {
    for (auto& line : *lines) line.insert(0, UnverifiedMark);
  }
  return *lines;
}

std::optional<ChatSession::Lines> ChatSession::Render(int code, std::string_view payload) {
  switch (code) {
    case CodeUserJoined:
      return OnUserJoined(payload);
    case CodePublicTextOut:
      return Lines{"[todos] " + Shown(payload)};
    case CodeNickList:
      return OnNickList(payload);
    case CodeSlotAssign:
      return OnSlotAssign(payload);
    case CodeProfileName:
    case CodeProfilePc:
      return Lines{OnProfile(code == CodeProfileName, payload)};
    case CodePrivateTextOut:
      // No anonymous form: the label is always the sender's nick.
      return TextLine(payload, GraveSeparator, "privado", {});
    case CodeUserLeft:
      return OnUserLeft(payload);
    case CodeNickChanged:
      return OnNickChanged(payload);
    case CodeDirectTextOut:
      return TextLine(payload, SectionSeparator, "directo", AnonymousDirectLabel);
    case CodeModerationOn:
      if (acting_) {
        moderated_ = true;
        moderatorPassword_ = payload;
      }
      return Lines{"* La moderaci\u00F3n est\u00E1 activada"};
    case CodeSenderNoticeOut:
      return Lines{"* " + ShownLabel(payload, AnonymousLabel) + " te da un toque"};
    case CodeSignedBroadcastOut:
      return TextLine(payload, SectionSeparator, "grito", AnonymousLabel);
    case CodeBlankableNoticeOut:
      return Lines{"* " + ShownLabel(payload, AnonymousLabel) + " te da un codazo"};
    case CodeModerationOff:
      if (acting_) moderated_ = false;
      return Lines{"* La moderaci\u00F3n est\u00E1 desactivada"};
    case CodeSignedTextOut:
      return TextLine(payload, SectionSeparator, "susurro", {});
    case CodeSignedTextAltOut:
      return TextLine(payload, SectionSeparator, "nota", {});
    case CodeBareNoticeOut:
      return Lines{"* Alguien te llama la atenci\u00F3n"};
    default:
      return std::nullopt;
  }
}

// S2: the new user takes the slot behind the last user; a connection that S4 counted as not
// joined is most likely the one that joined.
std::optional<ChatSession::Lines> ChatSession::OnUserJoined(std::string_view payload) {
  if (acting_) {
    if (nicks_.size() < MostNicks) nicks_.emplace_back(payload);
    if (notJoined_ > 0) --notJoined_;
  }
  return Lines{"* " + ShownNick(payload) + " ha entrado"};
}

// S5: the first one comes on connecting; later ones renumber this client after a leave ahead of
// it. Only a change of slot is worth a line; the password is kept silently.
std::optional<ChatSession::Lines> ChatSession::OnSlotAssign(std::string_view payload) {
  const auto section = payload.find(SectionSeparator);
  if (section == std::string_view::npos) return std::nullopt;
  const auto slot = NumberOf(payload.substr(0, section));
  if (!slot) return std::nullopt;
  const bool renumbered = slot_.has_value() && *slot_ != *slot;
  if (acting_) {
    slot_ = *slot;
    moderatorPassword_ = payload.substr(section + 1);
  }
  if (!renumbered || !verbose_) return Lines{};
  return Lines{"* Tu n\u00FAmero de puesto es ahora " + std::to_string(*slot)};
}

// S4: the users in slot order, then an empty entry for each connection that has not joined.
std::optional<ChatSession::Lines> ChatSession::OnNickList(std::string_view payload) {
  if (!payload.empty() && payload.back() != SectionSeparator) return std::nullopt;
  std::vector<std::string> users = EntriesOf(payload);
  const std::size_t entries = users.size();
  while (!users.empty() && users.back().empty()) users.pop_back();
  if (!acting_) return Lines{WhoLineOf(users)};

  nicks_ = std::move(users);
  notJoined_ = entries - nicks_.size();
  Lines lines;
  if (slot_ && *slot_ < static_cast<int>(nicks_.size())) {
    ownNick_ = nicks_[static_cast<std::size_t>(*slot_)];
    if (!joined_) {
      lines.push_back("* Has entrado como " + ShownNick(ownNick_));
      if (askedNick_ && *askedNick_ != ownNick_) {
        lines.push_back("* " + NickInUse(*askedNick_) + "; elige otro con /nick NUEVO");
      }
      askedNick_.reset();
    }
  }
  joined_ = true;
  lines.push_back(WhoLine());
  return lines;
}

// S10 names the slot of the latest leave that the server handled and the connections left. A
// connection that closes without having joined also raises S10, with the slot of some earlier
// leave, so a user goes only when there are fewer connections left than users; otherwise a
// connection that S4 counted as not joined is taken to be the one that closed. A user may so stay
// listed after leaving while someone else is still joining, but nobody is ever taken off the list
// for a connection that was no user.
std::optional<ChatSession::Lines> ChatSession::OnUserLeft(std::string_view payload) {
  const auto section = payload.find(SectionSeparator);
  if (section == std::string_view::npos) return std::nullopt;
  const auto slot = NumberOf(payload.substr(0, section));
  const auto count = NumberOf(payload.substr(section + 1));
  if (!slot || !count) return std::nullopt;
  const std::string open = " (conexiones: " + std::to_string(*count) + ")";
  const auto left = static_cast<std::size_t>(*count);
  const auto index = static_cast<std::size_t>(*slot);
  const bool userLeft = nicks_.size() > left && index < nicks_.size();
  const std::string nick = userLeft ? nicks_[index] : std::string();
  if (acting_) {
    if (userLeft) {
      nicks_.erase(nicks_.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (notJoined_ > 0) {
      --notJoined_;
    }
    notJoined_ = std::min(notJoined_, left - std::min(left, nicks_.size()));
  }
  // An empty nick is no user that anyone could see or address.
  if (!nick.empty()) return Lines{"* " + Shown(nick) + " se ha ido" + open};
  if (!verbose_) return Lines{};
  return Lines{"* Se ha cerrado una conexi\u00F3n" + open};
}

// S11 copies the C6 bytes from its second byte up to its first §: for the usual one-digit code
// that is 0xF4 and the slot digits, so the slot is what follows the last 0xF4 before the §.
std::optional<ChatSession::Lines> ChatSession::OnNickChanged(std::string_view payload) {
  const auto section = payload.find(SectionSeparator);
  if (section == std::string_view::npos) return std::nullopt;
  std::string_view slotText = payload.substr(0, section);
  if (const auto last = slotText.rfind(CodeSeparator); last != std::string_view::npos) {
    slotText.remove_prefix(last + 1);
  }
  const std::string nick(payload.substr(section + 1));
  const auto slot = NumberOf(slotText);
  const bool listed = slot && static_cast<std::size_t>(*slot) < nicks_.size();
  if (slot && slot_ && *slot == *slot_) {
    Lines lines{"* Ahora te llamas " + ShownNick(nick)};
    if (!acting_) return lines;
    if (listed) nicks_[static_cast<std::size_t>(*slot)] = nick;
    ownNick_ = nick;
    // The server gives a Guest nick for one that someone else holds.
    if (askedNick_ && *askedNick_ != nick) {
      lines.push_back("* " + NickInUse(*askedNick_) + "; elige otro con /nick NUEVO");
    }
    askedNick_.reset();
    return lines;
  }
  if (listed) {
    std::string& known = nicks_[static_cast<std::size_t>(*slot)];
    const std::string old = known;
    if (acting_) known = nick;
    return Lines{"* " + ShownNick(old) + " ahora se llama " + ShownNick(nick)};
  }
  return Lines{"* Alguien ahora se llama " + ShownNick(nick)};
}

// S6 and S7 answer the oldest /whois still waiting, in that order. One that may be forged answers
// none.
std::string ChatSession::OnProfile(bool name, std::string_view value) {
  const std::string what = name ? "Nombre completo" : "Nombre del PC";
  const std::string shown = value.empty() ? "(ninguno)" : Shown(value);
  if (profiles_.empty() || !acting_) return "* " + what + ": " + shown;
  const std::string line = "* " + what + " de " + ShownNick(profiles_.front().nick) + ": " + shown;
  if (name) {
    profiles_.front().nameShown = true;
  } else {
    profiles_.pop_front();
  }
  return line;
}

void ChatSession::ExpectProfile(std::string nick, Clock::time_point now) {
  profiles_.push_back({std::move(nick), now + WhoisPatience});
}

std::vector<std::string> ChatSession::ExpireProfiles(Clock::time_point now) {
  Lines lines;
  while (!profiles_.empty() && profiles_.front().deadline <= now) {
    if (!profiles_.front().nameShown) {
      lines.push_back("* Sin respuesta sobre " + ShownNick(profiles_.front().nick) +
                      " (\u00BFno hay nadie con ese nick en el chat?)");
    }
    profiles_.pop_front();
  }
  return lines;
}

std::optional<ChatSession::Clock::time_point> ChatSession::NextProfileDeadline() const {
  if (profiles_.empty()) return std::nullopt;
  return profiles_.front().deadline;
}

std::string ChatSession::WhoLine() const { return WhoLineOf(nicks_); }

}  // namespace velmira::client
