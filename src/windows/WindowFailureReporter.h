// The report of a failure that escaped a handler, in the windowed program: a modal box with the
// stop icon, the application title as caption and one OK button.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "server/ChatServer.h"

namespace velmira {

class WindowFailureReporter : public FailureReporter {
 public:
  // Shows ReportText(failureText) and returns when the operator has pressed OK; socket events go
  // on being handled meanwhile. The text may hold a client's bytes: it is shown as plain text,
  // never read as markup. A failure raised while a report is open (by a socket event handled in
  // the meantime) is dropped rather than stacking a second box on the first.
  void Report(const std::string& failureText) override;

  bool ReportOpen() const { return reportOpen_; }

  // Where the text of each report is also shown, and stays once the box is closed.
  void SetShowFailure(std::function<void(const QString&)> show) { showFailure_ = std::move(show); }

 private:
  bool reportOpen_ = false;
  std::function<void(const QString&)> showFailure_;
};

}  // namespace velmira
