// The read event: every byte waiting on a connection is one message. Its code is the text
// before the first CodeSeparator; the dispatch table hands the message to that code's handler.
#pragma once

#include <string_view>

#include "protocol/Commands.h"

namespace velmira {

// The handler for a client code, or nullptr for codes without one (0, 11, negative, above 14).
CommandHandler HandlerFor(int code);

// Handles one message read from `from`. A code text that does not convert throws Failure; a
// message with no CodeSeparator within its first 255 bytes is dropped.
void HandleMessage(ProtocolInterfaces& ports, std::string_view message, ConnectionId from);

}  // namespace velmira
