#include "gui/WindowFailureReporter.h"

#include <QMessageBox>

#include "gui/WindowSupport.h"
#include "protocol/Failure.h"

namespace velmira {

void WindowFailureReporter::Report(const std::string& failureText) {
  if (reportOpen_) return;
  reportOpen_ = true;
  struct ClearWhenClosed {
    bool& open;
    ~ClearWhenClosed() { open = false; }
  } clearWhenClosed{reportOpen_};

  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ApplicationTitle),
                  DisplayText(ReportText(failureText)), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace velmira
