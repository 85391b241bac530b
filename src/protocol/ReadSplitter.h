// Cutting one read into the commands it holds.
//
// A client that sends two commands quickly may see them arrive in one read: "2ôhola" and
// "4ô0`bob!only for bob" read as "2ôhola4ô0`bob!only for bob", which is one public text that
// carries the private one to everyone. The read is cut before each later command that cannot be
// ordinary text: a cut command names the reading connection's own slot (or an anonymous or blank
// marker) right where its layout puts the sender, followed at once by the separator that ends
// that field. A client renumbered by S5 may still write the number it had before (the sender
// check lets that number pass for a while), so either of its two numbers marks a command.
//
// A later command is, in the read, strictly after the read's first CodeSeparator:
//
//   code · 0xF4 · sender
//
//   code    one of 3, 4, 6, 7, 8, 9, 10, 12, 13, written without sign or leading zeros. The code
//           may follow a digit of the text before it ("a las 5" then "12ô0æ..."): the candidates
//           are the one-digit and the two-digit run that end just before the 0xF4.
//   sender  either an own slot in decimal followed at once by its command's sender separator
//             3, 4                 ownSlot 0x60 (`)
//             6, 7, 8, 9, 10       ownSlot 0xA7 (§)
//             12, 13               ownSlot 0xE6 (æ)
//           or, whatever the own slot, a one-byte marker that makes up the whole sender field and
//           is followed at once by 0xA7:
//             7, 8, 10             "?" 0xA7   (anonymous)
//             7, 10                0x60 0xA7  (blank)
//
// Why the markers need the 0xA7 right behind them: C7 decides its form by the first payload byte
// and C8 and C10 by the byte just before the first 0xA7, so a handler would take "7ô?xyz§..." or
// "8ôxyz?§..." as anonymous too; but "?" or 0x60 directly followed by 0xA7 is the one field that
// every one of these commands reads as the marker, and the one that text is least likely to hold.
// A sender field of one marker byte meets both tests at once.
//
// Never cut: codes 1, 2, 5, 11 and 14 (no sender slot to recognise; "adiós 5ô0" is text), another
// user's slot, a slot with a leading zero, a slot without its separator, and anything at or
// before the read's first 0xF4. C9 has no marker form here: an anonymous signed broadcast goes to
// everyone, as the text it would be merged into does. An own slot below 0 stands for no number:
// with neither (a connection that holds no slot) only the marker forms cut.
#pragma once

#include <string_view>
#include <vector>

namespace velmira {

// Cuts a read into the commands it holds, in order; a read holding one command is returned whole.
// The parts are views into `read`, consecutive and non-overlapping, and together are exactly the
// read; there is always at least one part (an empty read gives one empty part). A read with no
// 0xF4 after its first one allocates only the one-element vector. `ownSlot` is the number the
// connection was told last, `earlierSlot` the one before it while that still passes the sender
// check (-1 for none).
std::vector<std::string_view> SplitMergedCommands(std::string_view read, int ownSlot,
                                                  int earlierSlot = -1);

}  // namespace velmira
