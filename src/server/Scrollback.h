// The last public texts, for the chat page's users who join: what was said before they came.
// Kept in memory only, as the bytes each S3 carried and the time it was relayed; never a
// private text, a notice or a profile.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace velmira {

class Scrollback {
 public:
  using Clock = std::chrono::system_clock;

  // How many texts are kept; 0 keeps none. The oldest go first, also past ScrollbackBytes.
  explicit Scrollback(int texts = 50) : capacity_(texts) {}
  void SetCapacity(int texts);

  // Keeps a public text (Windows-1252 bytes, as relayed) and when it was relayed.
  void Add(std::string_view text, Clock::time_point relayed);
  // Forgets every text; returns how many there were.
  std::size_t Clear();

  std::size_t Count() const { return entries_.size(); }
  std::size_t Bytes() const { return bytes_; }

  // The texts as the page reads them, oldest first, each decoded from Windows-1252:
  // {"earlier":[{"time":"2026-12-16T10:02:03Z","text":"..."}]}, compact UTF-8 JSON.
  std::string Json() const;

 private:
  struct Entry {
    std::string text;
    Clock::time_point relayed;
  };
  void Trim();

  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  int capacity_;
};

}  // namespace velmira
