// Cutting what one read from the server returned into messages.
//
// The protocol has no framing: a message is a code in decimal, the byte 0xF4 and a payload with
// no length and no terminator. The server sends each message with its own send, but TCP may
// deliver several of them in one read (S2 and S3 back to back, S6 and S7 of a profile answer).
// The split is therefore a heuristic:
//
//  1. A read starts with a message.
//  2. Every later 0xF4 is looked at, from the last to the first. It starts a new message when the
//     one or two digits just before it form a code that the server sends and the payload that
//     would follow, up to the next message found, has the shape of that code (IsServerCode and
//     PayloadFits of protocol/ServerShapes.h). Two digits are tried before one, so "…§210ô…" is
//     S10 behind a message that ends in 2, and "…112ô…" is S12 unless its payload lacks the §
//     that S12 needs, in which case it is S2 behind a message that ends in 11.
//  3. A 0xF4 that starts nothing is payload. The second 0xF4 of S11 ("11ôô3§Bob") is preceded by
//     0xF4, not a digit, so it never starts a message.
//
// Each 0xF4 is weighed in constant time (the separators and digits ahead of it are tracked as the
// scan goes), so a read costs time in proportion to its length, whatever it holds.
//
// Text can fool the split: a payload holding a digit followed by 0xF4 where a message of that code
// would fit is split there, and anyone can write such text into a public or private text, a nick,
// a full name or a PC name. Only the start of a read is surely the start of a message, so what is
// cut from behind a message that carries text of a client's choosing is unverified
// (VerifiedMessages): it may be a message that came in the same read, or text made to look like
// one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmira::client {

// The messages in one received chunk, in order; their bytes put together are the chunk.
std::vector<std::string> SplitReceivedChunk(std::string_view chunk);

// How many of the messages cut from one read, counted from the first, are surely the server's
// own: the first one, and each one behind messages that hold nothing a client wrote (S5, S10,
// S13, S17 and S21: numbers, the operator's password, or nothing), unless the cut before it may
// have moved a digit from one message's end to the next one's code.
// A read that the client knows to continue an earlier one (which it stopped taking at its limit)
// does not start with a message: nothing in it is sure.
std::size_t VerifiedMessages(const std::vector<std::string>& messages, bool startsAMessage = true);

}  // namespace velmira::client
