// The report of a failure that escaped a handler, in the windowed program: a modal box with the
// stop icon, the application title as caption and one OK button.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "server/ChatServer.h"

namespace velmira {

// What the operator can do about a failure, in the window's words; empty for none.
QString WindowAdviceText(const FailureAdvice& advice);

class WindowFailureReporter : public FailureReporter {
 public:
  // Shows ReportText(failureText) and returns when the operator has pressed OK; socket events go
  // on being handled meanwhile. The text may hold a client's bytes: it is shown as plain text,
  // never read as markup. A failure raised while a report is open (by a socket event handled in
  // the meantime) is dropped rather than stacking a second box on the first. The advice, when
  // there is one, is the box's second line (WindowAdviceText).
  void Report(const std::string& failureText, const FailureAdvice& advice) override;

  bool ReportOpen() const { return reportOpen_; }

  // Where the text of each report is also shown, and stays once the box is closed.
  void SetShowFailure(std::function<void(const QString&)> show) { showFailure_ = std::move(show); }

 private:
  bool reportOpen_ = false;
  std::function<void(const QString&)> showFailure_;
};

}  // namespace velmira
