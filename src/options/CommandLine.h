// The command lines of the plain C++ programs, read with CLI11 the same way in each.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmira::options {

// Sets `app` up before its options are added. Each program adds its own "-h,--help" flag and
// answers it itself, so that --help needs none of the options that are otherwise required. An
// option given twice keeps its last value. The help text is "Usage: `synopsis`", a blank line,
// the app's description, the options with their descriptions from `descriptionColumn` on, and
// the footer.
void Configure(CLI::App& app, std::string synopsis, std::size_t descriptionColumn);

// Reads `arguments` (those after the program name) into the options of `app`. Returns the reason
// when they are wrong: an unknown option, an option without its value, a value that an option
// refuses.
std::optional<std::string> Parse(CLI::App& app, const std::vector<std::string>& arguments);

// For integer options: decimal digits only, read as decimal. CLI11 alone reads "010" as 8 and
// takes "0x10" as 16.
CLI::Validator Decimal();

}  // namespace velmira::options
