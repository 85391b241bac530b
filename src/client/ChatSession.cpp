#include "client/ChatSession.h"

#include <algorithm>

#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"
#include "text/Windows1252.h"

namespace velmira::client {
namespace {

// The server has no more slots than this; a server that sends more nicks cannot grow the list.
constexpr std::size_t MostNicks = MaxSlots;

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> NumberOf(std::string_view digits) {
  if (!AllDigits(digits)) return std::nullopt;
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::string Shown(std::string_view bytes) { return PrintableFromWindows1252(bytes); }

// A nick as a person reads it: an empty one is named as such.
std::string ShownNick(std::string_view nick) { return nick.empty() ? "(no nick)" : Shown(nick); }

// A relayed sender label: the server's anonymous marker, where the message has one, reads as
// "anonymous".
std::string ShownLabel(std::string_view label, std::string_view anonymousMarker) {
  return !anonymousMarker.empty() && label == anonymousMarker ? "anonymous" : ShownNick(label);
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
  return std::vector<std::string>{"[" + std::string(kind) + " from " +
                                  ShownLabel(p->label, anonymousMarker) + "] " + Shown(p->text)};
}

}  // namespace

std::vector<std::string> ChatSession::Receive(std::string_view message) {
  const auto separator = message.find(CodeSeparator);
  std::optional<Lines> lines;
  if (separator != std::string_view::npos) {
    if (const auto code = NumberOf(message.substr(0, separator))) {
      lines = Render(*code, message.substr(separator + 1));
    }
  }
  if (!lines) return {"* Unrecognised message from the server: " + Shown(message)};
  return *lines;
}

std::optional<ChatSession::Lines> ChatSession::Render(int code, std::string_view payload) {
  switch (code) {
    case CodeUserJoined:
      if (nicks_.size() < MostNicks) nicks_.emplace_back(payload);
      return Lines{"* " + ShownNick(payload) + " joined"};
    case CodePublicTextOut:
      return Lines{"[all] " + Shown(payload)};
    case CodeNickList:
      return OnNickList(payload);
    case CodeSlotAssign:
      return OnSlotAssign(payload);
    case CodeProfileName:
    case CodeProfilePc:
      return Lines{OnProfile(code == CodeProfileName, payload)};
    case CodePrivateTextOut:
      // No anonymous form: the label is always the sender's nick.
      return TextLine(payload, GraveSeparator, "private", {});
    case CodeUserLeft:
      return OnUserLeft(payload);
    case CodeNickChanged:
      return OnNickChanged(payload);
    case CodeDirectTextOut:
      return TextLine(payload, SectionSeparator, "tell", AnonymousDirectLabel);
    case CodeModerationOn:
      moderated_ = true;
      moderatorPassword_ = payload;
      return Lines{"* Moderation is on"};
    case CodeSenderNoticeOut:
      return Lines{"* " + ShownLabel(payload, AnonymousLabel) + " pokes you"};
    case CodeSignedBroadcastOut:
      return TextLine(payload, SectionSeparator, "shout", AnonymousLabel);
    case CodeBlankableNoticeOut:
      return Lines{"* " + ShownLabel(payload, AnonymousLabel) + " nudges you"};
    case CodeModerationOff:
      moderated_ = false;
      return Lines{"* Moderation is off"};
    case CodeSignedTextOut:
      return TextLine(payload, SectionSeparator, "whisper", {});
    case CodeSignedTextAltOut:
      return TextLine(payload, SectionSeparator, "note", {});
    case CodeBareNoticeOut:
      return Lines{"* Someone buzzes you"};
    default:
      return std::nullopt;
  }
}

// S5: the first one comes on connecting; later ones renumber this client after a leave ahead of
// it. Only a change of slot is worth a line; the password is kept silently.
std::optional<ChatSession::Lines> ChatSession::OnSlotAssign(std::string_view payload) {
  const auto section = payload.find(SectionSeparator);
  if (section == std::string_view::npos) return std::nullopt;
  const auto slot = NumberOf(payload.substr(0, section));
  if (!slot) return std::nullopt;
  const bool renumbered = slot_.has_value() && *slot_ != *slot;
  slot_ = *slot;
  moderatorPassword_ = payload.substr(section + 1);
  if (!renumbered || !verbose_) return Lines{};
  return Lines{"* Your slot number is now " + std::to_string(*slot)};
}

std::optional<ChatSession::Lines> ChatSession::OnNickList(std::string_view payload) {
  if (!payload.empty() && payload.back() != SectionSeparator) return std::nullopt;
  nicks_.clear();
  for (std::size_t from = 0; from < payload.size() && nicks_.size() < MostNicks;) {
    const auto end = payload.find(SectionSeparator, from);
    nicks_.emplace_back(payload.substr(from, end - from));
    from = end + 1;
  }
  Lines lines;
  if (slot_ && *slot_ < static_cast<int>(nicks_.size())) {
    ownNick_ = nicks_[static_cast<std::size_t>(*slot_)];
    if (!joined_) lines.push_back("* You joined as " + ShownNick(ownNick_));
  }
  joined_ = true;
  lines.push_back(WhoLine());
  return lines;
}

// S10 names the slot of the latest leave that the server handled and the connections left. The
// nick there is dropped only when the list holds more nicks than there are connections: a
// connection that closes without having joined also raises S10, and then no nick goes.
std::optional<ChatSession::Lines> ChatSession::OnUserLeft(std::string_view payload) {
  const auto section = payload.find(SectionSeparator);
  if (section == std::string_view::npos) return std::nullopt;
  const auto slot = NumberOf(payload.substr(0, section));
  const auto count = NumberOf(payload.substr(section + 1));
  if (!slot || !count) return std::nullopt;
  const std::string open = " (" + std::to_string(*count) + " connected)";
  const auto index = static_cast<std::size_t>(*slot);
  if (nicks_.size() > static_cast<std::size_t>(*count) && index < nicks_.size()) {
    const std::string nick = nicks_[index];
    nicks_.erase(nicks_.begin() + static_cast<std::ptrdiff_t>(index));
    return Lines{"* " + ShownNick(nick) + " left" + open};
  }
  if (!verbose_) return Lines{};
  return Lines{"* A connection closed" + open};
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
  const std::string_view nick = payload.substr(section + 1);
  const auto slot = NumberOf(slotText);
  if (slot && slot_ && *slot == *slot_) {
    if (static_cast<std::size_t>(*slot) < nicks_.size())
      nicks_[static_cast<std::size_t>(*slot)] = nick;
    ownNick_ = nick;
    return Lines{"* You are now known as " + ShownNick(nick)};
  }
  if (slot && static_cast<std::size_t>(*slot) < nicks_.size()) {
    std::string& known = nicks_[static_cast<std::size_t>(*slot)];
    const std::string old = known;
    known = nick;
    return Lines{"* " + ShownNick(old) + " is now known as " + ShownNick(nick)};
  }
  return Lines{"* Someone is now known as " + ShownNick(nick)};
}

// S6 and S7 answer the oldest /whois still waiting, in that order.
std::string ChatSession::OnProfile(bool name, std::string_view value) {
  const std::string what = name ? "full name" : "PC name";
  const std::string shown = value.empty() ? "(none)" : Shown(value);
  if (profiles_.empty()) {
    return "* " + std::string(name ? "Full name" : "PC name") + ": " + shown;
  }
  const std::string line = "* " + ShownNick(profiles_.front().nick) + "'s " + what + ": " + shown;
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
      lines.push_back("* No answer about " + ShownNick(profiles_.front().nick) +
                      " (no such nick in the chat?)");
    }
    profiles_.pop_front();
  }
  return lines;
}

std::optional<ChatSession::Clock::time_point> ChatSession::NextProfileDeadline() const {
  if (profiles_.empty()) return std::nullopt;
  return profiles_.front().deadline;
}

std::string ChatSession::WhoLine() const {
  std::string line = "* In the chat (" + std::to_string(nicks_.size()) + "):";
  for (std::size_t i = 0; i < nicks_.size(); ++i) {
    line += (i == 0 ? " " : ", ") + ShownNick(nicks_[i]);
  }
  return line;
}

}  // namespace velmira::client
