// The running client: one TCP connection and the terminal (or a pipe), watched with poll.
#pragma once

#include "client/ClientOptions.h"

namespace velmira::client {

// Connects, waits for the slot number, joins, then relays typed lines and shows what arrives
// until /quit, the end of the input or a signal. Returns the exit status: 0 after leaving the
// chat, 1 when the connection fails, times out or is lost.
int RunClient(const ClientOptions& options);

}  // namespace velmira::client
