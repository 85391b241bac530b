// The bytes of one connection that the system has not taken yet, in the order they were sent.
//
// A ring buffer: bytes are copied in once, and a byte that goes out leaves the queue at once, so
// what the queue holds (Size) is exactly what waits, however long the backlog lasts. The ring
// grows by doubling when an append does not fit, so its capacity stays under twice the most it
// has held; it is given back as soon as the queue is empty, so an idle connection holds nothing.
// The ring was preferred to compacting a flat buffer because bytes never move while they wait:
// each byte is copied in once and sent once; the price is that the waiting bytes may lie in two
// pieces, taken one after the other (Front).
//
// The queue also remembers where each message ends, so that the connection can send one message
// (or what is left of it) per send, as it does when nothing waits (FrontMessage).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace velmira {

class SendQueue {
 public:
  bool Empty() const { return size_ == 0; }
  // Bytes held, all of them waiting to go out.
  std::size_t Size() const { return size_; }
  // Bytes the queue has room for without growing; 0 when empty.
  std::size_t Capacity() const { return capacity_; }

  // Adds one message behind those already held.
  void Append(std::string_view bytes);
  // The oldest waiting bytes that lie side by side; empty only when the queue is.
  std::string_view Front() const;
  // As Front, but never past the end of the oldest message.
  std::string_view FrontMessage() const;
  // Drops the oldest `count` bytes (at most Size()), which have gone out.
  void Consume(std::size_t count);
  // Drops everything and gives the memory back.
  void Clear();

 private:
  void Grow(std::size_t needed);

  std::unique_ptr<char[]> ring_;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;      // where the oldest byte lies
  std::size_t size_ = 0;
  std::vector<std::size_t> lengths_;  // of each message held, oldest first from firstLength_
  std::size_t firstLength_ = 0;       // index in lengths_ of the oldest message
  std::size_t firstTaken_ = 0;        // bytes of the oldest message already gone out
};

}  // namespace velmira
