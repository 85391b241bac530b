// Joining, leaving and nick changes.
//
//   C1  Join        "1ô"  nick ` full name ! PC name
//   S2  UserJoined  "2ô"  nick
//   S4  NickList    "4ô"  (nick §) for slots 0 .. ConnectionCount-1
//   C5  Leave       "5ô"  slot
//   S5  SlotAssign  "5ô"  slot § moderator password
//   C6  NickChange  "6ô"  slot § new nick
//   S11 NickChanged "11ô" (C6 bytes from its second byte up to its first §) § new nick
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/IntegerConversion.h"
#include "protocol/ServerMessages.h"
#include "protocol/UserRegistry.h"
#include "protocol/Wire.h"

namespace velmira {
namespace {

constexpr std::chrono::milliseconds JoinPause{100};

std::string NickListPayload() {
  std::string payload;
  const int slots = std::min<int>(ConnectionCount, MaxSlots);
  for (int slot = 0; slot < slots; ++slot) {
    payload += NickTable[slot];
    payload += SectionSeparator;
  }
  return payload;
}

void ClearLoneUser(ServerPorts& ports) {
  ClearUserLists(ports.lists);
  ResetSlotTables();
}

// Every slot behind `slot` moves down one. The client that held each moved slot is told its new
// number with S5; so is a newcomer that has not joined yet and stands where the moved slot's
// holder would stand, since the number it was given on connecting was its position. All moves are
// made before the first send: a send that fails runs a nested disconnect, which must find the
// registry whole, and each client is told the slot it holds at the moment of its own send.
void MoveSlotsDown(ServerPorts& ports, int slot) {
  struct Renumbering {
    std::optional<ConnectionId> holder;  // a joined client, told the slot it then holds
    int position;                        // otherwise a newcomer at this position, told `number`
    int number;
  };
  LastLeftSlot = static_cast<std::uint8_t>(slot);
  const int lastMoved = std::min(int{ConnectionCount} - 2, MaxSlots - 2);
  std::vector<Renumbering> renumberings;
  for (int i = slot; i <= lastMoved; ++i) {
    NameTable[i] = NameTable[i + 1];
    NickTable[i] = NickTable[i + 1];
    PcTable[i] = PcTable[i + 1];
    if (const auto holder = ConnectionHoldingSlot(i + 1)) {
      SetMembership(*holder, Membership::Joined, i);
      renumberings.push_back({holder, -1, i});
    } else if (!IsMemberPosition(ports.connections, i + 1)) {
      renumberings.push_back({std::nullopt, i + 1, i});
    }
  }
  for (const Renumbering& r : renumberings) {
    int position = r.position;
    int number = r.number;
    if (r.holder) {
      const auto held = JoinedSlotOf(*r.holder);
      if (!held) continue;  // it closed meanwhile
      number = *held;
      position = ports.connections.PositionOf(*r.holder);
    }
    if (position >= 0 && position < ports.connections.Count()) {
      ports.connections.Send(position, SlotAssignMessage(number, ModeratorPassword));
    }
  }
  RefillUserLists(ports.lists, int{ConnectionCount} - 1);
}

}  // namespace

void VacateSlot(ServerPorts& ports, int slot) {
  if (ConnectionCount == 1) {
    ClearLoneUser(ports);
  } else {
    MoveSlotsDown(ports, slot);
  }
}

// C1: stores the user at NextSlot, tells the others (S2), pauses, sends the joiner every nick.
void Join(ServerPorts& ports, std::string_view message, Position codeSeparator,
          ConnectionId from) {
  const int k = NextSlot;
  if (k < 0 || k >= MaxSlots) return;  // the registry is full
  const auto grave = FindSeparator(message, GraveSeparator, 1);
  const auto bang = FindSeparator(message, BangSeparator, 1);
  if (!grave || !bang) return;

  const std::string_view nick = FieldBetween(message, codeSeparator, *grave);
  if (FindSlotByNick(nick)) {
    NickTable[k] = "Guest" + std::to_string(k);
  } else {
    NickTable[k] = nick;
  }
  NameTable[k] = FieldBetween(message, *grave, *bang);
  PcTable[k] = FieldAfter(message, *bang);
  AppendUserRow(ports.lists, k);
  // Counted before the sends: a send that fails runs a nested disconnect, which must find the
  // registry already holding the new user.
  ++NextSlot;
  SetMembership(from, Membership::Joined, k);

  const int joiner = ports.connections.PositionOf(from);
  const std::string joined = BuildMessage(CodeUserJoined, {NickTable[k]});
  const int count = ports.connections.Count();
  for (int position = 0; position < count; ++position) {
    if (position != joiner) ports.connections.Send(position, joined);
  }
  ports.pause.Sleep(JoinPause);
  if (joiner >= 0) ports.connections.Send(joiner, BuildMessage(CodeNickList, {NickListPayload()}));
}

// C5: the leaver's slot number; the slots behind it move down and their clients are renumbered.
void Leave(ServerPorts& ports, std::string_view message, Position codeSeparator,
           ConnectionId from) {
  // A connection that holds no slot has nothing to leave.
  if (MembershipOf(from) != Membership::Joined) return;
  if (ConnectionCount == 1) {
    ClearLoneUser(ports);
    SetMembership(from, Membership::Left);
    FreeLastSlot(ports.lists);
    return;
  }
  const std::int32_t j = StrToInt(FieldAfter(message, codeSeparator));
  if (!IsSenderSlot(ports.connections, from, j)) return;
  // The slot the leaver holds: j itself while the list and the registry are in step.
  const int slot = JoinedSlotOf(from).value_or(j);
  SetMembership(from, Membership::Left);
  MoveSlotsDown(ports, slot);
  // The leaver holds no slot from now on, though its connection stays listed until it closes:
  // a client that joins meanwhile takes the slot that it will stand at.
  FreeLastSlot(ports.lists);
}

// C6: the sender's slot number and a new nick, announced to everyone with S11.
void NickChange(ServerPorts& ports, std::string_view message, Position codeSeparator,
                ConnectionId from) {
  const auto section = FindSeparator(message, SectionSeparator, 2);
  if (!section) return;
  const std::int32_t j = StrToInt(FieldBetween(message, codeSeparator, *section));
  if (!IsSenderSlot(ports.connections, from, j) || j >= MaxSlots) return;

  const std::string_view newNick = FieldAfter(message, *section);
  NickTable[j] = newNick;
  const int count = ports.connections.Count();
  RefillNickList(ports.lists, count);
  const std::string changed = BuildMessage(
      CodeNickChanged,
      {CutField(message, 2, *section - 2), std::string_view(&SectionSeparator, 1), newNick});
  for (int position = 0; position < count; ++position) ports.connections.Send(position, changed);
}

}  // namespace velmira
