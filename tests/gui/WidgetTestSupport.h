// Helpers for the widget tests: the message boxes a test provokes, seen and answered while their
// modal loop runs; bounded waits. The loopback clients of the windows' server are the shared
// ones, waiting with the event loop running (support/EventLoopWait.h).
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace velmira::support {

// What a message box showed when it was found open.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat textFormat = Qt::AutoText;
  bool onlyOk = false;  // exactly one button, and it is OK
  bool applicationModal = false;
  std::vector<QString> buttons;  // their captions, left to right as the box lays them out
  QString informativeText;       // the line under the text
};

// While it lives, looks for an open modal message box every few milliseconds (for at most
// `limitMs`), records it and presses its `answer` button (OK unless told otherwise; OK again
// where the box has no such button). `whileFirstOpen` runs once, while the first box is still
// open, so a test can raise something more meanwhile; a second box opened by it is found and
// answered too.
class ModalBoxWatcher {
 public:
  explicit ModalBoxWatcher(std::function<void()> whileFirstOpen = {}, int limitMs = 20000,
                           QMessageBox::StandardButton answer = QMessageBox::Ok);
  ModalBoxWatcher(const ModalBoxWatcher&) = delete;
  ModalBoxWatcher& operator=(const ModalBoxWatcher&) = delete;

  std::vector<SeenBox> boxes;

 private:
  void Poll();

  QObject context_;
  std::function<void()> whileFirstOpen_;
  qint64 deadlineMs_;
  QMessageBox::StandardButton answer_;
};

// Runs the event loop until `condition` holds, at most `limitMs`; returns the last result.
bool WaitUntil(const std::function<bool()>& condition, int limitMs = 5000);

// Lets queued events run for a short while, for checks that something does NOT arrive.
void Settle(int ms = 100);

// The computer's name as the system reports it.
std::string HostName();

}  // namespace velmira::support
