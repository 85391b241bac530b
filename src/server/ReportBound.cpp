/*
 * Counts reports per connection in one-second windows: Admit spends the allowance and tallies the
 * excess, which leaves through Calmed or, when the connection goes, Forget.
 */
#include "server/ReportBound.h"

#include <algorithm>

namespace velmira {

bool ReportBound::Admit(ConnectionId source, Clock::time_point now) {
  auto [found, fresh] = windows_.try_emplace(source);
  Window& window = found->second;
  // A new window renews the allowance but keeps held, so the untold count adds up across seconds
  // until Calmed or Forget takes it.
  if (fresh || now - window.start >= std::chrono::seconds{1}) {
    window.start = now;
    window.shown = 0;
  }
  if (window.shown < PerSecond) {
    ++window.shown;
    return true;
  }
  ++window.held;
  window.lastHeld = now;
  return false;
}

std::vector<std::pair<ConnectionId, int>> ReportBound::Calmed(Clock::time_point now) {
  std::vector<std::pair<ConnectionId, int>> calmed;
  for (auto& [source, window] : windows_) {
    if (window.held > 0 && now - window.lastHeld >= std::chrono::seconds{1}) {
      calmed.emplace_back(source, window.held);
      window.held = 0;
    }
  }
  // A connection that has been quiet for a second needs no window any more.
  std::erase_if(windows_, [now](const auto& entry) {
    // Entries told above have held at 0 by now, and their start is no later than lastHeld, so they
    // go in this same pass.
    return entry.second.held == 0 && now - entry.second.start >= std::chrono::seconds{1};
  });
  return calmed;
}

int ReportBound::Forget(ConnectionId source) {
  const auto found = windows_.find(source);
  if (found == windows_.end()) return 0;
  const int held = found->second.held;
  windows_.erase(found);
  return held;
}

bool ReportBound::AnyHeld() const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [](const auto& entry) { return entry.second.held > 0; });
}

}  // namespace velmira
