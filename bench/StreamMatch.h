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

}  // namespace velmira::bench
