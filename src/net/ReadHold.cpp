/*
 * Decides by length whether a read goes on at once or waits for its continuation. Take keeps at
 * most one run in held_, joining or flushing it when the next read comes. Release empties it once
 * the deadline is reached, so the caller must come back for it.
 */
#include "net/ReadHold.h"

#include "protocol/IntegerConversion.h"
#include "protocol/Wire.h"

namespace velmira {

bool MayBeCutByTheNetwork(std::size_t size, int segmentSize) {
  // The first test also keeps the modulo from dividing by zero. With segments of 1448, 2896 bytes
  // may be cut, 2900 not.
  return segmentSize > 0 && size >= ReadHold::MinimumCut &&
         size % static_cast<std::size_t>(segmentSize) == 0;
}

bool BeginsLikeACommand(std::string_view read) {
  constexpr std::size_t SeparatorWithin = 255;
  const std::size_t separator = read.substr(0, SeparatorWithin).find(CodeSeparator);
  return separator != std::string_view::npos && separator > 0 &&
         TryStrToInt(read.substr(0, separator)).has_value();
}

std::vector<std::string> ReadHold::Take(std::string_view read, int segmentSize,
                                        Clock::time_point now) {
  std::vector<std::string> handedOn;
  std::string run;
  if (!held_.empty()) {
    if (BeginsLikeACommand(read) || held_.size() + read.size() > HoldLimit) {
      handedOn.push_back(std::move(held_));
      run.assign(read);
    } else {
      run = std::move(held_);
      run.append(read);
    }
    // A moved-from string has unspecified contents, and emptiness is what marks nothing held.
    held_.clear();
  } else {
    run.assign(read);
  }
  if (MayBeCutByTheNetwork(run.size(), segmentSize) && run.size() < HoldLimit) {
    held_ = std::move(run);
    // Each joined piece restarts the full wait.
    deadline_ = now + HoldTime;
  } else {
    handedOn.push_back(std::move(run));
  }
  return handedOn;
}

std::optional<std::string> ReadHold::Release(std::optional<Clock::time_point> now) {
  if (held_.empty() || (now && *now < deadline_)) return std::nullopt;
  std::string released = std::move(held_);
  held_.clear();
  return released;
}

}  // namespace velmira
