// How a failing test shows what it compared: bytes as hex, and a row of a table by its
// description, both in the failure message and in the test's name.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace velmira::support {

// Bytes as hex pairs, e.g. "31 31 F4 F4 33": what a failing comparison prints.
std::string Hex(std::string_view bytes);

// A failing row shows its description, not a dump of its fields. GoogleTest finds PrintTo in
// the row's own namespace: a test file with rows says `using support::PrintTo;` there.
template <typename Row>
requires requires(const Row& row, std::ostream& out) { out << row.description; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.description; }

// The name generator of INSTANTIATE_TEST_SUITE_P for rows with a description: the description,
// with every character that a test name cannot hold turned into '_'.
inline constexpr auto RowName = [](const auto& info) {
  std::string name(info.param.description);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
};

}  // namespace velmira::support
