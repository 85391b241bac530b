// The user registry: server-wide state for the whole process, read and written by every handler
// on the server's single event thread. Plain module-level state and functions, as the rest of
// the server expects; tests reset it with ResetRegistry().
//
// A joined user's slot number equals the position of its connection in the list of open
// connections: joined users stand at positions 0 .. NextSlot-1, in slot order, and every
// connection that holds no slot stands behind them. Occupied slots are 0 .. NextSlot-1, without
// gaps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits/Limits.h"
#include "protocol/Interfaces.h"

namespace velmira {

// A slot for every connection the connection layer lists.
inline constexpr int MaxSlots = MaxConnections;

// One column of the registry, indexed by slot number (0..MaxSlots-1).
class SlotTable {
 public:
  std::string& operator[](int slot) { return cells_[Index(slot)]; }
  const std::string& operator[](int slot) const { return cells_[Index(slot)]; }
  auto begin() { return cells_.begin(); }
  auto end() { return cells_.end(); }
  auto begin() const { return cells_.begin(); }
  auto end() const { return cells_.end(); }

 private:
  static std::size_t Index(int slot) { return static_cast<std::size_t>(slot); }

  std::array<std::string, MaxSlots> cells_;
};

extern SlotTable NameTable;  // full names ("Nombre")
extern SlotTable NickTable;  // nicks ("Nick")
extern SlotTable PcTable;    // PC names ("Nombre PC")

extern std::uint8_t ConnectionCount;   // open connections as counted by connect/disconnect
extern std::int32_t NextSlot;          // the slot the next join fills, 0..MaxSlots
extern std::uint8_t LastLeftSlot;      // slot named by the latest accepted leave, for S10
extern std::string ModeratorPassword;  // sent to clients in S5 and S13

// Whether two nicks are the same nick: equal bytes, a..z and A..Z taken as one. The one folding
// of nicks; the client uses it too.
bool SameNick(std::string_view a, std::string_view b);

// The lowest occupied slot whose nick equals `nick` with a..z folded to A..Z on both sides,
// passing over `except` when one is given.
std::optional<int> FindSlotByNick(std::string_view nick, std::optional<int> except = std::nullopt);

// The first of Guest<slot>, Guest<slot>_2, Guest<slot>_3 ... that no occupied slot holds (a..z
// folded as nicks are compared), passing over `except`: the nick a user gets when the one it asked
// for is taken.
std::string FreeGuestNick(int slot, std::optional<int> except = std::nullopt);

// True when `slot` is the sender's own: for a joined connection the slot it holds (which is also
// its position); for a connection that never joined, its position, which lies past every
// occupied slot. A leaver holds no slot and never passes.
//
// A client renumbered by S5 may have written its earlier number in commands that were already on
// their way, or sent before it read the S5: the number it was told before its latest S5 passes
// too, until the connection writes its new number in a command. Any other number fails, so that
// no connection can act for another.
bool IsSenderSlot(const ConnectionList& connections, ConnectionId connection, std::int64_t slot);

// The sender check of a command as it is handled: when `slot` passes IsSenderSlot, the slot the
// command acts for, which is always the one the connection holds now, whichever of its numbers
// the command wrote. A command that writes the number it holds now ends the grace of the earlier
// one. Nothing when the check fails.
std::optional<int> AcceptSenderSlot(const ConnectionList& connections, ConnectionId connection,
                                    std::int64_t slot);

// List refills: the three lists show the tables only through these.
void AppendUserRow(UserListView& lists, int slot);
void RefillUserLists(UserListView& lists, int count);
void RefillNickList(UserListView& lists, int count);
void ClearUserLists(UserListView& lists);
void ResetSlotTables();

// A user has given up its slot and the slots behind it have moved down: NextSlot drops by one
// (never below 0), the freed slot keeps nothing of its last holder, and the lists show the users
// that remain.
void FreeLastSlot(UserListView& lists);

// Where each open connection stands with the registry. A connection that never joined holds no
// slot; one that joined and has not left holds one, which is its position. A leaver holds none
// and stands behind every joined user until it closes or joins again.
enum class Membership { Connected, Joined, Left };

Membership MembershipOf(ConnectionId connection);
// `slot` is the slot a joined connection holds.
void SetMembership(ConnectionId connection, Membership membership, int slot = -1);
// The slot a joined connection holds, if it holds one.
std::optional<int> JoinedSlotOf(ConnectionId connection);
// The joined connection that holds `slot`, if any.
std::optional<ConnectionId> ConnectionHoldingSlot(int slot);
// The slot number that a connection was last told in S5: the number its client writes in the
// commands that carry its own slot.
std::optional<int> ToldSlotOf(ConnectionId connection);
// The number it was told before its latest S5, while that number still passes the sender check
// (see IsSenderSlot).
std::optional<int> EarlierToldSlotOf(ConnectionId connection);
void NoteToldSlot(ConnectionId connection, int slot);
// Whether the registry knows the connection: from its connect event until its disconnect event.
bool IsKnownConnection(ConnectionId connection);
void ForgetConnection(ConnectionId connection);
void ForgetAllConnections();

// Back to the state at process start: empty tables, zero counters, empty password.
void ResetRegistry();

}  // namespace velmira
