/*
 * Runs the main operator window and owns the chat server behind it. The server writes users into
 * three parallel lists through the column methods, and a row number there is also the user's slot
 * number. Clicks go the other way: starting and stopping run as operator actions on the server,
 * while removing or blocking a user first asks for confirmation and then looks the user up again.
 * The status line falls back to the server's state whenever a passing message ends. Resizing is
 * computed from geometry recorded once, at the end of construction.
 */
#include "gui/UnidadMenuPrincipal.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <cmath>

#include "gui/UnidadContrasenaModerador.h"
#include "gui/UnidadModerador.h"
#include "gui/WindowSupport.h"
#include "protocol/UserRegistry.h"

namespace velmira {

TformMenuPrincipal* formMenuPrincipal = nullptr;

namespace {

// These two are the designed size without the status bar, whose height depends on the style and is
// added in the constructor.
constexpr int ClientWidth = 516;
constexpr int ClientHeight = 326;
constexpr int ListRowHeight = 14;
constexpr int CaptionGap = 3;

// Rows of the user lists are 14 pixels high, whatever the font gives.
class ListRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Only the height is replaced; the width still comes from the text.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(ListRowHeight);
    return size;
  }
};

QListWidget* NewListBox(QWidget& parent, const char* name, QRect place) {
  auto* list = new QListWidget(&parent);
  list->setObjectName(QString::fromUtf8(name));
  list->setFont(ArialFont(11));
  // A view does not take ownership of its delegate, so the list is made its parent and deletes it.
  list->setItemDelegate(new ListRowDelegate(list));
  list->setUniformItemSizes(true);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setGeometry(place);
  return list;
}

}  // namespace

QString ServerStatusText(ChatServer& server) {
  ConnectionLayer& socket = server.ServerSocket1();
  if (!socket.Active()) return QStringLiteral("Detenido");
  QString text = QStringLiteral("Escuchando en el puerto %1").arg(socket.BoundPort());
  // A port of 0 means that no web page is being served, and the text then ends after the chat
  // port.
  if (const int webPort = server.WebBoundPort(); webPort != 0) {
    text += QStringLiteral(" · Página web: %1://%2:%3/")
                .arg(server.WebSecure() ? QStringLiteral("https") : QStringLiteral("http"))
                .arg(DisplayText(socket.LocalHostName()))
                .arg(webPort);
  }
  return text;
}

// No value means that there is nobody to ask about, and EndServer then stops the server without a
// question. One connection gets the singular sentence, two or more the plural with the number.
std::optional<QString> EndQuestion(int connections) {
  if (connections <= 0) return std::nullopt;
  if (connections == 1) return QStringLiteral("Hay 1 usuario conectado. ¿Cerrar el servidor?");
  return QStringLiteral("Hay %1 usuarios conectados. ¿Cerrar el servidor?").arg(connections);
}

// The server receives this window as its list view while the list pointers are not yet filled, so
// it must not write to a column before the constructor body has made the lists.
TformMenuPrincipal::TformMenuPrincipal(std::string defaultModeratorPassword, QWidget* parent)
    : QWidget(parent), server_(*this, reporter_, std::move(defaultModeratorPassword)) {
  setObjectName(QStringLiteral("formMenuPrincipal"));
  setWindowTitle(QString::fromUtf8(ApplicationTitle));
  setFont(WindowFont());

  Label1 = NewLabel(*this, "Label1", QStringLiteral("Nombre del servidor"), {6, 8, 94, 13});
  Edit1 = NewEdit(*this, "Edit1", QString(), {104, 5, 168, 21});
  Edit1->setEnabled(false);
  Label7 = NewLabel(*this, "Label7", QStringLiteral("Puerto a utilizar"), {382, 8, 72, 13});
  Edit2 = NewEdit(*this, "Edit2", QStringLiteral("200"), {456, 5, 54, 21});

  GroupBox1 = new QGroupBox(QStringLiteral("Usuarios conectados actualmente "), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(5, 31, 505, 259);
  Label4 = NewLabel(*GroupBox1, "Label4", QStringLiteral("Nombre"), {9, 25, 37, 13});
  ListBox1 = NewListBox(*GroupBox1, "ListBox1", {8, 40, 153, 194});
  Label5 = NewLabel(*GroupBox1, "Label5", QStringLiteral("Nick"), {177, 25, 22, 13});
  ListBox2 = NewListBox(*GroupBox1, "ListBox2", {176, 40, 153, 194});
  Label6 = NewLabel(*GroupBox1, "Label6", QStringLiteral("Nombre PC"), {345, 26, 54, 13});
  ListBox3 = NewListBox(*GroupBox1, "ListBox3", {344, 40, 153, 194});
  Label2 = NewLabel(*GroupBox1, "Label2", QStringLiteral("Conexiones activas"), {8, 240, 92, 13});
  // Room for any count, which replaces the design caption "0 ".
  Label3 = NewLabel(*GroupBox1, "Label3", QStringLiteral("0 "), {120, 241, 40, 13});

  Button1 = NewButton(*this, "Button1", QStringLiteral("&Activar servidor"), {5, 298, 100, 25});
  Button1->setDefault(true);
  Button2 =
      NewButton(*this, "Button2", QStringLiteral("&Desactivar servidor"), {109, 298, 102, 25});
  Button4 = NewButton(*this, "Button4", QStringLiteral("Moderador"), {221, 298, 69, 25});
  Button5 =
      NewButton(*this, "Button5", QStringLiteral("Contraseña Moderador"), {293, 298, 122, 25});
  Button3 = NewButton(*this, "Button3", QStringLiteral("&Cerrar"), {435, 298, 75, 25});
  FitButtonRow({Button1, Button2, Button4, Button5, Button3});
  // A caption drawn wider than designed pushes its box aside instead of running under it.
  const int label1End = Label1->geometry().right() + 1 + CaptionGap;
  // As designed, the caption ends at 6 + 94 = 100 and the gap makes 103, so the box stays at 104.
  // A caption 100 wide gives 109, and the box moves there.
  if (Edit1->x() < label1End) Edit1->move(label1End, Edit1->y());
  // This caption grows to the left, because its box stands near the right edge. With a width of 72
  // the limit is 456 - 3 - 72 = 381, so a label at 382 moves one pixel.
  const int label7Start = Edit2->x() - CaptionGap - Label7->width();
  if (Label7->x() > label7Start) Label7->move(label7Start, Label7->y());

  // Tab order: Edit1 (disabled, so passed over), Button1, Button2, Button3, the group box with its
  // three lists, Edit2, Button4, Button5.
  QWidget::setTabOrder(Edit1, Button1);
  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, Button3);
  QWidget::setTabOrder(Button3, ListBox1);
  QWidget::setTabOrder(ListBox1, ListBox2);
  QWidget::setTabOrder(ListBox2, ListBox3);
  QWidget::setTabOrder(ListBox3, Edit2);
  QWidget::setTabOrder(Edit2, Button4);
  QWidget::setTabOrder(Button4, Button5);
  Button1->setFocus();

  UserMenu = new QMenu(this);
  UserMenu->setObjectName(QStringLiteral("UserMenu"));
  // The triggered signal does not say which row was clicked, so both actions read the row that
  // ShowUserMenu stored.
  connect(UserMenu->addAction(QStringLiteral("Desconectar usuario")), &QAction::triggered, this,
          [this] { DisconnectUserAt(menuRow_); });
  connect(UserMenu->addAction(QStringLiteral("Bloquear 1 hora")), &QAction::triggered, this,
          [this] { BlockUserAt(menuRow_); });

  // This waits until all three lists exist, because each list's handlers reach into the other two.
  for (QListWidget* list : {ListBox1, ListBox2, ListBox3}) SetUpUserList(list);

  connect(Button1, &QPushButton::clicked, this, &TformMenuPrincipal::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TformMenuPrincipal::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TformMenuPrincipal::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TformMenuPrincipal::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &TformMenuPrincipal::Button5Click);

  // Beyond the designed size, the lists share the extra width and take the extra height.
  constexpr double Third = 1.0 / 3;
  // The geometry is recorded at the moment of the call, so these calls must follow the caption
  // adjustments above. A control moved later would jump back at the next LayOut.
  const auto stretch = [this](QWidget* control, double moveRight, double widen, bool moveDown,
                              bool heighten) {
    stretches_.push_back({control, control->geometry(), moveRight, widen, moveDown, heighten});
  };
  stretch(Label7, 1, 0, false, false);
  stretch(Edit2, 1, 0, false, false);
  stretch(GroupBox1, 0, 1, false, true);
  stretch(Label4, 0, 0, false, false);
  // With 30 extra pixels the first list widens by 10, the second moves 10 and widens 10, and the
  // third moves 20 and widens 10, so the gaps between them stay the same.
  stretch(ListBox1, 0, Third, false, true);
  stretch(Label5, Third, 0, false, false);
  stretch(ListBox2, Third, Third, false, true);
  stretch(Label6, 2 * Third, 0, false, false);
  stretch(ListBox3, 2 * Third, Third, false, true);
  for (QWidget* below : {Label2, Label3}) stretch(below, 0, 0, true, false);
  for (QWidget* button : {Button1, Button2, Button4, Button5}) stretch(button, 0, 0, true, false);
  stretch(Button3, 1, 0, true, false);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  // The status bar counts as part of the designed height, so LayOut finds no extra height until
  // the window is taller than both together.
  designedHeight_ = ClientHeight + StatusBar1->sizeHint().height();
  // The callback writes to the status bar, so it is set only once the bar exists.
  reporter_.SetShowFailure([this](const QString& text) { StatusBar1->showMessage(text); });
  // A passing message (a ban's) gives the line back to the server's state when it ends.
  connect(StatusBar1, &QStatusBar::messageChanged, this, [this](const QString& message) {
    // ShowStatus triggers this signal again, but its text is never empty, so the handler does not
    // repeat itself.
    if (message.isEmpty()) ShowStatus();
  });
  ShowStatus();
  SetResizableWindowFrame(*this, ClientWidth, designedHeight_);
  // Qt holds back the resize event of a hidden widget until it is shown, so the first layout is
  // done here directly.
  LayOut();
}

TformMenuPrincipal::~TformMenuPrincipal() {
  if (formMenuPrincipal == this) formMenuPrincipal = nullptr;
}

void TformMenuPrincipal::ClearColumn(UserColumn column) { ListBoxFor(column)->clear(); }

void TformMenuPrincipal::AppendToColumn(UserColumn column, std::string_view text) {
  ListBoxFor(column)->addItem(DisplayText(text));
}

void TformMenuPrincipal::ShowConnectionCount(std::string_view caption) {
  Label3->setText(DisplayText(caption));
}

QListWidget* TformMenuPrincipal::ListBoxFor(UserColumn column) const {
  switch (column) {
    case UserColumn::Name:
      return ListBox1;
    case UserColumn::Nick:
      return ListBox2;
    case UserColumn::Pc:
      return ListBox3;
  }
  // Reached only by a value outside the three enumerators; it gives every path a return value.
  return ListBox1;
}

void TformMenuPrincipal::SetUpUserList(QListWidget* list) {
  // One row is one user: a row selected in one list is the same user's row in the other two, and
  // the three scroll as one.
  connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
    // The loop includes the list that sent the signal. Setting a row that is already current emits
    // nothing, so the lists stop answering one another once they agree.
    for (QListWidget* other : {ListBox1, ListBox2, ListBox3}) other->setCurrentRow(row);
  });
  connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    for (QListWidget* other : {ListBox1, ListBox2, ListBox3}) {
      // A scroll bar likewise emits valueChanged only when its value really changes, which ends
      // the echo.
      other->verticalScrollBar()->setValue(value);
    }
  });
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list, &QWidget::customContextMenuRequested, this,
          [this, list](const QPoint& position) { ShowUserMenu(list, position); });
  // Widget context limits each shortcut to the list that has the focus; with a wider context the
  // three Delete keys would be ambiguous and none would fire.
  auto* remove = new QShortcut(QKeySequence::Delete, list, nullptr, nullptr, Qt::WidgetShortcut);
  connect(remove, &QShortcut::activated, this,
          [this, list] { DisconnectUserAt(list->currentRow()); });
}

void TformMenuPrincipal::ShowUserMenu(QListWidget* list, const QPoint& position) {
  // A click below the last row gives an invalid index, whose row is -1, and no menu opens.
  const int row = list->indexAt(position).row();
  if (row < 0) return;
  list->setCurrentRow(row);
  // The popup call returns at once, before an entry is chosen, so the row has to be remembered for
  // later.
  menuRow_ = row;
  UserMenu->popup(list->viewport()->mapToGlobal(position));
}

// Returns the user's slot as it is after the answer, not the row passed in. If the user in row 4
// has moved to slot 3 while the box was open, the result is 3. There is no value when the row is
// negative, nobody holds it, the operator declines or the user has left.
std::optional<int> TformMenuPrincipal::ConfirmedUserAt(int row, const QString& question) {
  // Without a selection currentRow gives -1, which must not reach the slot lookup or index
  // NickTable. The connection is noted before the question because it still identifies the user
  // after slots are renumbered.
  const auto holder = row >= 0 ? ConnectionHoldingSlot(row) : std::nullopt;
  if (!holder) return std::nullopt;
  if (!AskToConfirm(this, question.arg(DisplayText(NickTable[row])))) return std::nullopt;
  // Other users may have left while the box was open: the user asked about is found again.
  return JoinedSlotOf(*holder);
}

void TformMenuPrincipal::DisconnectUserAt(int row) {
  if (const auto slot = ConfirmedUserAt(row, QStringLiteral("¿Desconectar a %1?"))) {
    server_.RemoveUser(*slot);
  }
}

void TformMenuPrincipal::BlockUserAt(int row) {
  const auto slot = ConfirmedUserAt(row, QStringLiteral("¿Bloquear a %1 durante una hora?"));
  if (!slot) return;
  // The nick is copied before the ban, so the message does not depend on what that row of the
  // table holds afterwards.
  const QString nick = DisplayText(NickTable[*slot]);
  // The ban target is written as # and the slot number, for example #3 for slot 3. When no ban
  // comes back, the status line is left as it is.
  if (const auto ban = server_.Ban("#" + std::to_string(*slot), DefaultBanDuration)) {
    StatusBar1->showMessage(QStringLiteral("%1 bloqueado durante una hora (dirección %2)")
                                .arg(nick, QString::fromStdString(ban->address)),
                            10'000);
  }
}

void TformMenuPrincipal::Button1Click() {
  server_.RunOperatorAction([this] {
    // A character the wire cannot carry becomes '?', which the integer conversion then refuses
    // with the text as typed.
    const std::string hostName = server_.Activate(TypedBytesOrQuestionMarks(Edit2->text()));
    // Skipped when Activate throws, so the box then keeps the host name it showed before.
    Edit1->setText(DisplayText(hostName));
    // A failure leaves its own text on the status line instead.
    ShowStatus();
  });
}

void TformMenuPrincipal::Button2Click() {
  server_.RunOperatorAction([this] {
    server_.Deactivate();
    Edit1->clear();
    ShowStatus();
  });
}

void TformMenuPrincipal::Button3Click() {
  // Ends the event loop without closing the windows; they stay alive until their owner deletes
  // them.
  if (EndServer()) QCoreApplication::exit(0);
}

// Shared by the close button and the window's own closing. False means that the operator declined
// and nothing has changed; true means that the server has been told to stop and the caller may end
// the program.
bool TformMenuPrincipal::EndServer() {
  if (const auto question = EndQuestion(server_.ServerSocket1().Count())) {
    if (!AskToConfirm(this, *question)) return false;
  }
  server_.RunOperatorAction([this] { server_.Deactivate(); });
  return true;
}

// No timeout is given, so this text stays until another message replaces it.
void TformMenuPrincipal::ShowStatus() { StatusBar1->showMessage(ServerStatusText(server_)); }

void TformMenuPrincipal::resizeEvent(QResizeEvent* event) {
  LayOut();
  QWidget::resizeEvent(event);
}

void TformMenuPrincipal::LayOut() {
  // Below the designed size the extra is held at 0, so controls keep their designed places instead
  // of overlapping.
  const int extraWidth = std::max(0, width() - ClientWidth);
  const int extraHeight = std::max(0, height() - designedHeight_);
  for (const Stretch& s : stretches_) {
    // Each pass starts from the recorded geometry rather than the current one, so rounding errors
    // do not add up over many resizes.
    QRect place = s.designed;
    // Each product is rounded on its own: with 100 extra pixels one third gives 33 and two thirds
    // give 67, so the gaps between the lists may differ by a pixel.
    place.translate(static_cast<int>(std::lround(extraWidth * s.moveRight)),
                    s.moveDown ? extraHeight : 0);
    place.setWidth(place.width() + static_cast<int>(std::lround(extraWidth * s.widen)));
    if (s.heighten) place.setHeight(place.height() + extraHeight);
    s.control->setGeometry(place);
  }
  const int statusHeight = StatusBar1->sizeHint().height();
  // The status bar is not among the stretched controls, because it always spans the full width
  // along the bottom edge.
  StatusBar1->setGeometry(0, height() - statusHeight, width(), statusHeight);
}

void TformMenuPrincipal::Button4Click() { ShowWithoutModality(formModerador); }

void TformMenuPrincipal::Button5Click() { ShowWithoutModality(formContrasenaModerador); }

void TformMenuPrincipal::closeEvent(QCloseEvent* event) { FormClose(event); }

void TformMenuPrincipal::FormClose(QCloseEvent* event) {
  // Ignoring the event keeps the window open with the server still running.
  if (!EndServer()) {
    event->ignore();
    return;
  }
  event->accept();
  // The windows go once this event has been handled; the server socket goes with this one and
  // closes every connection without a message.
  if (formMenuPrincipal != nullptr) formMenuPrincipal->deleteLater();
  // Either moderation window may already be gone, hence the null checks. Deletions that the ending
  // loop does not carry out are flushed by the OperatorWindows destructor.
  if (formContrasenaModerador != nullptr) formContrasenaModerador->deleteLater();
  if (formModerador != nullptr) formModerador->deleteLater();
  // This is the main window: closing it ends the program.
  QCoreApplication::exit(0);
}

// Qt lets Enter press a default button only inside a dialog, and this window is a plain widget, so
// the key is turned into a click here.
void TformMenuPrincipal::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Enter on the numeric keypad carries the keypad modifier, which is masked out so that both keys
  // count as plain. Combinations such as Shift+Enter go on to the base class.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (enter && plain && Button1->isEnabled()) {
    Button1->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace velmira
