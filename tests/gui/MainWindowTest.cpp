// The operator's main window: its design state, activation and deactivation through its buttons,
// the failure report, the moderation buttons and the two ways the program ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "app/Options.h"
#include "app/Startup.h"
#include "gui/OperatorWindows.h"
#include "gui/UnidadContrasenaModerador.h"
#include "gui/UnidadMenuPrincipal.h"
#include "gui/UnidadModerador.h"
#include "gui/WindowSupport.h"
#include "protocol/Failure.h"
#include "protocol/UserRegistry.h"
#include "support/EventLoopWait.h"
#include "support/Fakes.h"
#include "support/LoopbackClient.h"
#include "support/Printing.h"
#include "support/WebSocketClient.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using support::ExpectReceives;
using support::Hex;
using support::HostName;
using support::InThisThread;
using support::JoinCommand;
using support::LoopbackClient;
using support::LoopbackListener;
using support::LoopbackOptions;
using support::ModalBoxWatcher;
using support::PrintTo;
using support::Receives;
using support::SeenBox;
using support::SlotAssign;
using support::WaitUntil;
using support::Wire;

std::vector<QString> Rows(const QListWidget& list) {
  std::vector<QString> rows;
  for (int row = 0; row < list.count(); ++row) rows.push_back(list.item(row)->text());
  return rows;
}

// Runs the application's own event loop until something ends it, at most `limitMs` (then the
// result is -1).
int RunEventLoop(int limitMs = 10000) {
  // The timer is bound to this object, so it dies with the function. Otherwise the timer of a loop
  // that ended early could fire later and end the loop of another test.
  QObject guard;
  QTimer::singleShot(limitMs, &guard, [] { QCoreApplication::exit(-1); });
  return QApplication::exec();
}

// The three windows as start-up creates them, with the registry as at process start.
class MainWindowTest : public ::testing::Test {
 protected:
  // The registry is global and outlives the windows, so it is put back before they are built as
  // well as after they are gone.
  MainWindowTest() {
    ResetRegistry();
    windows_ = std::make_unique<OperatorWindows>(ServerSettings{});
  }
  ~MainWindowTest() override {
    // The windows go first, so that whatever they still change in the registry while closing is
    // wiped by the reset after them.
    windows_.reset();
    ResetRegistry();
  }

  std::unique_ptr<OperatorWindows> windows_;

  // Follows the global pointer, which is null once the main window has been closed and released; a
  // test that closes it must not call this afterwards.
  TformMenuPrincipal& Window() { return *formMenuPrincipal; }
  ConnectionLayer& Socket() { return formMenuPrincipal->Server().ServerSocket1(); }

  // Presses a button and answers every message box it opens; returns what they showed.
  static std::vector<SeenBox> Press(QPushButton* button) {
    // The watcher has to exist before the click: a modal box runs inside click(), which returns
    // only after the box has been answered.
    ModalBoxWatcher watcher;
    button->click();
    return watcher.boxes;
  }

  // Activation on a port the system chooses; returns the port it listens on.
  int ActivateOnFreePort() {
    // The box keeps the text "0" afterwards, so a later press of Button1 asks for "0" again and
    // not for the number that the system chose.
    Window().Edit2->setText(QStringLiteral("0"));
    const std::vector<SeenBox> boxes = Press(Window().Button1);
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
    EXPECT_TRUE(Socket().Active());
    return Socket().BoundPort();
  }

  // A client connected and greeted with S5 for `slot`.
  std::unique_ptr<LoopbackClient> Connect(int port, int slot, const char* from = nullptr) {
    // Clients have to be connected in slot order, since `slot` is what the server is expected to
    // hand out next: 0 for the first, 1 for the second. The password is read at the time of the
    // call, so a test may change it beforehand.
    LoopbackOptions options = InThisThread();
    options.from = from;
    auto client = std::make_unique<LoopbackClient>(port, options);
    EXPECT_TRUE(client->Connected());
    // Takes the greeting off the stream. Later checks that nothing was received therefore speak of
    // what came after it.
    ExpectReceives(*client, SlotAssign(slot, ModeratorPassword));
    return client;
  }

  static void ExpectFailureBox(const std::vector<SeenBox>& boxes, const QString& text) {
    // The assertion ends only this helper, not the calling test; it keeps front() below from
    // reading an empty list.
    ASSERT_EQ(boxes.size(), 1u);
    const SeenBox& box = boxes.front();
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.title, QStringLiteral("Velmira Servidor de Chat"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.textFormat, Qt::PlainText);
    EXPECT_TRUE(box.onlyOk);
    EXPECT_TRUE(box.applicationModal);
  }
};

TEST_F(MainWindowTest, StartsInactiveInItsDesignState) {
  TformMenuPrincipal& w = Window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Velmira Servidor de Chat"));
  // The designed client area, with the status line below it; it may grow, never shrink.
  EXPECT_EQ(w.width(), 516);
  // The status line begins where the designed area of 326 ends. Its own height depends on the
  // style, so the window's height is computed from it and not fixed.
  EXPECT_EQ(w.StatusBar1->y(), 326);
  EXPECT_EQ(w.height(), 326 + w.StatusBar1->height());
  EXPECT_EQ(w.minimumSize(), w.size());
  EXPECT_GT(w.maximumWidth(), 516);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(w.StatusBar1->currentMessage(), QStringLiteral("Detenido"));

  EXPECT_EQ(w.Edit2->text(), QStringLiteral("200"));
  EXPECT_TRUE(w.Edit1->text().isEmpty());
  EXPECT_FALSE(w.Edit1->isEnabled());
  EXPECT_EQ(w.ListBox1->count(), 0);
  EXPECT_EQ(w.ListBox2->count(), 0);
  EXPECT_EQ(w.ListBox3->count(), 0);
  // The design text ends in a blank, while a deactivation writes "0" without one, so the two
  // states can be told apart.
  EXPECT_EQ(w.Label3->text(), QStringLiteral("0 "));
  EXPECT_TRUE(w.Button1->isDefault());
  EXPECT_FALSE(Socket().Active());

  w.show();
  // This asks the window for its own focus child, which is known even when the window is not the
  // active one.
  EXPECT_EQ(w.focusWidget(), w.Button1);
  EXPECT_FALSE(formModerador->isVisible());
  EXPECT_FALSE(formContrasenaModerador->isVisible());
}

struct ControlCase {
  const char* description;
  const char* name;
  QString caption;  // as designed, accelerator marks included
  bool inGroupBox;
};

class ControlTest : public MainWindowTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlTest, IsNamedCaptionedAndPlacedAsDesigned) {
  const ControlCase& c = GetParam();
  auto* control = Window().findChild<QWidget*>(QString::fromUtf8(c.name));
  ASSERT_NE(control, nullptr);
  // At most one of the casts below succeeds. The caption stays empty for another kind of control,
  // which then fails the comparison.
  QString caption;
  if (auto* label = qobject_cast<QLabel*>(control)) caption = label->text();
  if (auto* button = qobject_cast<QPushButton*>(control)) caption = button->text();
  if (auto* group = qobject_cast<QGroupBox*>(control)) caption = group->title();
  EXPECT_EQ(caption, c.caption);
  // The cast gives both branches one pointer type, without which the conditional expression would
  // not compile.
  EXPECT_EQ(control->parentWidget(),
            c.inGroupBox ? static_cast<QWidget*>(Window().GroupBox1) : &Window());
}

// The captions keep their & marks because Qt derives the shortcuts from them: "&Activar servidor"
// is what makes Alt+A work in ActivationKeyTest.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlTest,
    ::testing::Values(ControlCase{"server_name_caption", "Label1", "Nombre del servidor", false},
                      ControlCase{"port_caption", "Label7", "Puerto a utilizar", false},
                      ControlCase{"group_caption_ends_with_a_blank", "GroupBox1",
                                  "Usuarios conectados actualmente ", false},
                      ControlCase{"name_heading", "Label4", "Nombre", true},
                      ControlCase{"nick_heading", "Label5", "Nick", true},
                      ControlCase{"pc_heading", "Label6", "Nombre PC", true},
                      ControlCase{"counter_caption", "Label2", "Conexiones activas", true},
                      ControlCase{"activate", "Button1", "&Activar servidor", false},
                      ControlCase{"deactivate", "Button2", "&Desactivar servidor", false},
                      ControlCase{"close", "Button3", "&Cerrar", false},
                      ControlCase{"moderator", "Button4", "Moderador", false},
                      ControlCase{"moderator_password", "Button5",
                                  QStringLiteral("Contraseña Moderador"), false}),
    support::RowName);

TEST_F(MainWindowTest, TabMovesThroughTheControlsInTheDesignOrder) {
  TformMenuPrincipal& w = Window();
  w.show();
  w.activateWindow();
  // Until the window is active the application may have no focus widget, and the key presses below
  // would then be sent to a null pointer.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Button1; }));

  std::vector<QString> order;
  // Nine presses pass eight other stops and return to Button1, which shows that the chain closes
  // on itself.
  for (int press = 0; press < 9; ++press) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(QApplication::focusWidget()->objectName());
  }
  // Edit1 is disabled and so passed over; the group box hands on to its lists.
  EXPECT_EQ(order, (std::vector<QString>{"Button2", "Button3", "ListBox1", "ListBox2", "ListBox3",
                                         "Edit2", "Button4", "Button5", "Button1"}));
}

struct KeyCase {
  const char* description;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};

// Return, the keypad's Enter and the accelerator reach the button by different ways in Qt, so each
// has a row of its own.
class ActivationKeyTest : public MainWindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ActivationKeyTest, ActivatesFromThePortBox) {
  const KeyCase& c = GetParam();
  TformMenuPrincipal& w = Window();
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  w.Edit2->setFocus();
  // Text that is not a number makes the activation visible as a report, without a port being
  // opened.
  w.Edit2->setText(QStringLiteral("abc"));

  // Set up before the key press, because the box may already open while the key is being handled.
  ModalBoxWatcher watcher;
  QTest::keyClick(w.Edit2, c.key, c.modifiers);
  // A shortcut is delivered a little later than the key itself.
  EXPECT_TRUE(WaitUntil([&] { return !watcher.boxes.empty(); }));
  ExpectFailureBox(watcher.boxes, QStringLiteral("'abc' is not a valid integer value."));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivationKeyTest,
    ::testing::Values(KeyCase{"return_presses_the_default_button", Qt::Key_Return, Qt::NoModifier},
                      KeyCase{"keypad_enter_presses_the_default_button", Qt::Key_Enter,
                              Qt::KeypadModifier},
                      KeyCase{"alt_a_is_the_accelerator", Qt::Key_A, Qt::AltModifier}),
    support::RowName);

struct PortTextCase {
  const char* description;
  QString portText;
  QString report;
};

// Each row is a port text that must be refused before the server listens, with the exact report
// that the operator sees.
class FailedActivationTest : public MainWindowTest,
                             public ::testing::WithParamInterface<PortTextCase> {};

TEST_P(FailedActivationTest, ReportsTheConversionAndStaysInactive) {
  const PortTextCase& c = GetParam();
  TformMenuPrincipal& w = Window();
  w.Edit2->setText(c.portText);

  ExpectFailureBox(Press(w.Button1), c.report);
  EXPECT_FALSE(Socket().Active());
  EXPECT_TRUE(w.Edit1->text().isEmpty());
  // A successful activation sets the password to "brumal"; still empty, it shows that the failure
  // came before that step had an effect.
  EXPECT_EQ(ModeratorPassword, "");
  // The refused text stays in the box, so the operator can correct it instead of typing it again.
  EXPECT_EQ(w.Edit2->text(), c.portText);
}

// "65536" is a valid number and fails only on the range, hence its different report. The rows with
// blanks show that nothing is trimmed before the conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedActivationTest,
    ::testing::Values(
        PortTextCase{"letters", "abc", "'abc' is not a valid integer value."},
        PortTextCase{"port_out_of_range", "65536",
                     "Port 65536 is out of range: use 1 to 65535, or 0 for a free port of the "
                     "system's choice."},
        PortTextCase{"empty", "", "'' is not a valid integer value."},
        PortTextCase{"trailing_blank", "200 ", "'200 ' is not a valid integer value."},
        PortTextCase{"blank_between_digits", "2 00", "'2 00' is not a valid integer value."},
        // The report shows the text as typed; markup in it is never rendered.
        PortTextCase{"markup_stays_text", "<b>7</b>", "'<b>7</b>' is not a valid integer value."},
        PortTextCase{"windows_1252_letter_shown_back", QStringLiteral("2é0"),
                     QStringLiteral("'2é0' is not a valid integer value.")},
        // A character the wire cannot carry is refused like any other, shown as '?'.
        PortTextCase{"character_outside_windows_1252", QStringLiteral("2✓0"),
                     "'2?0' is not a valid integer value."}),
    support::RowName);

TEST_F(MainWindowTest, APortInUseReportsTheBindFailureAndStaysInactive) {
  // Holds its port for the whole test, so the bind is certain to meet an address in use. The 98 in
  // the report is the number Linux gives that error.
  const LoopbackListener taken;
  ASSERT_TRUE(taken.Listening());

  Window().Edit2->setText(QString::number(taken.Port()));
  const std::vector<SeenBox> boxes = Press(Window().Button1);
  // Ends in an apostrophe, so no full stop is added.
  ExpectFailureBox(boxes, QStringLiteral("Windows socket error: Address already in use (98), on "
                                         "API 'bind'"));
  // The line under it says what to do.
  EXPECT_EQ(boxes.front().informativeText,
            QStringLiteral("Otro programa ya usa el puerto %1: ciérrelo o escriba otro puerto.")
                .arg(taken.Port()));
  EXPECT_FALSE(Socket().Active());
  EXPECT_TRUE(Window().Edit1->text().isEmpty());
}

TEST_F(MainWindowTest, ActivationShowsTheHostNameAndDeactivationClearsEverythingSilently) {
  TformMenuPrincipal& w = Window();
  const int port = ActivateOnFreePort();
  EXPECT_EQ(w.Edit1->text().toStdString(), HostName());
  EXPECT_EQ(ModeratorPassword, "brumal");
  EXPECT_EQ(NextSlot, 0);

  auto ana = Connect(port, 0);
  // The counter goes up with the connection alone; the lists stay empty until the join below.
  EXPECT_EQ(w.Label3->text(), QStringLiteral("1"));
  ana->Send(JoinCommand(Wire("José"), Wire("José Pérez"), "PC-1"));
  // Only the third list is waited for, and the other two are read right after it, so the test
  // relies on the three rows of a join being there together.
  ASSERT_TRUE(WaitUntil([&] { return w.ListBox3->count() == 1; }));
  // The lists show the registry's Windows-1252 bytes as the characters they stand for.
  EXPECT_EQ(Rows(*w.ListBox1), std::vector<QString>{QStringLiteral("José Pérez")});
  EXPECT_EQ(Rows(*w.ListBox2), std::vector<QString>{QStringLiteral("José")});
  EXPECT_EQ(Rows(*w.ListBox3), std::vector<QString>{QStringLiteral("PC-1")});
  // Reading the answer to the join here leaves the stream empty, which the last check of this test
  // depends on.
  ASSERT_TRUE(Receives(*ana, Wire("4ôJosé§")));

  EXPECT_TRUE(Press(w.Button2).empty());
  EXPECT_FALSE(Socket().Active());
  EXPECT_TRUE(w.Edit1->text().isEmpty());
  // Counts are not negative, so a sum of zero means that each list is empty.
  EXPECT_EQ(w.ListBox1->count() + w.ListBox2->count() + w.ListBox3->count(), 0);
  EXPECT_EQ(w.Label3->text(), QStringLiteral("0"));
  EXPECT_EQ(ConnectionCount, 0);
  EXPECT_EQ(NickTable[0], "");
  EXPECT_TRUE(ana->ClosedByPeer(5s));
  // The connection ended without a farewell: no byte arrived between the answer to the join and
  // the close.
  EXPECT_EQ(Hex(ana->Received()), "");
}

// A page's WebSocket is a connection like any other to the window: it counts from its opening,
// its user is listed once it joins, and its close takes both back.
TEST_F(MainWindowTest, PageConnectionsCountAndAreListedLikeAnyOther) {
  TformMenuPrincipal& w = Window();
  const int webPort = support::FreeLoopbackPort();
  // The page's port is set while the server is still inactive, ahead of the activation on the next
  // line.
  w.Server().SetWebPort(webPort);
  auto ana = Connect(ActivateOnFreePort(), 0);
  EXPECT_EQ(w.Label3->text(), QStringLiteral("1"));

  // The constructor's argument is the origin, sent with the handshake just as a browser would for
  // a page loaded from this port.
  QWebSocket page(QStringLiteral("http://127.0.0.1:%1").arg(webPort));
  page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/chat").arg(webPort)));
  ASSERT_TRUE(WaitUntil([&] { return w.Label3->text() == QStringLiteral("2"); }))
      << w.Label3->text().toStdString();
  // The server may count the connection before this side has finished the handshake, and the page
  // can send only after that.
  ASSERT_TRUE(WaitUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }));
  const std::string join = JoinCommand("Web", "Web User", "web pc");
  // The explicit size passes the bytes on as they are, without a search for a terminating zero.
  page.sendBinaryMessage(QByteArray(join.data(), static_cast<qsizetype>(join.size())));
  ASSERT_TRUE(WaitUntil([&] { return w.ListBox2->count() == 1; }));
  EXPECT_EQ(Rows(*w.ListBox2), std::vector<QString>{QStringLiteral("Web")});
  EXPECT_EQ(Rows(*w.ListBox3), std::vector<QString>{QStringLiteral("web pc")});

  page.close();
  // The drop from 2 to 1 takes away the page alone; the plain client connected first is still
  // counted.
  EXPECT_TRUE(WaitUntil([&] { return w.Label3->text() == QStringLiteral("1"); }))
      << w.Label3->text().toStdString();
  EXPECT_EQ(w.ListBox2->count(), 0);
  EXPECT_TRUE(Press(w.Button2).empty());
}

// What was said before a deactivation is not told to the page's users after the next activation.
TEST_F(MainWindowTest, DeactivationForgetsTheRecentPublicTexts) {
  TformMenuPrincipal& w = Window();
  const int webPort = support::FreeLoopbackPort();
  w.Server().SetWebPort(webPort);
  auto ana = Connect(ActivateOnFreePort(), 0);
  ana->Send(Wire("2ôantes de cerrar"));
  // The text coming back to its sender shows that the server has handled it, so the count below is
  // not read too early.
  ASSERT_TRUE(Receives(*ana, Wire("3ôantes de cerrar")));
  // Without this the zero after the deactivation would prove nothing, as the list might have been
  // empty all along.
  EXPECT_EQ(w.Server().RecentTexts().Count(), 1u);

  EXPECT_TRUE(Press(w.Button2).empty());
  EXPECT_EQ(w.Server().RecentTexts().Count(), 0u);

  ActivateOnFreePort();
  QWebSocket page(QStringLiteral("http://127.0.0.1:%1").arg(webPort));
  std::vector<QString> texts;
  std::vector<QByteArray> messages;
  // Both handlers are connected before the socket opens, so no early frame can slip past them.
  QObject::connect(&page, &QWebSocket::textMessageReceived,
                   [&](const QString& text) { texts.push_back(text); });
  QObject::connect(&page, &QWebSocket::binaryMessageReceived,
                   [&](const QByteArray& message) { messages.push_back(message); });
  page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/chat").arg(webPort)));
  ASSERT_TRUE(WaitUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }));
  const std::string join = JoinCommand("Web", "Web User", "web pc");
  page.sendBinaryMessage(QByteArray(join.data(), static_cast<qsizetype>(join.size())));
  // S5, then S4 after the join's pause; a text frame would have come right behind it.
  ASSERT_TRUE(WaitUntil([&] { return messages.size() == 2; }));
  // That nothing comes cannot be waited for as an event, so a late text frame is given 200 ms to
  // appear.
  QTest::qWait(200);
  EXPECT_TRUE(texts.empty()) << texts.front().toStdString();
  page.close();
}

// The three rows of one user are selected together, and the lists' menu or the Delete key
// disconnects that user after a confirmation naming the nick.
enum class DisconnectBy { ContextMenu, DeleteKey };

struct DisconnectCase {
  const char* description;
  DisconnectBy by;
  int listIndex;  // ListBox1..3
};

class DisconnectUserTest : public MainWindowTest,
                           public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectUserTest, ClosesTheChosenUserAfterConfirmation) {
  const DisconnectCase& c = GetParam();
  TformMenuPrincipal& w = Window();
  w.show();
  const int port = ActivateOnFreePort();
  std::vector<std::unique_ptr<LoopbackClient>> users;
  for (const char* nick : {"Ana", "Bob", "Cid"}) {
    // The number of users before the new one is added is also its slot: Ana gets 0, Bob 1 and Cid
    // 2.
    users.push_back(Connect(port, static_cast<int>(users.size())));
    users.back()->Send(JoinCommand(nick, std::string(nick) + " Full", "pc"));
    const int joined = static_cast<int>(users.size());
    // Waiting for each join before the next connection fixes the order of the rows, on which the
    // row numbers below depend.
    ASSERT_TRUE(WaitUntil([&] { return w.ListBox2->count() == joined; }));
  }
  // Drains what the joins sent to each client, so that the slot message checked at the end is the
  // next thing Cid reads.
  for (auto& user : users) user->ReadFor(150ms);
  QListWidget* lists[] = {w.ListBox1, w.ListBox2, w.ListBox3};
  QListWidget* list = lists[c.listIndex];

  // Selects Cid in a list other than the one under test: for index 2, (2 + 1) % 3 gives list 0.
  // Each way of disconnecting then has to move the selection to Bob itself.
  lists[(c.listIndex + 1) % 3]->setCurrentRow(2);
  for (QListWidget* each : lists) EXPECT_EQ(each->currentRow(), 2) << "rows selected together";

  ModalBoxWatcher watcher;
  if (c.by == DisconnectBy::ContextMenu) {
    // The centre of the item's rectangle is in the coordinates of the list's viewport, as the
    // signal of a scrolling widget expects.
    const QPoint onBob = list->visualItemRect(list->item(1)).center();
    emit list->customContextMenuRequested(onBob);
    // The menu is open although the signal has already returned, so it does not block and its
    // action can be triggered from here.
    ASSERT_TRUE(w.UserMenu->isVisible());
    // Opening the menu moved the selection in the three lists from Cid to the row under the
    // pointer, so the action applies to the user that was pointed at.
    for (QListWidget* each : lists) EXPECT_EQ(each->currentRow(), 1);
    ASSERT_EQ(w.UserMenu->actions().size(), 2);
    EXPECT_EQ(w.UserMenu->actions().front()->text(), QStringLiteral("Desconectar usuario"));
    w.UserMenu->actions().front()->trigger();
  } else {
    // The key acts on the selected row and not on a position, so Bob has to be selected and the
    // list focused first.
    list->setCurrentRow(1);
    w.activateWindow();
    list->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return list->hasFocus(); }));
    QTest::keyClick(list, Qt::Key_Delete);
  }
  ASSERT_TRUE(WaitUntil([&] { return !watcher.boxes.empty(); }));
  EXPECT_EQ(watcher.boxes.front().text, QStringLiteral("¿Desconectar a Bob?"));
  EXPECT_EQ(watcher.boxes.front().textFormat, Qt::PlainText);

  EXPECT_TRUE(users[1]->ClosedByPeer(5s));
  ASSERT_TRUE(WaitUntil([&] { return w.ListBox2->count() == 2; }));
  EXPECT_EQ(Rows(*w.ListBox2), (std::vector<QString>{"Ana", "Cid"}));
  // Cid moved down to slot 1 and is told so; Ana stays where she was.
  ExpectReceives(*users[2], SlotAssign(1, "brumal"));
  // A connection that stays open can only be watched for a while; 50 ms keeps the test short.
  EXPECT_FALSE(users[0]->ClosedByPeer(50ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisconnectUserTest,
    ::testing::Values(DisconnectCase{"menu_on_the_nick_list", DisconnectBy::ContextMenu, 1},
                      DisconnectCase{"menu_on_the_pc_list", DisconnectBy::ContextMenu, 2},
                      DisconnectCase{"delete_key_in_the_name_list", DisconnectBy::DeleteKey, 0}),
    support::RowName);

// "Bloquear 1 hora" closes the user and keeps their address out; a user from another address
// stays, and the status line says what was done.
TEST_F(MainWindowTest, BlockingAUserBansTheirAddressForAnHour) {
  TformMenuPrincipal& w = Window();
  w.show();
  const int port = ActivateOnFreePort();
  auto ana = Connect(port, 0, "127.0.0.2");
  ana->Send(JoinCommand("Ana", "Ana Full", "pc"));
  auto bob = Connect(port, 1, "127.0.0.3");
  bob->Send(JoinCommand("Bob", "Bob Full", "pc"));
  ASSERT_TRUE(WaitUntil([&] { return w.ListBox2->count() == 2; }));

  ModalBoxWatcher watcher;
  emit w.ListBox2->customContextMenuRequested(
      w.ListBox2->visualItemRect(w.ListBox2->item(1)).center());
  ASSERT_TRUE(w.UserMenu->isVisible());
  ASSERT_EQ(w.UserMenu->actions().size(), 2);
  EXPECT_EQ(w.UserMenu->actions().at(1)->text(), QStringLiteral("Bloquear 1 hora"));
  w.UserMenu->actions().at(1)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.boxes.empty(); }));
  EXPECT_EQ(watcher.boxes.front().text, QStringLiteral("¿Bloquear a Bob durante una hora?"));

  EXPECT_TRUE(bob->ClosedByPeer(5s));
  // The status line names the address besides the nick, since it is the address that the ban
  // holds.
  EXPECT_EQ(w.StatusBar1->currentMessage(),
            QStringLiteral("Bob bloqueado durante una hora (dirección 127.0.0.3)"));
  ASSERT_TRUE(WaitUntil([&] { return w.ListBox2->count() == 1; }));
  LoopbackOptions fromBob = InThisThread();
  fromBob.from = "127.0.0.3";
  LoopbackClient again(port, fromBob);
  EXPECT_TRUE(again.ClosedByPeer(5s));
  // Not even the slot greeting was sent, which each accepted client gets first.
  EXPECT_EQ(again.ReadFor(0ms), "") << "turned away unseen";
  const auto bans = formMenuPrincipal->Server().Bans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans.front().address, "127.0.0.3");
  EXPECT_FALSE(ana->ClosedByPeer(50ms));
}

TEST_F(MainWindowTest, DeactivationWhileInactiveClearsTheDisplayWithoutAReport) {
  TformMenuPrincipal& w = Window();
  EXPECT_TRUE(Press(w.Button2).empty());
  // The counter shows none rather than going blank.
  EXPECT_EQ(w.Label3->text(), QStringLiteral("0"));
  EXPECT_FALSE(Socket().Active());
  EXPECT_EQ(w.StatusBar1->currentMessage(), QStringLiteral("Detenido"));
}

TEST_F(MainWindowTest, ActivatingAgainOnTheSamePortKeepsConnectionsAndRestoresThePassword) {
  TformMenuPrincipal& w = Window();
  const int port = ActivateOnFreePort();
  auto client = Connect(port, 0);
  // The password and the host name are spoiled first, so that their return can only come from the
  // second activation.
  ModeratorPassword = "otra";
  w.Edit1->clear();

  EXPECT_TRUE(Press(w.Button1).empty());
  EXPECT_EQ(w.Edit1->text().toStdString(), HostName());
  EXPECT_EQ(ModeratorPassword, "brumal");
  // The port box still says "0", yet the server stays on the port it has instead of taking another
  // free one.
  EXPECT_EQ(Socket().BoundPort(), port);
  // The connected client is told nothing, although the password it was greeted with has been set
  // again.
  EXPECT_EQ(Hex(client->ReadFor(100ms)), "");
  EXPECT_FALSE(client->PeerClosed());
}

TEST_F(MainWindowTest, ChangingThePortWhileActiveIsReportedAndKeepsListening) {
  TformMenuPrincipal& w = Window();
  const int port = ActivateOnFreePort();
  ModeratorPassword = "otra";
  // "1" is a valid port, so it passes the conversion and the range check and is refused only
  // because the server is listening.
  w.Edit2->setText(QStringLiteral("1"));

  ExpectFailureBox(Press(w.Button1), QStringLiteral("Can't change value while socket is active."));
  EXPECT_TRUE(Socket().Active());
  EXPECT_EQ(Socket().BoundPort(), port);
  // The refused activation did not get as far as setting the password back to "brumal".
  EXPECT_EQ(ModeratorPassword, "otra");
  // A new client is still accepted on the old port and greeted with "otra", since Connect expects
  // the password in force at that moment.
  Connect(port, 0);
}

// Socket events go on while a report is open, and may fail too: their reports must not pile up
// boxes over the one the operator has not answered yet.
TEST_F(MainWindowTest, AFailureRaisedWhileAReportIsOpenIsNotShownInASecondBox) {
  TformMenuPrincipal& w = Window();
  w.Edit2->setText(QStringLiteral("abc"));
  {
    bool reportOpenMeanwhile = false;
    // The callback runs while the first box is open, as reportOpenMeanwhile confirms, and raises a
    // second failure at that point. The block ends this watcher before Press creates its own.
    ModalBoxWatcher watcher([&] {
      reportOpenMeanwhile = w.Reporter().ReportOpen();
      w.Server().RunOperatorAction([] { throw Failure("List index out of bounds (7)"); });
    });
    w.Button1->click();
    EXPECT_TRUE(reportOpenMeanwhile);
    SCOPED_TRACE("first report");
    // One box with the first text: the failure raised in the meantime neither opened another nor
    // replaced what the operator was reading.
    ExpectFailureBox(watcher.boxes, QStringLiteral("'abc' is not a valid integer value."));
  }

  // Once the box is answered, the next failure has a box of its own.
  EXPECT_FALSE(w.Reporter().ReportOpen());
  w.Edit2->setText(QStringLiteral("xyz"));
  SCOPED_TRACE("next report");
  ExpectFailureBox(Press(w.Button1), QStringLiteral("'xyz' is not a valid integer value."));
}

struct OpenCase {
  const char* description;
  const char* buttonName;
  const char* windowName;
};

class OpenModerationWindowTest : public MainWindowTest,
                                 public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModerationWindowTest, ShowsTheOneWindowWithoutModality) {
  const OpenCase& c = GetParam();
  TformMenuPrincipal& w = Window();
  w.show();
  auto* button = w.findChild<QPushButton*>(QString::fromUtf8(c.buttonName));
  ASSERT_NE(button, nullptr);
  // Counts the windows by object name, so a button that built a new window at each press would
  // show up as 2.
  auto countWindows = [&] {
    int count = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == QString::fromUtf8(c.windowName)) ++count;
    }
    return count;
  };

  // The second press finds the window already open and must show that same one again.
  for (int press = 0; press < 2; ++press) {
    EXPECT_TRUE(Press(button).empty());
    QWidget* shown = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == QString::fromUtf8(c.windowName)) shown = top;
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->windowModality(), Qt::NonModal);
    // With no modal window active, the operator can go on using the main window beside this one.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(countWindows(), 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isEnabled());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenModerationWindowTest,
                         ::testing::Values(OpenCase{"moderator", "Button4", "formModerador"},
                                           OpenCase{"moderator_password", "Button5",
                                                    "formContrasenaModerador"}),
                         support::RowName);

TEST_F(MainWindowTest, CerrarEndsTheEventLoopWithoutClosingTheWindow) {
  TformMenuPrincipal& w = Window();
  w.show();
  // The click has to happen inside the loop, because a request to exit made before exec() has
  // started has no effect.
  QTimer::singleShot(0, w.Button3, &QPushButton::click);
  EXPECT_EQ(RunEventLoop(), 0);
  // Carries out any deletion still waiting in the queue. Without it the window could be condemned
  // already and still pass the checks below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // FormClose did not run: the window is still there and shown.
  ASSERT_EQ(formMenuPrincipal, &w);
  EXPECT_TRUE(w.isVisible());
  EXPECT_NE(formModerador, nullptr);
  EXPECT_NE(formContrasenaModerador, nullptr);
}

TEST_F(MainWindowTest, ClosingTheMainWindowReleasesTheWindowsAndClosesConnectionsSilently) {
  const int port = ActivateOnFreePort();
  auto client = Connect(port, 0);
  Window().show();
  formModerador->show();

  ModalBoxWatcher watcher;
  // Closing from within the loop lets the window's own close handling end it with 0; the limit of
  // RunEventLoop would give -1.
  QTimer::singleShot(0, &Window(), [] { formMenuPrincipal->close(); });
  EXPECT_EQ(RunEventLoop(), 0);
  ASSERT_EQ(watcher.boxes.size(), 1u);
  EXPECT_EQ(watcher.boxes.front().text,
            QStringLiteral("Hay 1 usuario conectado. ¿Cerrar el servidor?"));
  // The windows are released by deferred deletion, which no longer happens by itself once the loop
  // has ended; the three null checks need it done.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(formMenuPrincipal, nullptr);
  EXPECT_EQ(formContrasenaModerador, nullptr);
  EXPECT_EQ(formModerador, nullptr);

  // The client outlives the windows, so it can still see that their release closed its connection,
  // and without a last message.
  EXPECT_TRUE(client->ClosedByPeer(5s));
  EXPECT_EQ(Hex(client->Received()), "");
}

// Does without the fixture because RunWindowed creates the windows itself, so the registry is
// reset here at both ends.
TEST(RunWindowedTest, ShowsTheMainWindowAloneAndEndsWithCerrarClosingConnections) {
  ResetRegistry();
  bool mainShown = false;
  bool moderationHidden = false;
  std::string received;  // by a client of the main window's server, while the windows ran
  std::unique_ptr<LoopbackClient> client;
  QObject context;
  // Fires once RunWindowed has entered its event loop; before that call the windows do not exist.
  // The whole scenario runs in this one callback, whose last click ends the loop.
  QTimer::singleShot(0, &context, [&] {
    mainShown = formMenuPrincipal != nullptr && formMenuPrincipal->isVisible() &&
                formMenuPrincipal->windowTitle() == QStringLiteral("Velmira Servidor de Chat");
    moderationHidden = formModerador != nullptr && !formModerador->isVisible() &&
                       formContrasenaModerador != nullptr && !formContrasenaModerador->isVisible();
    formMenuPrincipal->Edit2->setText(QStringLiteral("0"));
    formMenuPrincipal->Button1->click();
    const int port = formMenuPrincipal->Server().ServerSocket1().BoundPort();
    client = std::make_unique<LoopbackClient>(port, InThisThread());
    // The length is taken from the encoded text, in which ô and § are one byte each: 10 bytes here
    // and 8 for the new password's message.
    received = client->ReadExactly(Wire("5ô0§brumal").size(), 5s);
    // The password window changes the password that the main window's server hands out.
    formContrasenaModerador->Edit3->setText(QStringLiteral("brumal"));
    formContrasenaModerador->Edit1->setText(QStringLiteral("nueva"));
    formContrasenaModerador->Edit2->setText(QStringLiteral("nueva"));
    formContrasenaModerador->Button1->click();
    received += client->ReadExactly(Wire("13ônueva").size(), 5s);
    formMenuPrincipal->Button3->click();
  });
  QObject guard;
  QTimer::singleShot(10000, &guard, [] { QCoreApplication::exit(-1); });

  const ModalBoxWatcher watcher;  // answers the question before the end
  EXPECT_EQ(RunWindowed(*qApp, ServerSettings{}), 0);
  EXPECT_TRUE(mainShown);
  EXPECT_TRUE(moderationHidden);
  EXPECT_EQ(Hex(received), Hex(Wire("5ô0§brumal13ônueva")));
  EXPECT_EQ(formMenuPrincipal, nullptr);
  EXPECT_EQ(formContrasenaModerador, nullptr);
  EXPECT_EQ(formModerador, nullptr);
  // The client is still null if the callback did not get that far, and the next line would then
  // follow a null pointer.
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->ClosedByPeer(5s));
  ResetRegistry();
}

// The server's log lines while it lives.
class CapturedLog {
 public:
  // The handler found in place is kept, to be put back at the end. The list is shared by all
  // instances, so lines left by an earlier capture are cleared.
  CapturedLog() : previous_(qInstallMessageHandler(&CapturedLog::Keep)) { lines_.clear(); }
  ~CapturedLog() { qInstallMessageHandler(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool Has(const QString& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  static void Keep(QtMsgType, const QMessageLogContext&, const QString& message) {
    lines_.push_back(message);
  }
  // Static because Qt takes a plain function as its handler, with no object passed along. Two
  // captures at the same time would therefore share one list.
  static inline std::vector<QString> lines_;
  QtMessageHandler previous_;
};

// One way of pressing Button3: how many clients are connected, how the question is answered, and
// whether the program then ends.
struct EndCase {
  const char* description;
  int connections;
  QMessageBox::StandardButton answer;
  QString question;  // empty: none is asked
  bool ends;
};

class EndTest : public MainWindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, CerrarAsksWhileConnectionsAreOpenAndLogsTheDeactivation) {
  const EndCase& c = GetParam();
  TformMenuPrincipal& w = Window();
  w.show();
  const int port = ActivateOnFreePort();
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int slot = 0; slot < c.connections; ++slot) clients.push_back(Connect(port, slot));

  // Begins after the activation and the connections, so it holds only what is logged from the
  // press of Button3 on.
  const CapturedLog log;
  ModalBoxWatcher watcher({}, 20000, c.answer);
  QTimer::singleShot(0, w.Button3, &QPushButton::click);
  // In the cancelled case nothing else ends the loop, so the time limit is the expected end: 500
  // ms and -1. Where the program should end, the 10 seconds are only a bound for a failure.
  EXPECT_EQ(RunEventLoop(c.ends ? 10000 : 500), c.ends ? 0 : -1);

  if (c.question.isEmpty()) {
    EXPECT_TRUE(watcher.boxes.empty());
  } else {
    ASSERT_EQ(watcher.boxes.size(), 1u);
    EXPECT_EQ(watcher.boxes.front().text, c.question);
    EXPECT_EQ(watcher.boxes.front().icon, QMessageBox::Question);
    EXPECT_EQ(watcher.boxes.front().buttons.size(), 2u);
  }
  // After a cancel the server must still be listening, with its clients connected and no
  // deactivation in the log.
  EXPECT_EQ(Socket().Active(), !c.ends);
  EXPECT_EQ(
      log.Has(QStringLiteral("deactivated: port %1 closed, every connection dropped").arg(port)),
      c.ends);
  for (auto& client : clients) {
    if (c.ends) {
      EXPECT_TRUE(client->ClosedByPeer(5s));
      EXPECT_EQ(Hex(client->Received()), "");
    } else {
      EXPECT_FALSE(client->ClosedByPeer(50ms));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndTest,
    ::testing::Values(EndCase{"nobody_connected_ends_at_once", 0, QMessageBox::Ok, QString(), true},
                      EndCase{"one_connection_confirmed", 1, QMessageBox::Ok,
                              QStringLiteral("Hay 1 usuario conectado. ¿Cerrar el servidor?"),
                              true},
                      EndCase{"two_connections_cancelled_keep_serving", 2, QMessageBox::Cancel,
                              QStringLiteral("Hay 2 usuarios conectados. ¿Cerrar el servidor?"),
                              false}),
    support::RowName);

TEST_F(MainWindowTest, StatusLineSaysWhatTheServerDoesAndKeepsAFailure) {
  TformMenuPrincipal& w = Window();
  const int webPort = support::FreeLoopbackPort();
  w.Server().SetWebPort(webPort);
  const int port = ActivateOnFreePort();
  EXPECT_EQ(w.StatusBar1->currentMessage(),
            QStringLiteral("Escuchando en el puerto %1 · Página web: http://%2:%3/")
                .arg(port)
                .arg(QString::fromStdString(HostName()))
                .arg(webPort));

  w.Edit2->setText(QStringLiteral("1"));
  ExpectFailureBox(Press(w.Button1), QStringLiteral("Can't change value while socket is active."));
  // The box has been answered by now, but the status line keeps its text until the next press
  // changes the state.
  EXPECT_EQ(w.StatusBar1->currentMessage(),
            QStringLiteral("Can't change value while socket is active."));

  EXPECT_TRUE(Press(w.Button2).empty());
  EXPECT_EQ(w.StatusBar1->currentMessage(), QStringLiteral("Detenido"));
  // With the web port at 0 the status line leaves out the part about the page, as the last check
  // shows.
  w.Server().SetWebPort(0);
  w.Edit2->setText(QStringLiteral("0"));
  EXPECT_TRUE(Press(w.Button1).empty());
  EXPECT_EQ(w.StatusBar1->currentMessage(),
            QStringLiteral("Escuchando en el puerto %1").arg(Socket().BoundPort()));
}

// One row is one user: with more users than the lists show, scrolling or selecting in any of the
// three keeps the same user's rows side by side; and the lists grow with the window.
TEST_F(MainWindowTest, TheThreeListsScrollSelectAndGrowAsOne) {
  TformMenuPrincipal& w = Window();
  // The rows are put straight into the columns, so thirty users need no connections.
  for (int user = 0; user < 30; ++user) {
    const std::string n = std::to_string(user);
    w.AppendToColumn(UserColumn::Name, "Name " + n);
    w.AppendToColumn(UserColumn::Nick, "nick" + n);
    w.AppendToColumn(UserColumn::Pc, "pc" + n);
  }
  w.show();
  // The scroll range and the item positions are meaningful only once the window has been laid out
  // and shown.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QListWidget* lists[] = {w.ListBox1, w.ListBox2, w.ListBox3};
  // Rows are side by side when the scroll positions agree and the given row has the same top in
  // each list. `after` names the step in a failure's trace.
  const auto expectRowsSideBySide = [&](int row, const char* after) {
    SCOPED_TRACE(after);
    const int top = w.ListBox2->visualItemRect(w.ListBox2->item(row)).top();
    for (QListWidget* list : lists) {
      EXPECT_EQ(list->verticalScrollBar()->value(), w.ListBox2->verticalScrollBar()->value());
      EXPECT_EQ(list->visualItemRect(list->item(row)).top(), top);
    }
  };

  // With too few rows the value 10 below would be cut down to the maximum, and the scrolling would
  // prove little.
  ASSERT_GT(w.ListBox2->verticalScrollBar()->maximum(), 10) << "more rows than the lists show";
  w.ListBox2->verticalScrollBar()->setValue(10);
  expectRowsSideBySide(12, "scrolling the nick list");
  w.ListBox3->scrollToBottom();
  expectRowsSideBySide(29, "scrolling the PC list");
  w.ListBox1->setCurrentRow(6);
  for (QListWidget* list : lists) EXPECT_EQ(list->currentRow(), 6);
  expectRowsSideBySide(6, "selecting in the name list");

  // The margins are taken before the resize, because the buttons must keep their distance from the
  // right and the bottom edge.
  const int rightMargin = w.width() - w.Button3->geometry().right();
  const int bottomMargin = w.height() - w.Button1->geometry().bottom();
  w.resize(w.width() + 300, w.height() + 150);
  for (QListWidget* list : lists) {
    // The extra width of 300 is shared by the three lists, 100 each, giving 253. The extra height
    // of 150 goes to each in full, giving 344.
    EXPECT_EQ(list->width(), 153 + 100);
    EXPECT_EQ(list->height(), 194 + 150);
    EXPECT_TRUE(w.GroupBox1->contentsRect().contains(list->geometry()));
  }
  // right() is the last column inside the rectangle, so being less than the next list's x means
  // that the two do not overlap.
  EXPECT_LT(w.ListBox1->geometry().right(), w.ListBox2->x());
  EXPECT_LT(w.ListBox2->geometry().right(), w.ListBox3->x());
  EXPECT_EQ(w.width() - w.Button3->geometry().right(), rightMargin);
  EXPECT_EQ(w.height() - w.Button1->geometry().bottom(), bottomMargin);
  // bottom() is the last row of pixels inside, hence height - 1: the status line still ends at the
  // window's lower edge.
  EXPECT_EQ(w.StatusBar1->geometry().bottom(), w.height() - 1);
  expectRowsSideBySide(6, "after growing");
}

// The port text of the command line, else of the setting file, is the one in the port box.
struct PortBoxCase {
  const char* description;
  std::vector<std::string> arguments;
  std::string settingLine;
  QString portBox;
};

class PortBoxTest : public MainWindowTest, public ::testing::WithParamInterface<PortBoxCase> {};

TEST_P(PortBoxTest, ShowsThePortOfTheCommandLineOrTheSetting) {
  const PortBoxCase& c = GetParam();
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString file = directory.filePath(QStringLiteral("velmira-server.ini"));
  {
    // The surrounding block closes the file, which writes out its content before the settings are
    // read from it.
    QFile setting(file);
    ASSERT_TRUE(setting.open(QIODevice::WriteOnly));
    setting.write(("[General]\n" + c.settingLine).c_str());
  }
  std::vector<std::string> arguments = {"velmira-server", "--config", file.toStdString()};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings themselves, so they are taken only after the last argument
  // has been added; a growing vector would move the strings.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  Options options;
  // No value means that the command line gave no reason to stop and the start can go on with
  // `options`.
  ASSERT_EQ(ReadCommandLine(static_cast<int>(argv.size()), argv.data(), options), std::nullopt);
  const auto settings = LoadOptionsSettings(options);
  ASSERT_TRUE(settings.has_value());

  // The old windows are released before new ones are built. The assignment alone would create the
  // second set while the first still exists, and both use the same global pointers.
  windows_.reset();
  windows_ = std::make_unique<OperatorWindows>(*settings);
  EXPECT_EQ(Window().Edit2->text(), c.portBox);
}

// The setting "$7D0" has to appear as it was written, not turned into a decimal number. The last
// row gives both sources different ports, so it shows which one wins.
INSTANTIATE_TEST_SUITE_P(
    Table, PortBoxTest,
    ::testing::Values(PortBoxCase{"default", {}, "", QStringLiteral("200")},
                      PortBoxCase{"setting", {}, "Port=$7D0\n", QStringLiteral("$7D0")},
                      PortBoxCase{"option_over_setting",
                                  {"--port", "2031"},
                                  "Port=2040\n",
                                  QStringLiteral("2031")}),
    support::RowName);

TEST_F(MainWindowTest, StandardButtonsReadSpanishWhereTheTranslationsAreInstalled) {
  if (!InstallSpanishTranslations()) {
    GTEST_SKIP() << "Qt's Spanish translations (qt6-translations-l10n) are not installed";
  }
  const int port = ActivateOnFreePort();
  auto client = Connect(port, 0);
  // Cancel leaves the server running. The button can be clicked without an event loop here,
  // because the box runs one of its own until it is answered.
  ModalBoxWatcher watcher({}, 20000, QMessageBox::Cancel);
  Window().Button3->click();
  ASSERT_EQ(watcher.boxes.size(), 1u);
  std::vector<QString> buttons = watcher.boxes.front().buttons;
  // The order of the buttons in a box depends on the platform's style, so they are sorted before
  // the comparison.
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<QString>{"Aceptar", "Cancelar"}));
}

}  // namespace
}  // namespace velmira
