/*
 * Takes expected messages out of a buffer of received bytes and adds the bytes that lay before
 * them to a running count. A search that fails changes neither the buffer nor the count, so a
 * caller can append more bytes and try again.
 */
#include "StreamMatch.h"

#include "protocol/Wire.h"

namespace velmira::bench {

namespace {

// With "abXYZc", start 2 and length 3, skipped grows by 2 and "c" stays for the next call.
void DropThrough(std::string& received, std::size_t start, std::size_t length,
                 std::size_t& skipped) {
  skipped += start;
  if (start + length == received.size()) {
    received.clear();  // the usual case: the stream held exactly what was expected
  } else {
    received.erase(0, start + length);
  }
}

}  // namespace

bool TakeExpected(std::string& received, std::string_view expected, std::size_t& skipped) {
  const std::size_t start = received.starts_with(expected) ? 0 : received.find(expected);
  if (start == std::string::npos) return false;
  DropThrough(received, start, expected.size(), skipped);
  return true;
}

int TakeFirstExpected(std::string& received, std::span<const std::string_view> expected,
                      std::size_t& skipped) {
  int best = -1;
  std::size_t bestStart = std::string::npos;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t start = received.find(expected[i]);
    if (start == std::string::npos) continue;
    // The earliest match in the stream wins; when two start at the same place, the one listed
    // first does.
    if (start < bestStart) {
      best = static_cast<int>(i);
      bestStart = start;
    }
  }
  if (best < 0) return -1;
  DropThrough(received, bestStart, expected[static_cast<std::size_t>(best)].size(), skipped);
  return best;
}

bool TakeNickList(std::string& received, std::string_view nick, std::size_t& skipped) {
  const std::string nickListStart = std::to_string(CodeNickList) + CodeSeparator;
  const std::size_t start = received.find(nickListStart);
  if (start == std::string::npos) return false;
  // Entry by entry; an entry that has no 0xA7 yet may still be arriving.
  std::size_t entry = start + nickListStart.size();
  while (true) {
    const std::size_t end = received.find(SectionSeparator, entry);
    if (end == std::string::npos) return false;
    // Compares whole entries, so "Ann" is not found in "Anna".
    if (std::string_view(received).substr(entry, end - entry) == nick) {
      skipped += start;
      // Entries after the nick stay in the buffer; those before it are removed without counting as
      // skipped.
      received.erase(0, end + 1);
      return true;
    }
    entry = end + 1;
  }
}

}  // namespace velmira::bench
