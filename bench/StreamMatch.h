// Counting deliveries in a byte stream. Server messages carry no length and no terminator, and
// several may arrive in one read or one may arrive over several reads, so a delivery is counted
// when the exact bytes of the expected message appear in what a connection has received.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmira::bench {

// If `expected` occurs in `received`, drops everything up to the end of its first occurrence,
// adds the bytes that stood before it to `skipped`, and returns true. Otherwise changes nothing.
bool TakeExpected(std::string& received, std::string_view expected, std::size_t& skipped);

// Like TakeExpected for whichever of `expected` occurs first in `received`; returns its index,
// or -1 when none occurs yet.
int TakeFirstExpected(std::string& received, std::span<const std::string_view> expected,
                      std::size_t& skipped);

// For a joining client, whose S4 cannot be known byte for byte (the order of the other joins is
// the server's): if `received` holds an S4 ("4", 0xF4, then nick and 0xA7 for every slot) with an
// entry equal to `nick`, drops everything up to the end of that entry, adds the bytes before the
// S4 to `skipped`, and returns true. Otherwise changes nothing. Nothing else that the server sends
// to a joiner holds the bytes "4", 0xF4 unless one of its texts does.
bool TakeNickList(std::string& received, std::string_view nick, std::size_t& skipped);

}  // namespace velmira::bench
