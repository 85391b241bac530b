// The chat page that the server serves, in a real headless browser, chatting with raw TCP
// clients through the real server: public and private text both ways, the list of users, a
// nick that is markup, text that Windows-1252 cannot carry, the log that keeps to its foot, a
// hidden tab's count and notifications, typed commands, and connecting again after a restart but
// not after a removal. Screenshots of the page go to the build's test-artifacts/browser folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebDriver.h"
#include "support/Certificates.h"
#include "support/LoopbackClient.h"
#include "support/ServerProcess.h"
#include "support/WebSocketClient.h"
#include "support/WireMessages.h"

namespace velmira::e2e {
namespace {

using namespace std::chrono_literals;
using support::DefaultPassword;
using support::ExpectReceives;
using support::FreeLoopbackPort;
using support::JoinAs;
using support::LoopbackClient;
using support::Message;
using support::NickList;
using support::PrivateTextCommand;
using support::PrivateTextOut;
using support::RunServer;
using support::ServerOptions;
using support::ServerProcess;
using support::SlotAssign;
using support::UserJoined;
using support::UserLeft;
using support::Wire;

const std::filesystem::path Artifacts = VELMIRA_BROWSER_ARTIFACTS;

// The Enter and Tab keys, as WebDriver types them.
const std::string Enter = "\xEE\x80\x87";  // U+E007
const std::string Tab = "\xEE\x80\x84";    // U+E004

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ChromiumBinary) || !std::filesystem::exists(ChromedriverBinary)) {
      GTEST_SKIP() << "needs " << ChromiumBinary << " and " << ChromedriverBinary
                   << " (Debian packages chromium and chromium-driver)";
    }
    std::filesystem::create_directories(Artifacts);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    controlDirectory = std::filesystem::temp_directory_path() /
                       ("velmira-browser-" + std::to_string(::getpid()) + "-" + test->name());
    std::filesystem::create_directories(controlDirectory);
    webPort = FreeLoopbackPort();
    StartServer();
    page = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    browser = std::make_unique<WebDriver>(Artifacts / (std::string(test->name()) + "-driver.log"));
  }

  void TearDown() override {
    browser.reset();
    server.reset();
    std::filesystem::remove_all(controlDirectory);
  }

  // The server, on the same web port each time, with a control socket, and `more` arguments.
  void StartServer(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--web-port", std::to_string(webPort), "--control",
                                          ControlSocket()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    server = std::make_unique<ServerProcess>(ServerOptions{.arguments = arguments});
  }

  std::string ControlSocket() const { return (controlDirectory / "control").string(); }

  // How far the log's foot is below its view, in pixels.
  double FootGap() {
    return browser
        ->Run(
            "const log = document.getElementById('log');"
            "return log.scrollHeight - log.scrollTop - log.clientHeight;")
        .toDouble();
  }

  // Makes the page's tab look hidden, or shown again, as a browser tells it.
  void SetHidden(bool hidden) {
    const std::string value = hidden ? "true" : "false";
    const std::string state = hidden ? "'hidden'" : "'visible'";
    browser->Run("Object.defineProperty(document, 'hidden', {value: " + value +
                 ", configurable: true});"
                 "Object.defineProperty(document, 'visibilityState', {value: " +
                 state +
                 ", configurable: true});"
                 "document.dispatchEvent(new Event('visibilitychange'));");
  }

  // A TCP client that connects as the next slot and joins; `nicks` is the list it receives.
  std::unique_ptr<LoopbackClient> TcpJoin(int slot, const std::string& nick,
                                          const std::vector<std::string>& nicks) {
    auto client = std::make_unique<LoopbackClient>(server->Port());
    ExpectReceives(*client, SlotAssign(slot, DefaultPassword));
    client->Send(JoinAs(nick));
    ExpectReceives(*client, NickList(nicks));
    return client;
  }

  // Opens the page and joins with its form, from the keyboard alone: the nick's box has the
  // focus, Tab leads to the full name's, Enter joins. The chat shows once the server has the
  // page in. `beforeJoining` runs in the page once it is open.
  void JoinPage(const std::string& nick, const std::string& fullName, const char* screenshot,
                const std::string& beforeJoining = "") {
    browser->Open(page);
    if (!beforeJoining.empty()) browser->Run(beforeJoining);
    const std::string pc = browser->Find("#join-pc");
    EXPECT_TRUE(browser->Property(pc, "value").starts_with("web ")) << "the PC name's default";
    EXPECT_EQ(browser->Active(), browser->Find("#join-nick"));
    browser->Type(browser->Active(), nick + Tab);
    EXPECT_EQ(browser->Active(), browser->Find("#join-name"));
    browser->Type(browser->Active(), fullName);
    Save(screenshot);
    browser->Type(browser->Active(), Enter);
    ASSERT_TRUE(Eventually([&] { return browser->Displayed(browser->Find("#chat")); }))
        << "the page did not join";
  }

  // The users as the page lists them, slot by slot.
  std::vector<std::string> Users() {
    std::vector<std::string> users;
    for (const auto& option : browser->FindAll("#users option")) {
      users.push_back(browser->Property(option, "textContent"));
    }
    return users;
  }

  bool ListShows(const std::vector<std::string>& users) {
    return Eventually([&] { return Users() == users; });
  }

  // Whether the conversation shows a line with `text` (UTF-8) within the limit.
  bool LogShows(const std::string& text) {
    return Eventually(
        [&] { return browser->Text(browser->Find("#log")).find(text) != std::string::npos; });
  }

  // Console errors: none is expected, not even for a missing site icon.
  std::vector<std::string> PageErrors() { return browser->ConsoleErrors(); }

  void Save(const char* name) {
    std::ofstream(Artifacts / name, std::ios::binary) << browser->Screenshot();
  }

  std::filesystem::path controlDirectory;
  int webPort = 0;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WebDriver> browser;
  std::string page;
};

// The page over HTTPS, and the chat over wss:// from it, with a certificate made for the test.
TEST_F(BrowserTest, PageOverHttpsChatsWithTcpClients) {
  std::string why;
  const support::CertificateFiles files =
      support::MakeCertificate(controlDirectory.string(), "page", why);
  if (files.certificate.empty()) GTEST_SKIP() << why;
  server.reset();
  StartServer({"--web-certificate", files.certificate, "--web-private-key", files.privateKey});
  page = "https://127.0.0.1:" + std::to_string(webPort) + "/";
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  JoinPage("Web", "Usuaria Web", "https-join.png");
  ExpectReceives(*ana, UserJoined("Web"));
  browser->Type(browser->Find("#public-text"), "hola por HTTPS" + Enter);
  ExpectReceives(*ana, Wire("3ôWeb: hola por HTTPS"));
  ana->Send(Wire("2ôAna: te leo"));
  EXPECT_TRUE(LogShows("Ana: te leo"));
}

TEST_F(BrowserTest, PageChatsWithTcpClientsPubliclyAndPrivately) {
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  JoinPage("Web", "Usuaria Web", "join-wide.png");
  ExpectReceives(*ana, UserJoined("Web"));
  EXPECT_EQ(browser->Active(), browser->Find("#public-text")) << "joined, the keyboard types text";
  auto bea = TcpJoin(2, "Bea", {"Ana", "Web", "Bea"});
  ExpectReceives(*ana, UserJoined("Bea"));
  EXPECT_TRUE(ListShows({"Ana", "Web (tú)", "Bea"})) << "the list kept from S4 and S2";

  // Public text from the page reaches everyone, labelled with its nick, in Windows-1252.
  browser->Type(browser->Find("#public-text"), "hola a todos, ¿qué tal? €" + Enter);
  for (auto* client : {ana.get(), bea.get()}) {
    ExpectReceives(*client, Wire("3ôWeb: hola a todos, ¿qué tal? €"));
  }
  EXPECT_TRUE(LogShows("Web: hola a todos, ¿qué tal? €"));

  // Public text from a TCP client reaches the page.
  ana->Send(Wire("2ôAna: muy bien, ñandú “sí” — Œ"));
  for (auto* client : {ana.get(), bea.get()}) {
    ExpectReceives(*client, Wire("3ôAna: muy bien, ñandú “sí” — Œ"));
  }
  EXPECT_TRUE(LogShows("Ana: muy bien, ñandú “sí” — Œ"));

  // Private text both ways between the page and Ana.
  browser->Click(browser->FindAll("#users option").at(0));
  browser->Type(browser->Find("#private-text"), "sólo para ti" + Enter);
  ExpectReceives(*ana, PrivateTextOut("Web", Wire("sólo para ti")));
  EXPECT_TRUE(LogShows("[privado para Ana, enviado] sólo para ti"));
  ana->Send(PrivateTextCommand(0, "Web", Wire("recibido, gracias")));
  EXPECT_TRUE(LogShows("[privado de Ana] recibido, gracias"));

  // The profile of the chosen user, answered to the page alone.
  browser->Click(browser->Find("#profile"));
  EXPECT_TRUE(LogShows("Nombre completo de Ana: Ana Full Name"));
  EXPECT_TRUE(LogShows("Nombre PC de Ana: Ana-pc"));

  // A character that Windows-1252 lacks is named, the line stays typed and nothing is sent.
  const std::string omega = "\xCE\xA9 es omega";  // U+03A9
  const std::string box = browser->Find("#public-text");
  browser->Type(box, omega + Enter);
  EXPECT_TRUE(Eventually([&] {
    return browser->Text(browser->Find("#chat-error")).find("U+03A9") != std::string::npos;
  })) << "the refusal names the character";
  EXPECT_EQ(browser->Property(box, "value"), omega);

  // Bea saw none of the private text, the profile or the refused line; nor did Ana beyond hers.
  EXPECT_EQ(bea->ReadFor(300ms), "");
  EXPECT_EQ(ana->ReadFor(0ms), "");
  Save("chat-wide.png");
  browser->Resize(390, 844);
  Save("chat-phone.png");

  // Leaving: C5 renumbers Bea, the close reaches both; the page offers to connect again.
  browser->Click(browser->Find("#leave"));
  ExpectReceives(*bea, SlotAssign(1, DefaultPassword));
  for (auto* client : {ana.get(), bea.get()}) ExpectReceives(*client, UserLeft(1, 2));
  EXPECT_TRUE(Eventually([&] { return browser->Displayed(browser->Find("#reconnect")); }));
  Save("closed-phone.png");

  // It connects again when asked to, and only then.
  EXPECT_EQ(ana->ReadFor(500ms), "") << "no connection made without the button";
  browser->Click(browser->Find("#reconnect"));
  for (auto* client : {ana.get(), bea.get()}) ExpectReceives(*client, UserJoined("Web"));
  EXPECT_TRUE(ListShows({"Ana", "Bea", "Web (tú)"}));
  EXPECT_EQ(PageErrors(), std::vector<std::string>{}) << "nothing refused, nothing failed";
}

// What was said before the page joined shows above the live chat, under a divider, each line
// marked "antes" with the time it was said, as text; what is said after the join is live.
TEST_F(BrowserTest, EarlierPublicTextsShowAboveTheLiveChatMarkedAsEarlier) {
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  const std::vector<std::string> earlier = {"Ana: primero", "Ana: <b>negrita</b> “sí”"};
  for (const std::string& text : earlier) {
    ana->Send(Wire("2ô" + text));
    ExpectReceives(*ana, Wire("3ô" + text));
  }
  JoinPage("Web", "Usuaria Web", "earlier-join.png");
  ExpectReceives(*ana, UserJoined("Web"));
  ana->Send(Wire("2ôAna: ahora"));
  ASSERT_TRUE(LogShows("Ana: ahora"));
  Save("earlier-wide.png");

  const QJsonArray rows =
      browser
          ->Run(
              "return [...document.querySelectorAll('#log > li')].map((li) => {"
              "  const time = li.querySelector('time');"
              "  return [li.className, li.textContent, time ? time.dateTime : ''];"
              "});")
          .toArray();
  ASSERT_EQ(rows.size(), 5) << QJsonDocument(rows).toJson().toStdString();
  const auto row = [&](int i, int field) {
    return rows[i].toArray()[field].toString().toStdString();
  };
  EXPECT_EQ(row(0, 0), "divider");
  EXPECT_EQ(row(0, 1), "Mensajes anteriores");
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row(i, 0), "entry public earlier");
    EXPECT_TRUE(row(i, 1).ends_with("antes " + earlier[static_cast<std::size_t>(i - 1)]))
        << row(i, 1);
    const QDateTime said = QDateTime::fromString(QString::fromStdString(row(i, 2)), Qt::ISODate);
    EXPECT_LE(std::abs(said.secsTo(now)), 60) << row(i, 2);
  }
  EXPECT_EQ(row(3, 0), "entry notice");
  EXPECT_TRUE(row(3, 1).ends_with("Has entrado como Web.")) << row(3, 1);
  EXPECT_EQ(row(4, 0), "entry public");
  EXPECT_TRUE(browser->FindAll("#log b").empty()) << "no markup was made from earlier text";
  EXPECT_EQ(PageErrors(), std::vector<std::string>{});
}

// After a lost connection the page joins again by itself and, of what was said before, shows
// only what it had not shown yet: each text once.
TEST_F(BrowserTest, ReconnectionShowsOnlyTheEarlierTextsItMissed) {
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  ana->Send(Wire("2ôAna: uno"));
  ExpectReceives(*ana, Wire("3ôAna: uno"));
  // The page's WebSockets, kept where the test can close one as a lost link would.
  JoinPage("Web", "Usuaria Web", "missed-join.png",
           "const Native = window.WebSocket;"
           "window.openSockets = [];"
           "window.WebSocket = class extends Native {"
           "  constructor(...args) { super(...args); window.openSockets.push(this); }"
           "};");
  ana->Send(Wire("2ôAna: dos"));
  ASSERT_TRUE(LogShows("Ana: dos"));
  browser->Run("window.openSockets[0].close();");
  ASSERT_TRUE(Eventually([&] { return browser->Displayed(browser->Find("#countdown")); }));
  ana->Send(Wire("2ôAna: tres"));
  ASSERT_TRUE(Eventually(
      [&] { return browser->Run("return window.openSockets.length;").toInt() == 2; }, 10s));
  ASSERT_TRUE(LogShows("Ana: tres"));
  Save("missed-wide.png");

  const std::string log = browser->Text(browser->Find("#log"));
  for (const std::string text : {"Ana: uno", "Ana: dos", "Ana: tres"}) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << text << " in\n" << log;
  }
  EXPECT_EQ(browser->FindAll("#log .earlier").size(), 2u) << log;
  EXPECT_EQ(PageErrors(), std::vector<std::string>{});
}

TEST_F(BrowserTest, MarkupInNicksAndTextShowsAsLiteralText) {
  JoinPage("Web", "Usuaria Web", "join-before-hostile.png");
  const std::string hostile = "<img src=x onerror=alert(1)>";
  auto intruder = TcpJoin(1, hostile, {"Web", hostile});
  EXPECT_TRUE(ListShows({"Web (tú)", hostile}));
  EXPECT_TRUE(LogShows(hostile + " ha entrado en el chat."));

  const std::string markup = "<b>negrita</b><script>alert(2)</script>";
  intruder->Send(Message(2, hostile + ": " + markup));
  ExpectReceives(*intruder, Message(3, hostile + ": " + markup));
  EXPECT_TRUE(LogShows(hostile + ": " + markup));
  intruder->Send(PrivateTextCommand(1, "Web", "<img src=y onerror=alert(3)>"));
  EXPECT_TRUE(LogShows("[privado de " + hostile + "] <img src=y onerror=alert(3)>"));

  EXPECT_TRUE(browser->FindAll("img").empty()) << "no markup was made from received text";
  EXPECT_TRUE(browser->FindAll("#log b, #log script").empty());
  EXPECT_EQ(browser->AlertText(), std::nullopt);
  EXPECT_EQ(PageErrors(), std::vector<std::string>{});
  Save("hostile-wide.png");

  // A nick change goes out as C6 and comes back to the page in S11, like everyone's.
  browser->Type(browser->Find("#new-nick"), "Otra" + Enter);
  ExpectReceives(*intruder, Wire("11ôô0§Otra"));
  EXPECT_TRUE(ListShows({"Otra (tú)", hostile}));
  EXPECT_TRUE(LogShows("Ahora te llamas Otra."));
  const std::string shown = browser->Text(browser->Find("body"));
  EXPECT_EQ(shown.find(DefaultPassword), std::string::npos)
      << "the moderator password stays hidden";
}

// The log keeps to its foot when the page gets shorter (a phone's keyboard opening), stays where
// the user scrolled it to when a message comes, with a notice that new ones are below, and goes
// back to its foot after one's own message.
TEST_F(BrowserTest, LogKeepsToItsFootThroughAResizeAndAfterOwnMessages) {
  browser->Resize(390, 844);
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  JoinPage("Web", "Usuaria Web", "follow-join-phone.png");
  ExpectReceives(*ana, UserJoined("Web"));
  for (int i = 0; i < 40; ++i) {
    const std::string line = Wire("Ana: línea " + std::to_string(i));
    ana->Send(Message(2, line));
    ExpectReceives(*ana, Message(3, line));
  }
  EXPECT_TRUE(LogShows("Ana: línea 39"));
  EXPECT_TRUE(Eventually([&] { return FootGap() < 2; })) << FootGap();

  browser->Resize(390, 500);
  EXPECT_TRUE(Eventually([&] { return FootGap() < 2; }))
      << "the log left its foot when the page got shorter: " << FootGap();
  const std::string news = browser->Find("#news");
  EXPECT_FALSE(browser->Displayed(news));
  Save("follow-short-phone.png");

  browser->Run("document.getElementById('log').scrollTop = 0;");
  ASSERT_TRUE(Eventually([&] { return FootGap() > 100; }));
  ana->Send(Wire("2ôAna: ¿sigues ahí?"));
  ExpectReceives(*ana, Wire("3ôAna: ¿sigues ahí?"));
  EXPECT_TRUE(LogShows("¿sigues ahí?"));
  EXPECT_TRUE(Eventually([&] { return browser->Displayed(news); }));
  EXPECT_EQ(browser->Text(news), "Mensajes nuevos ↓");
  EXPECT_EQ(browser->Run("return document.getElementById('log').scrollTop;").toDouble(), 0)
      << "a message moved the log the user had scrolled up";
  Save("follow-news-phone.png");

  browser->Type(browser->Find("#public-text"), "sí, aquí" + Enter);
  ExpectReceives(*ana, Wire("3ôWeb: sí, aquí"));
  EXPECT_TRUE(LogShows("Web: sí, aquí"));
  EXPECT_TRUE(Eventually([&] { return FootGap() < 2; })) << "one's own message stays hidden";
  EXPECT_FALSE(browser->Displayed(news));
  EXPECT_EQ(PageErrors(), std::vector<std::string>{});
}

// While the tab is hidden, its title counts what others sent, and what was for this user alone
// (private text, a poke) is notified too; the page asks for notifications only when the user
// joins, the one gesture it has, and the count goes when the tab shows again.
TEST_F(BrowserTest, HiddenTabCountsInItsTitleAndNotifiesWhatIsForItsUserAlone) {
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  // A stand-in for the browser's notifications, that grants them when asked.
  JoinPage("Web", "Usuaria Web", "notify-join-wide.png",
           "window.shown = []; window.asked = 0;"
           "window.Notification = function (title, options) { window.shown.push(options.body); };"
           "window.Notification.permission = 'default';"
           "window.Notification.requestPermission = () => {"
           "  window.asked += 1; window.Notification.permission = 'granted';"
           "  return Promise.resolve('granted'); };");
  ExpectReceives(*ana, UserJoined("Web"));
  EXPECT_EQ(browser->Run("return window.asked;").toInt(), 1);

  ana->Send(Wire("2ôAna: antes de irte"));
  ExpectReceives(*ana, Wire("3ôAna: antes de irte"));
  EXPECT_TRUE(LogShows("antes de irte"));
  EXPECT_EQ(browser->Title(), "Velmira Chat") << "counted while shown";

  SetHidden(true);
  ana->Send(Wire("2ôAna: hola"));
  ExpectReceives(*ana, Wire("3ôAna: hola"));
  ana->Send(PrivateTextCommand(0, "Web", Wire("sólo para ti")));
  EXPECT_TRUE(LogShows("[privado de Ana] sólo para ti"));  // a private text runs to its end
  ana->Send(Message(14, "Web"));
  EXPECT_TRUE(Eventually([&] { return browser->Title() == "(3) Velmira Chat"; }))
      << browser->Title();
  const QJsonValue shown = browser->Run("return window.shown;");
  std::vector<std::string> notified;
  for (const QJsonValue& body : shown.toArray()) notified.push_back(body.toString().toStdString());
  EXPECT_EQ(notified,
            (std::vector<std::string>{"[privado de Ana] sólo para ti", "Alguien te avisa."}));

  SetHidden(false);
  EXPECT_EQ(browser->Title(), "Velmira Chat");
}

// The public box takes the terminal client's commands: each does what it says; any other
// "/word" is refused where it was typed, and nothing goes to anyone.
TEST_F(BrowserTest, TypedCommandsDoWhatTheySayAndOthersAreRefusedInPlace) {
  auto ana = TcpJoin(0, "Ana", {"Ana"});
  JoinPage("Web", "Usuaria Web", "commands-join-wide.png");
  ExpectReceives(*ana, UserJoined("Web"));
  const std::string box = browser->Find("#public-text");

  browser->Type(box, "/msg ana nos vemos luego" + Enter);
  ExpectReceives(*ana, PrivateTextOut("Web", "nos vemos luego"));
  EXPECT_TRUE(LogShows("[privado para Ana, enviado] nos vemos luego"));
  EXPECT_EQ(browser->Property(box, "value"), "");

  browser->Type(box, "/quien Ana" + Enter);
  EXPECT_TRUE(LogShows("Nombre completo de Ana: Ana Full Name"));

  browser->Type(box, "/poke ana" + Enter);
  EXPECT_TRUE(Eventually([&] {
    return browser->Text(browser->Find("#chat-error")).find("/poke") != std::string::npos;
  })) << "the refusal names the command";
  EXPECT_EQ(browser->Property(box, "value"), "/poke ana") << "the line stays to be mended";
  browser->Run("document.getElementById('public-text').value = '';");
  browser->Type(box, "/msg nadie hola" + Enter);
  EXPECT_TRUE(Eventually([&] {
    return browser->Text(browser->Find("#chat-error")).find("nadie no está") != std::string::npos;
  }));
  browser->Run("document.getElementById('public-text').value = '';");
  EXPECT_EQ(ana->ReadFor(300ms), "") << "a refused command went out";

  browser->Type(box, "//hola, barra incluida" + Enter);
  ExpectReceives(*ana, Wire("3ôWeb: /hola, barra incluida"));

  browser->Type(box, "/nick Nueva" + Enter);
  ExpectReceives(*ana, Wire("11ôô1§Nueva"));
  EXPECT_TRUE(ListShows({"Ana", "Nueva (tú)"}));
  Save("commands-wide.png");
  EXPECT_EQ(PageErrors(), std::vector<std::string>{});
}

// After an unexpected close the page connects again by itself, counting down, with the nick it
// had last; a user the operator removed is told so and left out.
TEST_F(BrowserTest, ConnectsAgainAfterARestartWithItsLastNickButNotAfterARemoval) {
  JoinPage("Web", "Usuaria Web", "reconnect-join-wide.png");
  browser->Type(browser->Find("#new-nick"), "Nueva" + Enter);
  ASSERT_TRUE(ListShows({"Nueva (tú)"}));

  server->Stop();
  EXPECT_TRUE(Eventually([&] { return browser->Displayed(browser->Find("#countdown")); }));
  EXPECT_NE(browser->Text(browser->Find("#countdown")).find("Reconectando en"), std::string::npos);
  EXPECT_EQ(browser->Text(browser->Find("#reconnect")), "Conectar ahora");
  Save("reconnect-countdown-wide.png");
  StartServer();
  EXPECT_TRUE(Eventually([&] { return Users() == std::vector<std::string>{"Nueva (tú)"}; }, 40s))
      << "not back in the chat";
  auto ana = TcpJoin(1, "Ana", {"Nueva", "Ana"});

  const auto removal = RunServer({"control", "--socket", ControlSocket(), "remove", "Nueva"});
  EXPECT_EQ(removal.exitStatus, 0) << removal.err;
  EXPECT_TRUE(Eventually([&] {
    return browser->Text(browser->Find("#closed-text")) == "El operador te ha sacado del chat.";
  }));
  EXPECT_FALSE(browser->Displayed(browser->Find("#countdown")));
  EXPECT_EQ(browser->Text(browser->Find("#reconnect")), "Conectar de nuevo");
  EXPECT_EQ(ana->ReadFor(3s).find(UserJoined("Nueva")), std::string::npos)
      << "connected again after a removal";
  Save("removed-wide.png");
}

}  // namespace
}  // namespace velmira::e2e
