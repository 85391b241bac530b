// Window mode: the main window first, then the two moderation windows, hidden; then the event
// loop until the operator ends the program.
#include "console/Startup.h"

#include <QApplication>

#include "console/UnidadMenuPrincipal.h"
#include "moderation/UnidadContrasenaModerador.h"
#include "moderation/UnidadModerador.h"

namespace velmira {

int RunWindowed(QApplication& app, const ServerSettings& settings) {
  // The loop ends only by "&Cerrar" or by closing the main window, never because the last
  // visible window was hidden.
  QApplication::setQuitOnLastWindowClosed(false);

  formMenuPrincipal = new TformMenuPrincipal(settings.defaultModeratorPassword);
  formMenuPrincipal->Server().ApplyLimits(settings);
  formContrasenaModerador = new TformContrasenaModerador(formMenuPrincipal->Server());
  formModerador = new TformModerador(formMenuPrincipal->Server());
  formMenuPrincipal->show();

  const int exitCode = app.exec();

  // Whatever FormClose released goes now; what "&Cerrar" left open goes here. Destroying the
  // main window destroys the server socket, which closes every connection without a message.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete formMenuPrincipal;
  delete formContrasenaModerador;
  delete formModerador;
  return exitCode;
}

}  // namespace velmira
