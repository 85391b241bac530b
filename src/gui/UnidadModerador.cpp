#include "gui/UnidadModerador.h"

#include <QLabel>
#include <QPushButton>

#include "gui/WindowSupport.h"

namespace velmira {

TformModerador* formModerador = nullptr;

TformModerador::TformModerador(ChatServer& server, QWidget* parent)
    : QWidget(parent), server_(server) {
  setObjectName(QStringLiteral("formModerador"));
  setWindowTitle(QStringLiteral("Moderador"));
  setFont(WindowFont());
  SetFixedWindowFrame(*this, 152, 73, /*minimiseBox=*/false);

  Label1 = NewLabel(*this, "Label1", QStringLiteral("Establecer moderador"), {6, 5, 140, 16},
                    ArialFont(13, /*bold=*/true));
  Label2 = NewLabel(*this, "Label2", ModerationStateText(server_.Moderated()), {6, 22, 140, 16});
  BitBtn1 = NewButton(*this, "BitBtn1", QStringLiteral("Activar"), {6, 41, 59, 25});
  BitBtn2 = NewButton(*this, "BitBtn2", QStringLiteral("Desactivar"), {83, 41, 62, 25});
  FitButtonRow({BitBtn1, BitBtn2});
  QWidget::setTabOrder(BitBtn1, BitBtn2);
  BitBtn1->setFocus();

  connect(BitBtn1, &QPushButton::clicked, this, &TformModerador::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TformModerador::BitBtn2Click);
}

TformModerador::~TformModerador() {
  if (formModerador == this) formModerador = nullptr;
}

// The sends run as one event of the server: a connection whose send fails is handled as a
// disconnect and leaves the list only once every position has been sent to.
void TformModerador::BitBtn1Click() {
  server_.SetModeration(true);
  close();
}

void TformModerador::BitBtn2Click() {
  server_.SetModeration(false);
  close();
}

void TformModerador::showEvent(QShowEvent* event) {
  Label2->setText(ModerationStateText(server_.Moderated()));
  QWidget::showEvent(event);
}

QString ModerationStateText(bool moderated) {
  return moderated ? QStringLiteral("Moderación activada")
                   : QStringLiteral("Moderación desactivada");
}

}  // namespace velmira
