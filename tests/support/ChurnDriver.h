// A randomized driver of a real server over loopback: users join, leave (and linger or close),
// close, reset, change nicks, send private texts and public texts merged with private ones, and
// the users behind a departure send at once, with the number they had before their S5 reached
// them. After every step it checks that each private text reached exactly its addressee and
// nobody else, and that every user was told its slot. The same run number gives the same run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmira::support {

struct ChurnOptions {
  unsigned runNumber = 1;                // picks the run: the same number, the same steps
  int steps = 60;                        // at most this many steps
  std::chrono::milliseconds budget{0};   // > 0: stop once this much time has passed
  int maxUsers = 8;                      // joined users at most
  std::string_view password = "brumal";  // the moderator password the server sends in S5
};

struct ChurnReport {
  int steps = 0;
  int privateTexts = 0;
  int sentWithAnEarlierSlot = 0;  // commands sent with the number a client had before its S5
  int departures = 0;
  std::vector<std::string> faults;  // each names the step, what was expected and what came
  std::string log;                  // every step, to replay a failing run by reading it
};

ChurnReport RunChurn(int port, const ChurnOptions& options);

}  // namespace velmira::support
