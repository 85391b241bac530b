#include "options/CommandLine.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmira::options {
namespace {

// CLI11 writes the description above the usage line; these programs start with the usage line,
// which names their required options.
class UsageFirst : public CLI::Formatter {
 public:
  explicit UsageFirst(std::string synopsis) : synopsis_(std::move(synopsis)) {}

  std::string make_description(const CLI::App*) const override { return {}; }
  std::string make_usage(const CLI::App* app, std::string) const override {
    return "Usage: " + synopsis_ + "\n\n" + app->get_description() + "\n";
  }

 private:
  std::string synopsis_;
};

}  // namespace

void Configure(CLI::App& app, std::string synopsis, std::size_t descriptionColumn) {
  app.set_help_flag();  // the program adds its own -h,--help
  app.allow_extras();   // Parse names the first one
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  auto formatter = std::make_shared<UsageFirst>(std::move(synopsis));
  formatter->column_width(descriptionColumn);
  app.formatter(std::move(formatter));
}

std::optional<std::string> Parse(CLI::App& app, const std::vector<std::string>& arguments) {
  // CLI11 2.1 reads "--pc=" as "--pc" waiting for the next argument: the empty value goes in as
  // an argument of its own, as with "--pc ''". CLI11 takes the arguments last first.
  std::vector<std::string> reversed;
  for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
    if (argument->starts_with("--") && argument->find('=') == argument->size() - 1) {
      reversed.emplace_back();
      reversed.push_back(argument->substr(0, argument->size() - 1));
    } else {
      reversed.push_back(*argument);
    }
  }
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    // An option takes the next argument as its value, whatever it looks like, and a repeated
    // option keeps its last value: a value can only be missing after the last argument.
    return arguments.back() + " needs a value";
  } catch (const CLI::ParseError& error) {
    return std::string(error.what());
  }
  if (const auto unknown = app.remaining(); !unknown.empty()) {
    return "unknown option '" + unknown.front() + "' (see --help)";
  }
  return std::nullopt;
}

CLI::Validator Decimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a decimal number";
        }
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));  // "010" is ten
        return {};
      },
      "DECIMAL");
}

}  // namespace velmira::options
