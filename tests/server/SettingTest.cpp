// The setting file: every line read as written, every doubt a stop naming the file and the line,
// and the password never in a message.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>
#include <ostream>

#include "server/Setting.h"
#include "support/Printing.h"

namespace velmira {

// Feeds setting text to ParseSettings and files to LoadSettings, and checks that each yields
// exactly the expected ServerSettings or a SettingError. The equality and printing functions come
// first, in the namespace of ServerSettings, so that GoogleTest finds them by argument-dependent
// lookup and can compare and show whole objects. Small builders start from default settings and
// change a few fields, so a row also checks that the keys it leaves out keep their defaults. One
// parameterized test runs the table of texts in memory; the path tests then use a temporary
// directory, and the last test loads the packaged file.
bool operator==(const ServerSettings& a, const ServerSettings& b) {
  return a.port == b.port && a.defaultModeratorPassword == b.defaultModeratorPassword &&
         a.joinTimeoutSeconds == b.joinTimeoutSeconds &&
         a.maxConnectionsPerAddress == b.maxConnectionsPerAddress && a.webPort == b.webPort &&
         a.commandsPerSecond == b.commandsPerSecond && a.commandBurst == b.commandBurst &&
         a.deadPeerSeconds == b.deadPeerSeconds && a.webTrustedProxy == b.webTrustedProxy &&
         a.webHosts == b.webHosts && a.webScrollback == b.webScrollback &&
         a.webCertificate == b.webCertificate && a.webPrivateKey == b.webPrivateKey;
}

// GoogleTest calls this when a comparison fails. The password is shown as hexadecimal bytes
// because it is held as single-byte text, which a UTF-8 terminal could not show faithfully:
// "ni\xF1o" prints as 6e 69 f1 6f. An absent proxy prints as 0.
void PrintTo(const ServerSettings& s, std::ostream* out) {
  *out << "{port \"" << s.port << "\", password bytes:";
  // The cast to unsigned char comes before the widening to int; where char is signed, byte F1
  // would otherwise print as fffffff1. std::hex stays in force on the stream, hence the std::dec
  // after the loop.
  for (const char c : s.defaultModeratorPassword)
    *out << ' ' << std::hex << int{static_cast<unsigned char>(c)};
  *out << std::dec << ", joinTimeoutSeconds " << s.joinTimeoutSeconds
       << ", maxConnectionsPerAddress " << s.maxConnectionsPerAddress << ", webPort " << s.webPort
       << ", commandsPerSecond " << s.commandsPerSecond << ", commandBurst " << s.commandBurst
       << ", deadPeerSeconds " << s.deadPeerSeconds << ", webTrustedProxy " << std::hex
       << s.webTrustedProxy.value_or(0) << std::dec << ", webHosts";
  for (const std::string& host : s.webHosts) *out << ' ' << host;
  *out << ", webScrollback " << s.webScrollback << "}";
}

namespace {

using support::PrintTo;

// Takes the bytes expected after conversion, not the UTF-8 written in the file: the file's C3 B1
// is expected here as the single byte F1.
ServerSettings Password(std::string bytes) {
  ServerSettings settings;
  settings.defaultModeratorPassword = std::move(bytes);
  return settings;
}

// Both values must be given, even when a row's file sets one. The row with only
// CommandsPerSecond=0 passes 40 for the burst, which is thus the default that it checks.
ServerSettings FloodControl(int commandsPerSecond, int commandBurst) {
  ServerSettings settings;
  settings.commandsPerSecond = commandsPerSecond;
  settings.commandBurst = commandBurst;
  return settings;
}

// Two ints side by side, the timeout first; swapping them still compiles. A key missing from the
// file is expected at its default: 30 for the timeout, 0 for the connections per address.
ServerSettings Numbers(int joinTimeoutSeconds, int maxConnectionsPerAddress) {
  ServerSettings settings;
  settings.joinTimeoutSeconds = joinTimeoutSeconds;
  settings.maxConnectionsPerAddress = maxConnectionsPerAddress;
  return settings;
}

ServerSettings Page(std::optional<std::uint32_t> proxy, std::vector<std::string> hosts) {
  ServerSettings settings;
  settings.webPort = 8200;
  settings.webTrustedProxy = proxy;
  settings.webHosts = std::move(hosts);
  return settings;
}

// One row of the table. Whether `settings` holds a value decides which half of the test runs; the
// fields after it are read only for a refusal.
struct SettingFileCase {
  const char* description;
  std::string file;
  // The settings read, or nothing when the file must be refused...
  std::optional<ServerSettings> settings;
  // ...on this line, for a reason that contains this text...
  int errorLine = 0;
  // Matched as a substring, so a row can pin the words that matter and leave the rest of the
  // message free to change.
  std::string reason;
  // ...and without showing this part of the file.
  std::string hidden;
};

// An accepted file: the line number and both texts are fillers that the test does not look at.
SettingFileCase Reads(const char* description, std::string file, ServerSettings settings) {
  return {description, std::move(file), std::move(settings), 0, "", ""};
}

// A refused file. `hidden` must not be empty, since searching for an empty string succeeds at
// position 0 and the check for its absence would fail. Rows with nothing to hide therefore pass a
// word that occurs in neither their file nor the expected message.
SettingFileCase Refuses(const char* description, std::string file, int line, std::string reason,
                        std::string hidden) {
  return {description, std::move(file), std::nullopt, line, std::move(reason), std::move(hidden)};
}

class SettingFileTest : public ::testing::TestWithParam<SettingFileCase> {};

// The name "test.ini" is only a label for messages; the text comes from the row, so no file is
// opened.
TEST_P(SettingFileTest, ReadsExactlyOrStopsWithFileLineAndReason) {
  const auto& c = GetParam();
  // Returns before the try block, so an exception from a file that should be read is not caught
  // here and GoogleTest reports it as a failure.
  if (c.settings) {
    EXPECT_EQ(ParseSettings(c.file, "test.ini"), *c.settings);
    return;
  }
  try {
    const ServerSettings read = ParseSettings(c.file, "test.ini");
    // Reached only when nothing was thrown. Printing what was read shows how the doubtful text was
    // understood.
    ADD_FAILURE() << "accepted, read as " << ::testing::PrintToString(read);
  } catch (const SettingError& error) {
    const std::string message = error.what();
    const std::string where = "test.ini:" + std::to_string(c.errorLine) + ": ";
    EXPECT_TRUE(message.starts_with(where)) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find(c.hidden), std::string::npos) << message;
  }
}

// A std::string rather than a literal, so that rows can join it to literals with +. It ends at the
// equals sign; each row adds the value and the line end.
const std::string Key = "DefaultModeratorPassword=";

// Numeric limits are tested in pairs, the last value accepted and the first refused, such as 86400
// and 86401; a changed limit needs both rows and the range in the reason changed. A \x escape
// takes in every hexadecimal digit after it, so "\xF1o" is two bytes, but a following letter from
// a to f would need a split literal. C0 AF is refused because it spells a one-byte character in
// two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingFileTest,
    ::testing::Values(
        // The value is the text after the first "=", blanks around it trimmed, nothing else.
        Reads("semicolon_is_part_of_the_value", "[General]\n" + Key + "abc;def\n",
              Password("abc;def")),
        Reads("hash_and_comma_are_part_of_the_value", Key + "a #b,c\n", Password("a #b,c")),
        Reads("at_rect_is_plain_text", Key + "@Rect(1 2 3 4)\n", Password("@Rect(1 2 3 4)")),
        Reads("blanks_around_key_and_value_trimmed",
              " \t" + std::string("DefaultModeratorPassword") + " \t=  a  b \t\n",
              Password("a  b")),
        Reads("equals_sign_in_the_value_kept", Key + "a=b\n", Password("a=b")),
        Reads("utf8_n_tilde_becomes_byte_f1", Key + "\xC3\xB1\n", Password("\xF1")),
        Reads("euro_sign_becomes_byte_80", Key + "\xE2\x82\xAC\n", Password("\x80")),
        Reads("empty_value_is_an_empty_password", Key + "\n", Password("")),
        Reads("crlf_comments_byte_order_mark_no_final_newline",
              "\xEF\xBB\xBF; comment\r\n  # another\r\n\r\n[ General ]\r\n" + Key +
                  "x y\r\n"
                  "MaxConnectionsPerAddress=10",
              [] {
                // The function is called on the spot to build an expectation that no single
                // builder covers. The file sets 10 connections but no timeout, so 30 is the
                // default.
                ServerSettings s = Numbers(30, 10);
                s.defaultModeratorPassword = "x y";
                return s;
              }()),
        Reads("missing_keys_keep_their_defaults", "; nothing set\n[General]\n", ServerSettings{}),
        Reads("empty_file_gives_the_defaults", "", ServerSettings{}),
        Reads("numbers_at_their_bounds", "JoinTimeoutSeconds=86400\nMaxConnectionsPerAddress=100\n",
              Numbers(86400, 100)),
        // The port is the text that the window's port box would take, checked as it would be.
        Reads("port_text_kept_as_written", "Port= $7D0 \n",
              [] {
                ServerSettings s;
                // The text is expected with its dollar sign; a parser that turned it into decimal
                // digits would fail here.
                s.port = "$7D0";
                return s;
              }()),
        Reads("port_zero_lets_the_system_choose", "[General]\nPort=0\n",
              [] {
                ServerSettings s;
                s.port = "0";
                return s;
              }()),
        Reads("zero_turns_both_limits_off", "JoinTimeoutSeconds=0\nMaxConnectionsPerAddress=0\n",
              Numbers(0, 0)),
        Reads("flood_control_at_its_bounds", "CommandsPerSecond=1000\nCommandBurst=1\n",
              FloodControl(1000, 1)),
        Reads("zero_turns_flood_control_off", "CommandsPerSecond=0\n", FloodControl(0, 40)),
        Reads("dead_peers_never_closed", "DeadPeerSeconds=0\n",
              [] {
                ServerSettings settings;
                // The low end of the range 0 to 86400; the refusal of 86401 covers the other end.
                settings.deadPeerSeconds = 0;
                return settings;
              }()),
        Reads("recent_texts_at_their_bound", "WebScrollback=500\n",
              [] {
                ServerSettings settings;
                settings.webScrollback = 500;
                return settings;
              }()),
        Reads("no_recent_texts", "WebScrollback=0\n",
              [] {
                ServerSettings settings;
                settings.webScrollback = 0;
                return settings;
              }()),
        Refuses("recent_texts_past_their_bound", "WebScrollback=501\n", 1,
                "WebScrollback must be a whole number from 0 to 500", "brumal"),
        Refuses("dead_peer_time_past_a_day", "DeadPeerSeconds=86401\n", 1,
                "DeadPeerSeconds must be a whole number from 0 to 86400", "brumal"),
        Refuses("burst_of_zero", "CommandsPerSecond=5\nCommandBurst=0\n", 2,
                "CommandBurst must be a whole number from 1 to 1000", "brumal"),
        Refuses("rate_past_its_bound", "CommandsPerSecond=1001\n", 1,
                "CommandsPerSecond must be a whole number from 0 to 1000", "brumal"),

        // Anything the reader would have to guess at stops the program.
        Refuses("value_in_double_quotes", Key + "\"q\"\n", 1, "kept as part of the password",
                "\"q\""),
        Refuses("value_with_a_backslash", "\n\n" + Key + "ab\\\n", 3, "escapes are not interpreted",
                "ab\\"),
        Refuses("latin1_byte_is_not_utf8", "[General]\n" + Key + "pa\xF1o\n", 2, "not UTF-8",
                "pa\xF1o"),
        Refuses("overlong_utf8_is_not_utf8", Key + "\xC0\xAF\n", 1, "not UTF-8", "\xC0\xAF"),
        Refuses("latin1_byte_in_a_comment", "; a\xF1o\n", 1, "not UTF-8", "a\xF1o"),
        Refuses("emoji_is_named", Key + "hi\xF0\x9F\x98\x80\n", 1, "U+1F600", "hi\xF0\x9F\x98\x80"),
        Refuses("undefined_windows1252_position_is_named", Key + "s\xC2\x81z\n", 1, "U+0081",
                "s\xC2\x81z"),
        Refuses("unknown_key_after_the_password", Key + "s3cr3t\nDefaultModeratorPasword=x\n", 2,
                "unknown setting \"DefaultModeratorPasword\"", "s3cr3t"),
        Refuses("key_set_twice", Key + "first1\n" + Key + "second2\n", 2, "set on line 1",
                "first1"),
        Refuses("other_section", "[Server]\n" + Key + "s3cr3t\n", 1, "unknown section \"Server\"",
                "s3cr3t"),
        Refuses("unknown_key_that_is_no_name_is_not_shown", "DefaultModeratorPassword:s3cr3t=x\n",
                1, "unknown setting (not shown)", "s3cr3t"),
        Refuses("line_without_equals", "[General]\nbrumal2\n", 2, "neither a comment", "brumal2"),
        Refuses("line_without_key", "=s3cr3t\n", 1, "no key", "s3cr3t"),
        Refuses("join_timeout_above_its_bound", "JoinTimeoutSeconds=86401\n", 1, "0 to 86400",
                "86401"),
        Refuses("join_timeout_negative", "JoinTimeoutSeconds=-1\n", 1, "0 to 86400", "-1"),
        Refuses("join_timeout_with_a_unit", "JoinTimeoutSeconds=30s\n", 1, "whole number", "30s"),
        Refuses("join_timeout_empty", "JoinTimeoutSeconds=\n", 1, "whole number",
                "JoinTimeoutSeconds="),
        Refuses("join_timeout_too_long_for_an_int", "JoinTimeoutSeconds=99999999999999999999\n", 1,
                "whole number", "9999999999"),
        Refuses("max_per_address_above_its_bound", "MaxConnectionsPerAddress=101\n", 1, "0 to 100",
                "101"),
        Refuses("port_that_is_no_number", "Port=http\n", 1, "Port must be a port from 0 to 65535",
                "http"),
        Refuses("port_above_the_highest", "Port=70000\n", 1, "Port must be a port from 0 to 65535",
                "70000"),
        Refuses("port_with_a_trailing_letter", "Port=2000a\n", 1, "Port must be a port", "2000a"),
        Refuses("max_per_address_in_hexadecimal", "MaxConnectionsPerAddress=0x10\n", 1,
                "whole number", "0x10"),

        // The page behind a proxy, under the names it is reached by.
        Reads("certificate_and_key_paths",
              "WebCertificate = /etc/velmira/page.pem\nWebPrivateKey=/etc/velmira/page key.pem\n",
              [] {
                ServerSettings settings;
                settings.webCertificate = "/etc/velmira/page.pem";
                // The blank inside the file name stays; only those around the key and the value
                // go. The row creates neither file, so it relies on parsing to hand over the paths
                // without opening them.
                settings.webPrivateKey = "/etc/velmira/page key.pem";
                return settings;
              }()),
        Refuses("certificate_path_empty", "WebCertificate=\n", 1, "the path of a file", "brumal"),
        Reads("proxy_and_host_names",
              "WebPort=8200\nWebTrustedProxy=10.0.0.7\n"
              "WebHosts = chat.example.org , 192.168.1.10,[::1],Chat-2.example.org\n",
              Page(0x0A000007,
                   {"chat.example.org", "192.168.1.10", "[::1]", "Chat-2.example.org"})),
        Refuses("proxy_by_name", "WebTrustedProxy=proxy.example\n", 1, "IPv4 address",
                "proxy.example"),
        Refuses("proxy_with_a_port", "WebTrustedProxy=10.0.0.7:443\n", 1, "IPv4 address", ":443"),
        Refuses("hosts_with_a_port", "WebHosts=chat.example.org:8200\n", 1, "no ports", ":8200"),
        Refuses("hosts_with_an_empty_name", "WebHosts=a.example,,b.example\n", 1,
                "separated by commas", ",,"),
        Refuses("hosts_with_an_unbracketed_ipv6_address", "WebHosts=::1\n", 1,
                "separated by commas", "WebHosts=::1"),
        Refuses("hosts_empty", "WebHosts=\n", 1, "separated by commas", "WebHosts=")),
    support::RowName);

// Where the file comes from: the default path may be missing, a path given with --config may not.
class SettingPathTest : public ::testing::Test {
 protected:
  // Builds a path without creating anything, so a name stays missing until a test writes it.
  QString Path(const char* name) const { return directory_.filePath(QString::fromUtf8(name)); }

  // GoogleTest makes a new fixture for each test, so each gets its own directory, removed with its
  // contents when the fixture is destroyed.
  QTemporaryDir directory_;
};

// The second argument says whether the path was given explicitly; false makes a missing file
// acceptable.
TEST_F(SettingPathTest, MissingDefaultFileGivesTheDefaults) {
  EXPECT_EQ(LoadSettings(Path("missing.ini"), false), ServerSettings{});
}

TEST_F(SettingPathTest, MissingGivenFileIsAnErrorNamingIt) {
  const QString path = Path("missing.ini");
  try {
    LoadSettings(path, true);
    ADD_FAILURE() << "a missing --config file was accepted";
  } catch (const SettingError& error) {
    // The whole message is compared here, not a part: with no file there is no line number to
    // name.
    EXPECT_EQ(std::string(error.what()),
              "the setting file " + path.toStdString() + " does not exist");
  }
}

// Passing false excuses only a missing file. A directory exists but cannot be read as settings, so
// it must not quietly give the defaults.
TEST_F(SettingPathTest, DirectoryIsAnErrorEvenAtTheDefaultPath) {
  EXPECT_THROW(LoadSettings(directory_.path(), false), SettingError);
}

TEST_F(SettingPathTest, FileIsReadAndItsErrorsNameIt) {
  const QString path = Path("velmira-server.ini");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[General]\nDefaultModeratorPassword=ni\xC3\xB1o\nJoinTimeoutSeconds=5\n");
  // QFile buffers writes; closing puts the bytes on disk before LoadSettings opens the same path.
  file.close();
  // The file sets the timeout to 5 and leaves out the connection limit, so 0 is its default.
  ServerSettings expected = Numbers(5, 0);
  expected.defaultModeratorPassword = "ni\xF1o";
  EXPECT_EQ(LoadSettings(path, true), expected);

  ASSERT_TRUE(file.open(QIODevice::Append));
  file.write("MaxConnectionsPerAddress=many\n");
  file.close();
  try {
    // Passing false for a file that exists shows that the flag does not soften errors in its
    // content.
    LoadSettings(path, false);
    ADD_FAILURE() << "a bad number was accepted";
  } catch (const SettingError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with(path.toStdString() + ":4: ")) << error.what();
  }
}

// The path comes from a macro that must expand to a string literal. The numbers and the password
// here repeat the packaged file, so a change to its values has to be made in both places; every
// other field must equal its default.
TEST(PackagedSettingTest, IsReadAsItsCommentsSay) {
  ServerSettings expected = Numbers(30, 10);
  expected.defaultModeratorPassword = "brumal";
  EXPECT_EQ(LoadSettings(QStringLiteral(VELMIRA_PACKAGED_SETTING), true), expected);
}

}  // namespace
}  // namespace velmira
