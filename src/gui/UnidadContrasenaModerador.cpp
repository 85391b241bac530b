/*
 * Builds the moderator password window and carries one attempt from its three boxes to the server.
 * The typed texts are converted to Windows-1252 first, and the server is called only when all
 * three convert. Its result picks both the message shown and the boxes to empty, or closes the
 * window. Showing and hiding pass through the same emptying step, so closing needs no clearing of
 * its own.
 */
#include "gui/UnidadContrasenaModerador.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <optional>
#include <string>

#include "gui/WindowSupport.h"
#include "protocol/ModerationOperations.h"
#include "server/OperatorTexts.h"

namespace velmira {

TformContrasenaModerador* formContrasenaModerador = nullptr;

namespace {

QLineEdit* NewPasswordBox(QWidget& parent, const char* name, QRect place) {
  QLineEdit* box = NewEdit(parent, name, QString(), place);
  box->setEchoMode(QLineEdit::Password);
  box->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // '*'
  return box;
}

}  // namespace

TformContrasenaModerador::TformContrasenaModerador(ChatServer& server, QWidget* parent)
    : QWidget(parent), server_(server) {
  setObjectName(QStringLiteral("formContrasenaModerador"));
  setWindowTitle(QStringLiteral("Contraseña para moderador"));
  setFont(WindowFont());
  SetFixedWindowFrame(*this, 282, 209, /*minimiseBox=*/false);

  const QFont caption = ArialFont(13);
  Label1 = NewLabel(*this, "Label1", QStringLiteral("Establecer contraseña para el Moderador"),
                    {3, 4, 262, 16}, ArialFont(13, /*bold=*/true));
  Label4 =
      NewLabel(*this, "Label4", QStringLiteral("Contraseña anterior"), {17, 32, 113, 16}, caption);
  Edit3 = NewPasswordBox(*this, "Edit3", {17, 48, 261, 21});
  Label2 =
      NewLabel(*this, "Label2", QStringLiteral("Contraseña nueva"), {17, 87, 103, 16}, caption);
  Edit1 = NewPasswordBox(*this, "Edit1", {17, 104, 261, 21});
  Label3 = NewLabel(*this, "Label3", QStringLiteral("Reintroduzca contraseña nueva"),
                    {17, 132, 181, 16}, caption);
  Edit2 = NewPasswordBox(*this, "Edit2", {17, 148, 261, 21});
  Button1 = NewButton(*this, "Button1", QStringLiteral("Cambiar contraseña"), {17, 179, 123, 25});
  Button2 = NewButton(*this, "Button2", QStringLiteral("Cerrar"), {203, 179, 75, 25});

  FitButtonRow({Button1, Button2});

  // The old-password box stands at the top but comes last in the tab order.
  QWidget::setTabOrder(Edit1, Edit2);
  QWidget::setTabOrder(Edit2, Button1);
  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, Edit3);
  Edit3->setFocus();

  connect(Button1, &QPushButton::clicked, this, &TformContrasenaModerador::Button1Click);
  for (QLineEdit* box : {Edit3, Edit1, Edit2}) {
    connect(box, &QLineEdit::returnPressed, this, &TformContrasenaModerador::Button1Click);
  }
  connect(Button2, &QPushButton::clicked, this, &TformContrasenaModerador::Button2Click);
}

TformContrasenaModerador::~TformContrasenaModerador() {
  // The comparison keeps the destruction of another instance from clearing a pointer that does not
  // refer to it.
  if (formContrasenaModerador == this) formContrasenaModerador = nullptr;
}

void TformContrasenaModerador::Button1Click() {
  // An empty optional means that the text has a character outside Windows-1252; an empty box is
  // still passed on for the server to judge.
  const std::optional<std::string> oldText = TypedBytes(Edit3->text());
  const std::optional<std::string> newText = TypedBytes(Edit1->text());
  const std::optional<std::string> repeatText = TypedBytes(Edit2->text());
  // One box that cannot be converted stops the whole attempt before the server is called, and all
  // three boxes keep what was typed.
  if (!oldText || !newText || !repeatText) {
    // The wire carries Windows-1252 only: such a password could never be typed by a client.
    ShowPlainMessage(QString::fromUtf8(PasswordNotWindows1252));
  } else {
    // Only the change and its sends are a server event; the box below is shown after it, so a
    // connection that a failed send closed has already left the list.
    const PasswordChangeResult result = server_.ChangePassword(*oldText, *newText, *repeatText);
    ShowPlainMessage(PasswordChangeMessage(result));
    if (result == PasswordChangeResult::Changed) {
      // Closing hides the window, and hideEvent then empties the boxes.
      close();
      return;
    }
    // The operator types again only what was wrong.
    if (result == PasswordChangeResult::WrongOldPassword) {
      // The new password and its repetition stay, so only the old one has to be typed again.
      Edit3->clear();
      Edit3->setFocus();
    } else {
      // Every other refusal lands here: the old password stays and the new pair is typed again
      // from its first box.
      Edit1->clear();
      Edit2->clear();
      Edit1->setFocus();
    }
  }
}

QString PasswordChangeMessage(PasswordChangeResult result) {
  // The reply is a view, which need not end in a null byte, so its length is passed along with its
  // data.
  const std::string_view reply = PasswordChangeReply(result);
  return QString::fromUtf8(reply.data(), static_cast<qsizetype>(reply.size()));
}

void TformContrasenaModerador::Button2Click() { close(); }

void TformContrasenaModerador::showEvent(QShowEvent* event) {
  // Qt also delivers show and hide events when the window system itself restores or minimises a
  // window, so a half-typed attempt is dropped then too.
  EmptyBoxes();
  Edit3->setFocus();
  QWidget::showEvent(event);
}

void TformContrasenaModerador::hideEvent(QHideEvent* event) {
  EmptyBoxes();
  QWidget::hideEvent(event);
}

void TformContrasenaModerador::EmptyBoxes() {
  for (QLineEdit* box : {Edit3, Edit1, Edit2}) box->clear();
}

}  // namespace velmira
