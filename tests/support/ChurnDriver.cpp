#include "support/ChurnDriver.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <thread>

#include "protocol/Wire.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/WireMessages.h"

namespace velmira::support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto DeliveryLimit = 5s;  // how long a message may take on a loaded machine
constexpr auto Quiet = 20ms;        // how long the driver listens for what must not come

struct User {
  std::unique_ptr<LoopbackClient> client;
  std::string nick;
  std::string stream;  // everything it has received

  void Drain() {
    if (!client->Connected()) return;
    client->TakeWaiting();
    stream += client->Received();
    client->ClearReceived();
  }
};

// A private text on its way, unique in the run.
struct PrivateText {
  std::string senderNick;
  const User* to;
  std::string text;
};

// A nick change on its way; the S11 may name the sender's slot before or after its renumbering.
struct Rename {
  std::string nick;
  std::vector<int> slots;
};

std::size_t Occurrences(std::string_view stream, std::string_view text) {
  std::size_t count = 0;
  for (auto at = stream.find(text); at != std::string_view::npos; at = stream.find(text, at + 1)) {
    ++count;
  }
  return count;
}

class Churn {
 public:
  Churn(int port, const ChurnOptions& options)
      : port_(port), options_(options), random_(options.runNumber) {}

  ChurnReport Run() {
    const auto start = Clock::now();
    for (int step = 0; step < options_.steps && report_.faults.empty(); ++step) {
      if (options_.budget > 0ms && Clock::now() - start > options_.budget) break;
      step_ = step;
      if (!Settle()) break;
      Step();
      Check();
      ++report_.steps;
    }
    return std::move(report_);
  }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool Chance(int percent) { return Pick(0, 99) < percent; }
  std::string Fresh(std::string_view prefix) {
    // The closing 'x' keeps one name from being the start of another ("p1x" is not in "p12x").
    return std::string(prefix) + std::to_string(nextName_++) + "x";
  }
  void Log(const std::string& line) {
    report_.log += "step " + std::to_string(step_) + ": " + line + "\n";
  }
  void Fault(const std::string& what) {
    report_.faults.push_back("step " + std::to_string(step_) + ": " + what);
  }

  // The number of the last S5 in a stream, or -1.
  int LastTold(const std::string& stream) const {
    const std::string start = Message(CodeSlotAssign);
    const std::string tail = SectionSeparator + std::string(options_.password);
    int told = -1;
    for (auto at = stream.find(start); at != std::string::npos; at = stream.find(start, at + 1)) {
      std::size_t end = at + start.size();
      while (end < stream.size() && std::isdigit(static_cast<unsigned char>(stream[end]))) ++end;
      if (end > at + start.size() && stream.compare(end, tail.size(), tail) == 0) {
        told = std::stoi(stream.substr(at + start.size(), end - at - start.size()));
      }
    }
    return told;
  }

  void DrainAll() {
    for (auto* group : {&users_, &leavers_, &departed_}) {
      for (auto& user : *group) user->Drain();
    }
  }

  // Waits, bounded, until `done` holds with every stream drained.
  template <typename Done>
  bool WaitUntil(Done done) {
    const auto deadline = Clock::now() + DeliveryLimit;
    while (true) {
      DrainAll();
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Before each step every user has read the S5 of its slot and every nick change.
  bool Settle() {
    const auto settled = [&] {
      for (std::size_t slot = 0; slot < users_.size(); ++slot) {
        if (LastTold(users_[slot]->stream) != static_cast<int>(slot)) return false;
      }
      for (const Rename& rename : renames_) {
        for (const auto& user : users_) {
          const bool heard = std::any_of(rename.slots.begin(), rename.slots.end(), [&](int slot) {
            return user->stream.find(Message(
                       CodeNickChanged, CodeSeparator + std::to_string(slot) + SectionSeparator +
                                            rename.nick)) != std::string::npos;
          });
          if (!heard) return false;
        }
      }
      return true;
    };
    if (WaitUntil(settled)) {
      renames_.clear();
      return true;
    }
    for (std::size_t slot = 0; slot < users_.size(); ++slot) {
      const int told = LastTold(users_[slot]->stream);
      if (told != static_cast<int>(slot)) {
        Fault(users_[slot]->nick + " holds slot " + std::to_string(slot) + " but was last told " +
              std::to_string(told));
      }
    }
    if (report_.faults.empty()) Fault("a nick change did not reach everyone");
    return false;
  }

  void Step() {
    const int choice = Pick(0, 99);
    const bool room = static_cast<int>(users_.size()) < options_.maxUsers;
    if (users_.size() < 2 || (choice < 25 && room)) {
      Join();
    } else if (choice < 55) {
      Depart();
    } else if (choice < 65) {
      User& user = *users_[PickIndex(users_)];
      RenameFrom(user, LastTold(user.stream), {LastTold(user.stream)});
    } else if (choice < 85) {
      for (int i = Pick(1, 4); i > 0; --i) {
        const std::size_t from = PickIndex(users_);
        SendPrivate(*users_[from], LastTold(users_[from]->stream), Addressee(from, {}), false);
      }
    } else if (choice < 93 || leavers_.empty()) {
      const std::size_t from = PickIndex(users_);
      SendPrivate(*users_[from], LastTold(users_[from]->stream), Addressee(from, {}), true);
    } else {
      const std::size_t at = PickIndex(leavers_);
      Log("lingering leaver " + leavers_[at]->nick + " closes");
      leavers_[at]->client->Close();
      departed_.push_back(std::move(leavers_[at]));
      leavers_.erase(leavers_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  template <typename Group>
  std::size_t PickIndex(const Group& group) {
    return static_cast<std::size_t>(Pick(0, static_cast<int>(group.size()) - 1));
  }

  // Anyone but the sender and those renaming themselves; nobody when there is no one.
  User* Addressee(std::size_t from, const std::vector<bool>& renaming) {
    std::vector<User*> candidates;
    for (std::size_t i = 0; i < users_.size(); ++i) {
      if (i != from && (renaming.empty() || !renaming[i])) candidates.push_back(users_[i].get());
    }
    return candidates.empty() ? nullptr : candidates[PickIndex(candidates)];
  }

  void Join() {
    auto user = std::make_unique<User>();
    user->client = std::make_unique<LoopbackClient>(port_);
    user->nick = Fresh("u");
    Log("join " + user->nick);
    const std::string slotAssign = Message(CodeSlotAssign);
    const auto told = [&] {
      user->Drain();
      return user->stream.find(slotAssign) != std::string::npos;
    };
    if (!WaitUntil(told)) return Fault(user->nick + " got no S5 on connecting");
    user->client->Send(JoinAs(user->nick));
    // Its nick list starts with every user in slot order, itself last.
    std::string nickList = Message(CodeNickList);
    for (const auto& other : users_) nickList += other->nick + SectionSeparator;
    nickList += user->nick + SectionSeparator;
    const auto listed = [&] {
      user->Drain();
      return user->stream.find(nickList) != std::string::npos;
    };
    if (!WaitUntil(listed)) return Fault(user->nick + " did not get " + Hex(nickList));
    users_.push_back(std::move(user));
  }

  // One user goes, one of four ways; the users behind it are renumbered, and some of them send
  // at once, before they can have read their S5.
  void Depart() {
    const std::size_t at = PickIndex(users_);
    std::unique_ptr<User> leaving = std::move(users_[at]);
    users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(at));
    ++report_.departures;
    switch (Pick(0, 3)) {
      case 0:
        Log(leaving->nick + " leaves and stays connected");
        leaving->client->Send(LeaveCommand(LastTold(leaving->stream)));
        leavers_.push_back(std::move(leaving));
        break;
      case 1:
        Log(leaving->nick + " leaves and closes");
        leaving->client->Send(LeaveCommand(LastTold(leaving->stream)));
        leaving->client->Close();
        departed_.push_back(std::move(leaving));
        break;
      case 2:
        Log(leaving->nick + " closes");
        leaving->client->Close();
        departed_.push_back(std::move(leaving));
        break;
      default:
        Log(leaving->nick + " resets");
        leaving->client->Reset();
        departed_.push_back(std::move(leaving));
        break;
    }
    // What each user sends in flight: nothing, a private text, a public text merged with a
    // private one, or a nick change. Those behind the departure are renumbered; those ahead are
    // not, and send among them.
    enum class Action { None, Private, Merged, Rename };
    std::vector<Action> actions(users_.size(), Action::None);
    std::vector<bool> renaming(users_.size(), false);
    for (std::size_t i = 0; i < users_.size(); ++i) {
      if (!Chance(i >= at ? 70 : 20)) continue;
      const int kind = Pick(0, 99);
      actions[i] = kind < 55 ? Action::Private : kind < 80 ? Action::Merged : Action::Rename;
      renaming[i] = actions[i] == Action::Rename;
    }
    for (std::size_t i = 0; i < users_.size(); ++i) {
      User& user = *users_[i];
      const int written = LastTold(user.stream);  // not drained since the step began
      if (actions[i] != Action::None && written != static_cast<int>(i)) {
        ++report_.sentWithAnEarlierSlot;
      }
      switch (actions[i]) {
        case Action::None:
          break;
        case Action::Private:
        case Action::Merged:
          SendPrivate(user, written, Addressee(i, renaming), actions[i] == Action::Merged);
          break;
        case Action::Rename:
          // Handled before the departure, it names the slot then held; after, the one held now.
          RenameFrom(user, written, {written, static_cast<int>(i)});
          break;
      }
    }
  }

  // A private text, alone or in one write after a public text.
  void SendPrivate(User& from, int written, User* to, bool merged) {
    if (to == nullptr) return;
    PrivateText text{from.nick, to, Fresh("p")};
    std::string bytes = PrivateTextCommand(written, to->nick, text.text);
    std::string line =
        from.nick + " (writing " + std::to_string(written) + ") -> " + to->nick + ": " + text.text;
    if (merged) {
      const std::string publicText = Fresh("pub");
      bytes = Message(CodePublicText, publicText) + bytes;
      publics_.push_back(publicText);
      line += " after public " + publicText;
    }
    Log(line);
    from.client->Send(bytes);
    privates_.push_back(std::move(text));
  }

  void RenameFrom(User& user, int written, std::vector<int> slots) {
    const std::string nick = Fresh("r");
    Log(user.nick + " (writing " + std::to_string(written) + ") becomes " + nick);
    user.client->Send(Message(CodeNickChange, std::to_string(written) + SectionSeparator + nick));
    user.nick = nick;
    renames_.push_back({nick, std::move(slots)});
  }

  // Every private text of the step reached its addressee once, labelled with its sender's nick,
  // and nobody else; every public text reached every user that is still connected.
  void Check() {
    for (const PrivateText& text : privates_) {
      const std::string delivered = PrivateTextOut(text.senderNick, text.text);
      if (!WaitUntil([&] { return text.to->stream.find(delivered) != std::string::npos; })) {
        Fault(text.text + " from " + text.senderNick + " did not reach " + text.to->nick);
      }
    }
    for (const std::string& publicText : publics_) {
      const std::string delivered = Message(CodePublicTextOut, publicText);
      const auto everyone = [&] {
        for (auto* group : {&users_, &leavers_}) {
          for (const auto& user : *group) {
            if (user->stream.find(delivered) == std::string::npos) return false;
          }
        }
        return true;
      };
      if (!WaitUntil(everyone)) Fault("public text " + publicText + " did not reach everyone");
    }
    std::this_thread::sleep_for(Quiet);
    DrainAll();
    for (const PrivateText& text : privates_) {
      for (auto* group : {&users_, &leavers_, &departed_}) {
        for (const auto& user : *group) {
          const std::size_t expected = user.get() == text.to ? 1 : 0;
          const std::size_t got = Occurrences(user->stream, text.text);
          if (got != expected) {
            Fault(text.text + " from " + text.senderNick + " for " + text.to->nick + " reached " +
                  user->nick + " " + std::to_string(got) + " times");
          }
        }
      }
    }
    report_.privateTexts += static_cast<int>(privates_.size());
    privates_.clear();
    publics_.clear();
    departed_.clear();
  }

  int port_;
  ChurnOptions options_;
  std::mt19937 random_;
  ChurnReport report_;
  int step_ = 0;
  int nextName_ = 0;
  std::vector<std::unique_ptr<User>> users_;     // joined, in slot order
  std::vector<std::unique_ptr<User>> leavers_;   // left with C5, still connected
  std::vector<std::unique_ptr<User>> departed_;  // gone during this step
  std::vector<PrivateText> privates_;
  std::vector<std::string> publics_;
  std::vector<Rename> renames_;
};

}  // namespace

ChurnReport RunChurn(int port, const ChurnOptions& options) { return Churn(port, options).Run(); }

}  // namespace velmira::support
