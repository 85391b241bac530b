// Window mode: the operator's windows, then the event loop until the operator ends the program.
#include "app/Startup.h"

#include <QApplication>

#include "gui/OperatorWindows.h"
#include "gui/WindowSupport.h"

namespace velmira {

int RunWindowed(QApplication& app, const ServerSettings& settings) {
  // The loop ends only by "&Cerrar" or by closing the main window, never because the last
  // visible window was hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  // Without Debian's translations the standard buttons stay in English; nothing else changes.
  InstallSpanishTranslations();
  const OperatorWindows windows(settings);
  formMenuPrincipal->show();
  return app.exec();
}

}  // namespace velmira
