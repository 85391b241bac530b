/*
 * Shows a failure in a modal box, after passing its text to the callback if one is set; a flag
 * cleared by a scope guard keeps reports from nesting.
 */
#include "windows/WindowFailureReporter.h"

#include <QMessageBox>

#include "protocol/Failure.h"
#include "windows/WindowSupport.h"

namespace velmira {

void WindowFailureReporter::Report(const std::string& failureText) {
  if (reportOpen_) return;
  reportOpen_ = true;
  struct ClearWhenClosed {
    bool& open;
    ~ClearWhenClosed() { open = false; }
  } clearWhenClosed{reportOpen_};

  const QString text = DisplayText(ReportText(failureText));
  // Must come before exec(), which returns only once the box is closed.
  if (showFailure_) showFailure_(text);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ApplicationTitle), text,
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace velmira
