/*
 * Builds Failure objects with fixed wording and finishes failure text for display.
 */
#include "protocol/Failure.h"

namespace velmira {

Failure NotAValidInteger(std::string_view text) {
  std::string message = "'";
  message.append(text);
  message += "' is not a valid integer value";
  return Failure(message);
}

Failure ListIndexOutOfBounds(int position) {
  return Failure("List index out of bounds (" + std::to_string(position) + ")");
}

std::string ReportText(const std::string& failureText) {
  std::string shown = failureText;
  // Text ending in 'e' gets a full stop; text ending in ')' or '.' stays as it is.
  if (!shown.empty() &&
      static_cast<unsigned char>(shown.back()) > static_cast<unsigned char>('.')) {
    shown += '.';
  }
  return shown;
}

}  // namespace velmira
