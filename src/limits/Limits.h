// Every bound the system keeps, each named once: the connection layer, the registry, the web
// front, the client and the benchmark take their numbers from here, and the chat page gets its
// numbers from the server with the page itself (data- attributes of index.html).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmira {

// Connections listed at once; a further one is closed at once, unseen. The registry holds a
// slot for each of them, so this is also the number of users.
inline constexpr int MaxConnections = 100;

// Bytes one receive call asks the system for.
inline constexpr std::size_t ReadChunk = 64 * 1024;

// The longest message the client and the page send, and the longest WebSocket message or frame
// the server takes: what one receive call takes, so that a message sent at once is read whole.
inline constexpr std::size_t LargestMessage = ReadChunk;

// Most bytes taken from one connection in one read event: the largest message. A flood is read
// on in later events, each a command of its own that waits for its turn: one client cannot hand
// every reader a message of megabytes at once.
inline constexpr std::size_t ReadEventLimit = LargestMessage;

// Bytes that may wait to go out to one connection; past this it is closed as a failed send.
inline constexpr std::size_t SendQueueLimit = std::size_t{1} << 20;

// Bytes of public text that the page's recent texts hold at most; past them the oldest go. Even
// with every byte written six times over in the JSON that carries them (a control character as
// \u0001), they fit well within the send bound, beside a joiner's nick list.
inline constexpr std::size_t ScrollbackBytes = 128 * 1024;

// Longest nick (in bytes) that the client and the page join with or address: with a slot number
// of up to three digits, every separator after it stays within the first 255 bytes.
inline constexpr std::size_t MaxNickBytes = 240;

// Longest text (in bytes) that the client and the page send in one message: what is left of the
// largest message once the code, the slot, the longest nick and the separators have their room.
inline constexpr std::size_t MaxTextBytes = LargestMessage - 256;

// Flood control: what may wait for its turn in one connection's queue, in commands and in bytes;
// past either the connection is cut off as a flooder.
inline constexpr std::size_t MaxWaitingCommands = 100;
inline constexpr std::size_t MaxWaitingCommandBytes = LargestMessage;

// What a read that the network may have cut gathers at most while it waits for its
// continuation: a longer run goes on as it is.
inline constexpr std::size_t MaxHeldReadBytes = LargestMessage;

// Failure reports shown from one connection in a second; the rest are counted.
inline constexpr int MaxReportsPerSecond = 5;

// How long a plain HTTP connection to the chat page may stay open; one that has become a
// WebSocket by then belongs to the chat, whose own limits hold it.
inline constexpr std::chrono::seconds HttpConnectionLimit{10};

// HTTP connections that have not become WebSockets, at once: from one address, and in all. A
// page load needs a few for a moment; the WebSocket that follows counts among the connections.
inline constexpr int HttpPerAddress = 8;
inline constexpr int HttpInAll = 512;

// How long each request head may take to arrive whole, from the connection's start or the end of
// the head before: a page load sends its heads at once.
inline constexpr std::chrono::seconds HttpHeadLimit{3};

// What a plain HTTP connection may send in all, and what may wait to be written to it: a page
// load asks for a few small files, one at a time.
inline constexpr std::int64_t HttpReceiveLimit = 64 * 1024;
inline constexpr std::int64_t HttpWaitingLimit = 64 * 1024;

}  // namespace velmira
