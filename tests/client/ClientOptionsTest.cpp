// The client's command line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/ClientOptions.h"
#include "support/Fakes.h"
#include "support/Printing.h"

namespace velmira::client {
namespace {

using velmira::support::Hex;
using velmira::support::PrintTo;

// One row of the table. Which half counts depends on errorPart: when it is empty the parse must
// succeed and match `expected`, otherwise the parse must be refused and `expected` is left as
// `{}`.
struct OptionsCase {
  std::string description;
  std::vector<std::string> arguments;
  ClientOptions expected;  // compared when errorPart is empty
  // Searched for inside the error rather than compared with all of it, so the wording around the
  // piece may change without touching the row.
  std::string errorPart;
};

// Builds the expected result of a row. Fields without a parameter here, such as verbose and
// reconnect, keep the defaults of ClientOptions, and the table does not compare them. Four of the
// five parameters are strings, so two of them swapped would still compile.
ClientOptions Options(std::string host, int port, std::string nick, std::string fullName,
                      std::string pcName) {
  ClientOptions o;
  o.host = std::move(host);
  o.port = port;
  o.nick = std::move(nick);
  o.fullName = std::move(fullName);
  o.pcName = std::move(pcName);
  return o;
}

class CommandLine : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(CommandLine, ReadsOrRefuses) {
  const auto& row = GetParam();
  // "thishost" plays the machine's name. Rows without --pc expect it back as pcName, while `--pc=`
  // expects an empty pcName: a value given as empty is not replaced by the default.
  const ParsedOptions parsed = ParseClientOptions(row.arguments, "thishost");
  if (!row.errorPart.empty()) {
    EXPECT_NE(parsed.error.find(row.errorPart), std::string::npos) << parsed.error;
    return;
  }
  // An ASSERT, so that a failed parse ends the row here instead of adding a mismatch for each
  // field below.
  ASSERT_EQ(parsed.error, "");
  const ClientOptions& o = parsed.options;
  EXPECT_EQ(o.host, row.expected.host);
  EXPECT_EQ(o.port, row.expected.port);
  // The parsed texts are Windows-1252, where a byte such as 0xE9 alone is not valid UTF-8, so a
  // failure prints them in hex too.
  EXPECT_EQ(o.nick, row.expected.nick) << Hex(o.nick);
  EXPECT_EQ(o.fullName, row.expected.fullName) << Hex(o.fullName);
  EXPECT_EQ(o.pcName, row.expected.pcName) << Hex(o.pcName);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        OptionsCase{
            "defaults", {"--nick", "Bob"}, Options("127.0.0.1", 200, "Bob", "", "thishost"), ""},
        OptionsCase{"every option",
                    {"--host", "localhost", "--port", "4321", "--nick", "Bob", "--name",
                     "Bob Smith", "--pc", "box"},
                    Options("localhost", 4321, "Bob", "Bob Smith", "box"),
                    ""},
        OptionsCase{"equals forms",
                    {"--port=65535", "--nick=Bob", "--name=B S", "--pc="},
                    Options("127.0.0.1", 65535, "Bob", "B S", ""),
                    ""},
        OptionsCase{"empty value after equals takes nothing from the next argument",
                    {"--name=", "--nick", "Bob"},
                    Options("127.0.0.1", 200, "Bob", "", "thishost"),
                    ""},
        OptionsCase{"repeated option keeps its last value",
                    {"--nick", "Ann", "--port", "1", "--nick", "Bob", "--port", "2"},
                    Options("127.0.0.1", 2, "Bob", "", "thishost"),
                    ""},
        OptionsCase{"UTF-8 becomes Windows-1252",
                    {"--nick", "Jos\u00E9", "--name", "Jos\u00E9 N\u00FA\u00F1ez \u20AC"},
                    Options("127.0.0.1", 200, "Jos\xE9",
                            "Jos\xE9 N\xFA\xF1"
                            "ez \x80",
                            "thishost"),
                    ""},
        OptionsCase{"nick is required", {"--port", "200"}, {}, "--nick is required"},
        OptionsCase{"port zero", {"--nick", "B", "--port", "0"}, {}, "from 1 to 65535"},
        OptionsCase{"port too high", {"--nick", "B", "--port", "65536"}, {}, "from 1 to 65535"},
        OptionsCase{"port not a number", {"--nick", "B", "--port", "0x10"}, {}, "from 1 to 65535"},
        OptionsCase{"option without its value", {"--nick"}, {}, "--nick needs a value"},
        OptionsCase{"unknown option", {"--nick", "B", "--colour"}, {}, "unknown option '--colour'"},
        OptionsCase{"nick with a blank", {"--nick", "B B"}, {}, "espacios"},
        OptionsCase{"full name with a bang",
                    {"--nick", "B", "--name", "Hi!"},
                    {},
                    "nombre completo no puede contener"},
        OptionsCase{"nick outside Windows-1252",
                    {"--nick", "\u0411\u043E\u0431"},
                    {},
                    "--nick: \u201C\u0411\u201D (U+0411) no se puede escribir en Windows-1252"}),
    support::RowName);

// These parse without an error although the table refuses a command line that merely lacks --nick.
TEST(CommandLine, HelpAndVersionNeedNoNick) {
  EXPECT_TRUE(ParseClientOptions({"--help"}, "h").options.help);
  EXPECT_EQ(ParseClientOptions({"--help"}, "h").error, "");
  EXPECT_TRUE(ParseClientOptions({"-h"}, "h").options.help);
  EXPECT_TRUE(ParseClientOptions({"--nick", "a", "-v"}, "h").options.verbose);
  EXPECT_FALSE(ParseClientOptions({"--nick", "a"}, "h").options.verbose);
  // Reconnecting is on by default, so the option exists only in its negative form.
  EXPECT_TRUE(ParseClientOptions({"--nick", "a"}, "h").options.reconnect);
  EXPECT_FALSE(ParseClientOptions({"--nick", "a", "--no-reconnect"}, "h").options.reconnect);
  EXPECT_TRUE(ParseClientOptions({"--version"}, "h").options.version);
  EXPECT_EQ(ParseClientOptions({"--version"}, "h").error, "");
}

// The package check and the manual page rely on the first line; every option is listed, and the
// warning that the nick in front of public text proves nothing.
TEST(CommandLine, HelpStartsWithTheUsageLineAndListsEveryOption) {
  const std::string help = ClientUsage();
  // Checked with starts_with, so nothing may be printed ahead of the usage line.
  EXPECT_TRUE(help.starts_with("Usage: velmira-client [--host H] [--port P] --nick NICK")) << help;
  for (const char* option :
       {"--host H", "--port P", "--nick NICK", "--name TEXT", "--pc TEXT", "--verbose", "--help",
        "--version", "--no-reconnect", "Exit status", "a courtesy, not a proof"}) {
    // An EXPECT inside the loop lets one run report every entry that is absent from the help.
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velmira::client
