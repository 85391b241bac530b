// Joining, leaving and nick changes.
//
//   C1  Join        "1ô"  nick ` full name ! PC name
//   S2  UserJoined  "2ô"  nick
//   S4  NickList    "4ô"  (nick §) for slots 0 .. ConnectionCount-1
//   C5  Leave       "5ô"  slot
//   S5  SlotAssign  "5ô"  slot § moderator password
//   C6  NickChange  "6ô"  slot § new nick
//   S11 NickChanged "11ô" (C6 bytes from its second byte up to its first §) § the nick stored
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

void ClearLoneUser(ProtocolInterfaces& ports) {
  ClearUserLists(ports.lists);
  ResetSlotTables();
}

// Every slot behind `slot` moves down one, and the user that held each moved slot is told its new
// number with S5. All moves are made before the first send: a send that fails runs a nested
// disconnect, which must find the registry whole, and each client is told the slot it holds at
// the moment of its own send.
void MoveSlotsDown(ProtocolInterfaces& ports, int slot) {
  LastLeftSlot = static_cast<std::uint8_t>(slot);
  const int lastMoved = std::min(int{ConnectionCount} - 2, MaxSlots - 2);
  std::vector<ConnectionId> moved;
  for (int i = slot; i <= lastMoved; ++i) {
    NameTable[i] = NameTable[i + 1];
    NickTable[i] = NickTable[i + 1];
    PcTable[i] = PcTable[i + 1];
    if (const auto holder = ConnectionHoldingSlot(i + 1)) {
      SetMembership(*holder, Membership::Joined, i);
      moved.push_back(*holder);
    }
  }
  for (const ConnectionId holder : moved) {
    // A holder that closed meanwhile has nothing more to be told.
    if (const auto held = JoinedSlotOf(holder)) TellSlot(ports, holder, *held);
  }
  RefillUserLists(ports.lists, int{ConnectionCount} - 1);
}

// Where the holder of `slot` stands in the list, or -1.
int PositionOfSlot(ProtocolInterfaces& ports, int slot) {
  const auto holder = ConnectionHoldingSlot(slot);
  return holder ? ports.connections.PositionOf(*holder) : -1;
}

// A joiner standing behind connections that hold no slot moves forward, to stand right behind
// the user of the slot before its own. It is told its slot, then every connection it passed is
// told the position it moved back to.
void StandAtSlot(ProtocolInterfaces& ports, ConnectionId joiner, int slot) {
  const int position = ports.connections.PositionOf(joiner);
  const int place = slot == 0 ? 0 : PositionOfSlot(ports, slot - 1) + 1;
  const bool moves = place >= 0 && place < position;
  if (moves) ports.connections.Move(joiner, place);
  if (ToldSlotOf(joiner) != slot) TellSlot(ports, joiner, slot);
  if (!moves) return;
  for (int passed = place + 1; passed <= position; ++passed) {
    const ConnectionId connection = ports.connections.ConnectionAt(passed);
    if (ToldSlotOf(connection) != passed) TellSlot(ports, connection, passed);
  }
}

}  // namespace

void TellSlot(ProtocolInterfaces& ports, ConnectionId connection, int slot) {
  // A connection that closed earlier in this event is still listed, but has nothing more to be
  // told.
  const int position = ports.connections.PositionOf(connection);
  if (position < 0 || !IsKnownConnection(connection)) return;
  NoteToldSlot(connection, slot);
  ports.connections.Send(position, SlotAssignMessage(slot, ModeratorPassword));
}

void VacateSlot(ProtocolInterfaces& ports, int slot) {
  if (ConnectionCount == 1) {
    ClearLoneUser(ports);
  } else {
    MoveSlotsDown(ports, slot);
  }
}

// C1: stores the user at NextSlot, tells the others (S2); the joiner gets every nick (S4) once
// the join's pause has passed, while the server goes on serving everyone.
void Join(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
          ConnectionId from) {
  // One slot per connection: a second join from the same connection is dropped.
  if (MembershipOf(from) == Membership::Joined) return;
  const int k = NextSlot;
  if (k < 0 || k >= MaxSlots) return;  // the registry is full
  const auto grave = FindSeparator(message, GraveSeparator, 1);
  const auto bang = FindSeparator(message, BangSeparator, 1);
  if (!grave || !bang) return;

  const std::string_view nick = FieldBetween(message, codeSeparator, *grave);
  NickTable[k] = FindSlotByNick(nick) ? FreeGuestNick(k) : std::string(nick);
  NameTable[k] = FieldBetween(message, *grave, *bang);
  PcTable[k] = FieldAfter(message, *bang);
  AppendUserRow(ports.lists, k);
  // Counted before the sends: a send that fails runs a nested disconnect, which must find the
  // registry already holding the new user.
  ++NextSlot;
  SetMembership(from, Membership::Joined, k);
  ports.events.UserJoined(from, k);
  StandAtSlot(ports, from, k);

  const std::string joined = BuildMessage(CodeUserJoined, {NickTable[k]});
  const int count = ports.connections.Count();
  for (int position = 0; position < count; ++position) {
    if (ports.connections.ConnectionAt(position) != from) ports.connections.Send(position, joined);
  }
  const int joiner = ports.connections.PositionOf(from);
  if (joiner >= 0) {
    ports.connections.SendAfter(joiner, BuildMessage(CodeNickList, {NickListPayload()}), JoinPause);
    ports.events.JoinAnswered(from);
  }
}

// C5: the leaver's slot number; the slots behind it move down and their clients are renumbered.
void Leave(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
           ConnectionId from) {
  // A connection that holds no slot has nothing to leave.
  if (MembershipOf(from) != Membership::Joined) return;
  if (ConnectionCount == 1) {
    if (const auto slot = JoinedSlotOf(from)) {
      ports.events.UserLeft(from, *slot, NickTable[*slot]);
    }
    ClearLoneUser(ports);
    SetMembership(from, Membership::Left);
    FreeLastSlot(ports.lists);
    return;
  }
  const auto j =
      AcceptSenderSlot(ports.connections, from, StrToInt(FieldAfter(message, codeSeparator)));
  if (!j) return;
  ports.events.UserLeft(from, *j, NickTable[*j]);
  // The leaver holds no slot from now on, though its connection stays listed until it closes: it
  // steps behind every joined user at once, so that each of them stands at the slot its S5 names.
  SetMembership(from, Membership::Left);
  if (const int last = PositionOfSlot(ports, NextSlot - 1); last >= 0) {
    ports.connections.Move(from, last);
  }
  MoveSlotsDown(ports, *j);
  FreeLastSlot(ports.lists);
}

// C6: the sender's slot number and a new nick, announced to everyone with S11.
void NickChange(ProtocolInterfaces& ports, std::string_view message, Position codeSeparator,
                ConnectionId from) {
  const auto section = FindSeparator(message, SectionSeparator, 2);
  if (!section) return;
  const std::int32_t written = StrToInt(FieldBetween(message, codeSeparator, *section));
  const auto accepted = AcceptSenderSlot(ports.connections, from, written);
  if (!accepted || *accepted >= MaxSlots) return;
  const int j = *accepted;

  // A nick that another user holds cannot be taken: the sender gets a free Guest nick, as a join
  // with a taken nick does. Its own nick in other letter case stays allowed.
  const std::string_view asked = FieldAfter(message, *section);
  std::string oldNick = std::move(NickTable[j]);
  NickTable[j] = FindSlotByNick(asked, j) ? FreeGuestNick(j, j) : std::string(asked);
  const std::string_view newNick = NickTable[j];
  ports.events.NickChanged(from, j, oldNick, newNick);
  const int count = ports.connections.Count();
  RefillNickList(ports.lists, count);
  // S11 names the slot as the command wrote it; a command written with the sender's earlier
  // number names the slot it holds now, so that every client renames the right user.
  const std::string slotField =
      written == j ? std::string(CutField(message, 2, *section - 2))
                   : std::string(CutField(message, 2, codeSeparator - 1)) + std::to_string(j);
  const std::string changed = BuildMessage(CodeNickChanged, {slotField, SectionText, newNick});
  for (int position = 0; position < count; ++position) ports.connections.Send(position, changed);
}

}  // namespace velmira
