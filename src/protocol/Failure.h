// A failure that ends the handler it happens in. Nothing in the server catches it on the way:
// the event that ran the handler reports it (a box in the window, a line on stderr headless)
// and whatever the handler did before the failure stays done.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmira {

class Failure : public std::runtime_error {
 public:
  // `text` is a byte string; it may hold a client's bytes, so it is never read as markup.
  explicit Failure(const std::string& text) : std::runtime_error(text), text_(text) {}
  // The whole text, NUL bytes included (what() ends at the first one).
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// "'%s' is not a valid integer value", with the text that failed in place of %s.
Failure NotAValidInteger(std::string_view text);

// "List index out of bounds (%d)": a position outside the list of open connections.
Failure ListIndexOutOfBounds(int position);

// The text that the report shows: a full stop is added when the last byte is above '.'.
std::string ReportText(const std::string& failureText);

}  // namespace velmira
