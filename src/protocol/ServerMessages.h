// Builders for the server messages that several handlers send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmira {

// S5 SlotAssign: "5ô", slot in decimal, §, the moderator password.
std::string SlotAssignMessage(int slot, std::string_view password);

// S10 UserLeft: "10ô", the last left slot, §, the remaining connection count.
std::string UserLeftMessage(std::uint8_t lastLeftSlot, std::uint8_t connectionCount);

// S13 ModerationOn: "13ô" and every byte of the password.
std::string ModerationOnMessage(std::string_view password);

// S17 ModerationOff: exactly "17ô".
std::string ModerationOffMessage();

}  // namespace velmira
