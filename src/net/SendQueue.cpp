#include "net/SendQueue.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmira {

namespace {

// The smallest ring: most backlogs are a few short messages.
constexpr std::size_t MinimumCapacity = 4096;

}  // namespace

void SendQueue::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) Grow(size_ + bytes.size());
  const std::size_t tail = (head_ + size_) & (capacity_ - 1);
  const std::size_t first = std::min(bytes.size(), capacity_ - tail);
  std::memcpy(ring_.get() + tail, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
  lengths_.push_back(bytes.size());
}

std::string_view SendQueue::Front() const {
  return {ring_.get() + head_, std::min(size_, capacity_ - head_)};
}

std::string_view SendQueue::FrontMessage() const {
  const std::string_view front = Front();
  if (front.empty()) return front;
  return front.substr(0, lengths_[firstLength_] - firstTaken_);
}

void SendQueue::Consume(std::size_t count) {
  count = std::min(count, size_);
  size_ -= count;
  if (size_ == 0) {
    Clear();
    return;
  }
  head_ = (head_ + count) & (capacity_ - 1);
  firstTaken_ += count;
  while (firstTaken_ >= lengths_[firstLength_]) firstTaken_ -= lengths_[firstLength_++];
  // The lengths of messages gone out are dropped once they are half of what is kept.
  if (firstLength_ * 2 >= lengths_.size()) {
    lengths_.erase(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(firstLength_));
    firstLength_ = 0;
  }
}

void SendQueue::Clear() {
  ring_.reset();
  capacity_ = 0;
  head_ = 0;
  size_ = 0;
  std::vector<std::size_t>().swap(lengths_);
  firstLength_ = 0;
  firstTaken_ = 0;
}

void SendQueue::Grow(std::size_t needed) {
  const std::size_t capacity = std::bit_ceil(std::max(needed, MinimumCapacity));
  auto ring = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) {
    // The waiting bytes move to the start of the new ring, in order.
    const std::string_view first = Front();
    std::memcpy(ring.get(), first.data(), first.size());
    std::memcpy(ring.get() + first.size(), ring_.get(), size_ - first.size());
  }
  ring_ = std::move(ring);
  capacity_ = capacity;
  head_ = 0;
}

}  // namespace velmira
