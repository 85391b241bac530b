/*
 * Turns a reported failure into a modal box whose advice is chosen by the kind of trouble. Report
 * hands the same text to the showFailure_ callback, and the reportOpen_ flag keeps one report from
 * nesting in another.
 */
#include "gui/WindowFailureReporter.h"

#include <QMessageBox>

#include "gui/WindowSupport.h"
#include "protocol/Failure.h"

namespace velmira {

QString WindowAdviceText(const FailureAdvice& advice) {
  switch (advice.trouble) {
    case FailureAdvice::Trouble::None:
      return {};
    case FailureAdvice::Trouble::PrivilegedPort:
      return QStringLiteral(
          "Los puertos por debajo de 1024 necesitan permisos de root o la capacidad "
          "CAP_NET_BIND_SERVICE: escriba un puerto de 1024 o más, por ejemplo 2000.");
    case FailureAdvice::Trouble::PortInUse:
      return QStringLiteral("Otro programa ya usa el puerto %1: ciérrelo o escriba otro puerto.")
          .arg(advice.port);
  }
  return {};
}

void WindowFailureReporter::Report(const std::string& failureText, const FailureAdvice& advice) {
  if (reportOpen_) return;
  reportOpen_ = true;
  // Clears the flag on every way out of Report, an exception included; left set, it would make
  // every later report be dropped.
  struct ClearWhenClosed {
    bool& open;
    ~ClearWhenClosed() { open = false; }
  } clearWhenClosed{reportOpen_};

  const QString text = DisplayText(ReportText(failureText));
  // Comes before the box because exec returns only once the box is closed.
  if (showFailure_) showFailure_(text);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ApplicationTitle), text,
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // Qt shows the informative text as plain text too: it is ours, never a client's.
  box.setInformativeText(WindowAdviceText(advice));
  box.exec();
}

}  // namespace velmira
