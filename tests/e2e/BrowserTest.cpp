// The chat page that the server serves, in a real headless browser, chatting with raw TCP
// clients through the real server: public and private text both ways, the list of users, a
// nick that is markup, and text that Windows-1252 cannot carry. Screenshots of the page go to
// the build's test-artifacts/browser folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebDriver.h"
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
    const int webPort = FreeLoopbackPort();
    server = std::make_unique<ServerProcess>(
        ServerOptions{.arguments = {"--web-port", std::to_string(webPort)}});
    page = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    browser = std::make_unique<WebDriver>(Artifacts / (std::string(test->name()) + "-driver.log"));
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
  // page in.
  void JoinPage(const std::string& nick, const std::string& fullName, const char* screenshot) {
    browser->Open(page);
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

  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<WebDriver> browser;
  std::string page;
};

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

}  // namespace
}  // namespace velmira::e2e
