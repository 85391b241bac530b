/*
 * Holds the process-wide user state: three text columns indexed by slot, the counters beside them,
 * and a map from each connection to its membership and slot numbers. Nick lookups scan the
 * occupied slots, 0 to NextSlot-1, while connection lookups go through the map, where a missing
 * entry reads as a connection that never joined. The sender check combines the map with the
 * connection's position in the open list. Nothing here locks, so every call has to come from the
 * one event thread.
 */
#include "protocol/UserRegistry.h"

#include <algorithm>
#include <unordered_map>

namespace velmira {

SlotTable NameTable;
SlotTable NickTable;
SlotTable PcTable;
std::uint8_t ConnectionCount = 0;
std::int32_t NextSlot = 0;
std::uint8_t LastLeftSlot = 0;
std::string ModeratorPassword;

namespace {

// In the three numbers -1 means none; the lookup functions turn it into an empty optional.
struct MemberRecord {
  Membership membership = Membership::Connected;
  int slot = -1;     // held while joined
  int told = -1;     // the number of its latest S5
  int earlier = -1;  // the number told before it, until the connection writes `told`
};

// Only SetMembership and NoteToldSlot create entries. The lookups use find, so asking about a
// connection never makes it known to IsKnownConnection.
std::unordered_map<ConnectionId, MemberRecord> connectionMembership;

// Bytes outside a..z pass unchanged, so accented Windows-1252 letters keep their case and é and É
// make different nicks.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal bytes are taken before any folding: nicks that share a prefix (a C4's lookup compares the
// target with every occupied slot) then cost a comparison per byte, not two foldings.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The size test has to come first: this form of std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || AsciiUpper(x) == AsciiUpper(y);
         });
}

int SlotCount(int count) { return std::clamp(count, 0, MaxSlots); }

}  // namespace

bool SameNick(std::string_view a, std::string_view b) { return EqualIgnoringAsciiCase(a, b); }

std::optional<int> FindSlotByNick(std::string_view nick, std::optional<int> except) {
  const int occupied = SlotCount(NextSlot);
  for (int slot = 0; slot < occupied; ++slot) {
    // An empty `except` differs from every slot, so without one no slot is passed over.
    if (slot != except && EqualIgnoringAsciiCase(NickTable[slot], nick)) return slot;
  }
  return std::nullopt;
}

std::string FreeGuestNick(int slot, std::optional<int> except) {
  const std::string guest = "Guest" + std::to_string(slot);
  // With "Guest3" and "guest3_2" held, slot 3 gets "Guest3_3".
  std::string nick = guest;
  // At most MaxSlots names are held, so a free one comes within MaxSlots + 1 tries.
  for (int suffix = 2; FindSlotByNick(nick, except); ++suffix) {
    nick = guest + "_" + std::to_string(suffix);
  }
  return nick;
}

namespace {

// The slot a connection acts for now: the one it holds, or, for a connection that never joined,
// its position when that lies past every occupied slot.
std::optional<int> CurrentSenderSlot(const ConnectionList& connections, ConnectionId connection) {
  switch (MembershipOf(connection)) {
    case Membership::Joined:
      return JoinedSlotOf(connection);
    case Membership::Left:
      return std::nullopt;
    case Membership::Connected:
      break;
  }
  // With NextSlot 3 and five open connections, positions 3 and 4 pass; 0 to 2 belong to joined
  // users.
  const int position = connections.PositionOf(connection);
  if (position < std::max(NextSlot, 0) || position >= connections.Count()) return std::nullopt;
  return position;
}

}  // namespace

bool IsSenderSlot(const ConnectionList& connections, ConnectionId connection, std::int64_t slot) {
  const auto current = CurrentSenderSlot(connections, connection);
  if (!current) return false;
  // The comparison is made in 64 bits, so a command that writes 4294967296 is not cut down to slot
  // 0.
  return slot == *current || EarlierToldSlotOf(connection) == slot;
}

std::optional<int> AcceptSenderSlot(const ConnectionList& connections, ConnectionId connection,
                                    std::int64_t slot) {
  if (!IsSenderSlot(connections, connection, slot)) return std::nullopt;
  const auto current = CurrentSenderSlot(connections, connection);
  // A client told 4 and then 3 may still write 4, and acts for 3. Once it writes 3 the earlier
  // number is dropped, and a later 4 fails.
  if (slot == *current) {
    if (const auto found = connectionMembership.find(connection);
        found != connectionMembership.end()) {
      found->second.earlier = -1;
    }
  }
  return current;
}

void AppendUserRow(UserListView& lists, int slot) {
  if (slot < 0 || slot >= MaxSlots) return;
  lists.AppendToColumn(UserColumn::Name, NameTable[slot]);
  lists.AppendToColumn(UserColumn::Nick, NickTable[slot]);
  lists.AppendToColumn(UserColumn::Pc, PcTable[slot]);
}

void RefillUserLists(UserListView& lists, int count) {
  ClearUserLists(lists);
  const int rows = SlotCount(count);
  for (int slot = 0; slot < rows; ++slot) AppendUserRow(lists, slot);
}

void RefillNickList(UserListView& lists, int count) {
  lists.ClearColumn(UserColumn::Nick);
  const int rows = SlotCount(count);
  for (int slot = 0; slot < rows; ++slot) lists.AppendToColumn(UserColumn::Nick, NickTable[slot]);
}

void ClearUserLists(UserListView& lists) {
  lists.ClearColumn(UserColumn::Name);
  lists.ClearColumn(UserColumn::Nick);
  lists.ClearColumn(UserColumn::Pc);
}

void ResetSlotTables() {
  for (auto* table : {&NameTable, &NickTable, &PcTable}) {
    for (auto& entry : *table) entry.clear();
  }
}

void FreeLastSlot(UserListView& lists) {
  if (NextSlot <= 0) return;
  --NextSlot;
  // When slot 2 of five leaves, the caller has already moved 3 and 4 down, so cell 4 holds a stale
  // copy, which is cleared here.
  if (NextSlot < MaxSlots) {
    NameTable[NextSlot].clear();
    NickTable[NextSlot].clear();
    PcTable[NextSlot].clear();
  }
  RefillUserLists(lists, NextSlot);
}

Membership MembershipOf(ConnectionId connection) {
  const auto found = connectionMembership.find(connection);
  return found == connectionMembership.end() ? Membership::Connected : found->second.membership;
}

void SetMembership(ConnectionId connection, Membership membership, int slot) {
  MemberRecord& record = connectionMembership[connection];
  record.membership = membership;
  // The told numbers are left as they are; only NoteToldSlot and AcceptSenderSlot change them.
  record.slot = membership == Membership::Joined ? slot : -1;
}

std::optional<int> JoinedSlotOf(ConnectionId connection) {
  const auto found = connectionMembership.find(connection);
  if (found == connectionMembership.end() || found->second.membership != Membership::Joined ||
      found->second.slot < 0) {
    return std::nullopt;
  }
  return found->second.slot;
}

std::optional<ConnectionId> ConnectionHoldingSlot(int slot) {
  for (const auto& [connection, record] : connectionMembership) {
    if (record.membership == Membership::Joined && record.slot == slot) return connection;
  }
  return std::nullopt;
}

std::optional<int> ToldSlotOf(ConnectionId connection) {
  const auto found = connectionMembership.find(connection);
  if (found == connectionMembership.end() || found->second.told < 0) return std::nullopt;
  return found->second.told;
}

std::optional<int> EarlierToldSlotOf(ConnectionId connection) {
  const auto found = connectionMembership.find(connection);
  if (found == connectionMembership.end() || found->second.earlier < 0) return std::nullopt;
  return found->second.earlier;
}

void NoteToldSlot(ConnectionId connection, int slot) {
  MemberRecord& record = connectionMembership[connection];
  // Telling the same number twice must not overwrite `earlier` with it, or the number still in use
  // by commands on their way would be lost.
  if (record.told == slot) return;
  record.earlier = record.told;
  record.told = slot;
}

bool IsKnownConnection(ConnectionId connection) {
  return connectionMembership.contains(connection);
}

void ForgetConnection(ConnectionId connection) { connectionMembership.erase(connection); }

void ForgetAllConnections() { connectionMembership.clear(); }

// The shown lists are not touched; a caller that has them on screen clears them itself.
void ResetRegistry() {
  ResetSlotTables();
  ConnectionCount = 0;
  NextSlot = 0;
  LastLeftSlot = 0;
  ModeratorPassword.clear();
  ForgetAllConnections();
}

}  // namespace velmira
