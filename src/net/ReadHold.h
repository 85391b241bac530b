// Keeping a message whole when the network cut it. This protocol has no length field and no
// terminator: a message is what one read takes. A message longer than one TCP segment (1,448
// bytes on Ethernet, less on a VPN) may reach the server in two reads, and the second would be
// read as a command of its own. A read that may have been cut, one whose length is a whole
// multiple of the segment size the connection receives (and at least MinimumCut), is held for a
// moment:
//   - a next read that does not begin like a command continues it: the two are joined, and the
//     rule applies again to what they make;
//   - a next read that begins like a command (a code text the integer conversion accepts, then
//     0xF4), or the end of HoldTime, hands the held read on as it is;
//   - a run that would pass HoldLimit is handed on as it is.
// Nothing else waits: a read that is not such a multiple goes on at once. Plain C++ on one
// connection's reads; the caller gives the time and the segment size.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits/Limits.h"

namespace velmira {

// Whether a read of `size` bytes may have been cut by the network, for a connection that
// receives segments of `segmentSize` bytes.
bool MayBeCutByTheNetwork(std::size_t size, int segmentSize);

// Whether `read` begins like a command: a code text that the integer conversion accepts, then
// 0xF4, within the first 255 bytes.
bool BeginsLikeACommand(std::string_view read);

class ReadHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MinimumCut = 512;
  static constexpr std::chrono::milliseconds HoldTime{200};
  static constexpr std::size_t HoldLimit = MaxHeldReadBytes;

  // A read arrives: what is to be handed on now, in order (what was held, the read, or both
  // joined); the rest is held.
  std::vector<std::string> Take(std::string_view read, int segmentSize, Clock::time_point now);

  // What is held, handed on when its time is up by `now` (or at once with `now` unset, when the
  // connection closes); nothing when nothing is held or its time has not come.
  std::optional<std::string> Release(std::optional<Clock::time_point> now = std::nullopt);

  bool Holds() const { return !held_.empty(); }
  // When what is held must go on.
  Clock::time_point Deadline() const { return deadline_; }

 private:
  std::string held_;
  Clock::time_point deadline_{};
};

}  // namespace velmira
