// The recent public texts a web user receives on joining: the latest ones within both bounds,
// oldest first, each text exactly as said once the JSON is read back.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <string>
#include <vector>

#include "limits/Limits.h"
#include "server/Scrollback.h"
#include "support/Printing.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T10:02:03Z.
const Scrollback::Clock::time_point Noon{std::chrono::seconds{1797415323}};

struct Earlier {
  std::string time;
  std::string text;  // UTF-8
  friend bool operator==(const Earlier&, const Earlier&) = default;
};

void PrintTo(const Earlier& earlier, std::ostream* out) {
  *out << "{" << earlier.time << ", \"" << earlier.text << "\"}";
}

// The frame as the page reads it; a frame that is not the expected JSON fails the test.
std::vector<Earlier> Read(const std::string& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
  EXPECT_TRUE(document.isObject()) << json;
  EXPECT_EQ(document.object().keys(), QStringList{QStringLiteral("earlier")}) << json;
  std::vector<Earlier> out;
  for (const QJsonValue entry : document.object().value(QStringLiteral("earlier")).toArray()) {
    out.push_back({entry[QStringLiteral("time")].toString().toStdString(),
                   entry[QStringLiteral("text")].toString().toStdString()});
  }
  return out;
}

std::vector<std::string> Texts(const Scrollback& scrollback) {
  std::vector<std::string> texts;
  for (const Earlier& earlier : Read(scrollback.Json())) texts.push_back(earlier.text);
  return texts;
}

struct BoundCase {
  const char* description;
  int capacity;
  int added;
};

class ScrollbackBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ScrollbackBoundTest, KeepsTheLatestTextsOldestFirst) {
  const BoundCase& row = GetParam();
  Scrollback scrollback(row.capacity);
  for (int i = 0; i < row.added; ++i) scrollback.Add("t" + std::to_string(i), Noon);
  std::vector<std::string> expected;
  for (int i = std::max(0, row.added - row.capacity); i < row.added; ++i) {
    expected.push_back("t" + std::to_string(i));
  }
  EXPECT_EQ(scrollback.Count(), expected.size());
  EXPECT_EQ(Texts(scrollback), expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ScrollbackBoundTest,
                         ::testing::Values(BoundCase{"fewer_than_the_bound_all_kept", 50, 3},
                                           BoundCase{"five_past_the_bound_keep_the_last", 50, 55},
                                           BoundCase{"the_most_a_setting_allows", 500, 505},
                                           BoundCase{"one_kept", 1, 6},
                                           BoundCase{"zero_keeps_none", 0, 3}),
                         support::RowName);

TEST(ScrollbackTest, ALowerBoundDropsTheOldestAndClearForgetsAll) {
  Scrollback scrollback(5);
  for (const char* text : {"a", "b", "c", "d", "e"}) scrollback.Add(text, Noon);
  scrollback.SetCapacity(2);
  EXPECT_EQ(Texts(scrollback), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(scrollback.Clear(), 2u);
  EXPECT_EQ(scrollback.Count(), 0u);
  EXPECT_EQ(scrollback.Bytes(), 0u);
  scrollback.Add("f", Noon);
  EXPECT_EQ(Texts(scrollback), (std::vector<std::string>{"f"}));
}

// However the texts are made, the frame for a joiner fits within the send bound beside the
// largest nick list: a flood of long texts full of control characters cannot get every web user
// who joins cut off as a slow reader.
TEST(ScrollbackTest, TheFullestFrameFitsWithinTheSendBound) {
  Scrollback scrollback(500);
  const std::string worst(LargestMessage - 2, '\x01');
  for (int i = 0; i < 600; ++i) scrollback.Add(worst, Noon);
  EXPECT_LE(scrollback.Bytes(), ScrollbackBytes);
  EXPECT_GE(scrollback.Count(), 1u);
  const std::size_t largestNickList = 2 + MaxConnections * (MaxNickBytes + 1);
  EXPECT_LT(scrollback.Json().size() + largestNickList, SendQueueLimit);

  Scrollback many(500);
  const std::string small(ScrollbackBytes / 500, '\x01');
  for (int i = 0; i < 500; ++i) many.Add(small, Noon);
  EXPECT_EQ(many.Count(), 500u);
  EXPECT_LT(many.Json().size() + largestNickList, SendQueueLimit);
}

struct TextCase {
  const char* description;
  std::string bytes;  // Windows-1252, as relayed
  std::string shown;  // UTF-8, as the page reads it
};

class ScrollbackTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScrollbackTextTest, ReadsBackAsSaidWithItsTime) {
  Scrollback scrollback;
  scrollback.Add(GetParam().bytes, Noon);
  scrollback.Add("luego", Noon + 61s);
  EXPECT_EQ(Read(scrollback.Json()),
            (std::vector<Earlier>{{"2026-12-16T10:02:03Z", GetParam().shown},
                                  {"2026-12-16T10:03:04Z", "luego"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScrollbackTextTest,
    ::testing::Values(TextCase{"plain", "Ana: hola", "Ana: hola"},
                      TextCase{"quotes_and_backslashes", "a\"b\\c\"}]", "a\"b\\c\"}]"},
                      TextCase{"control_characters", std::string("\x01\n\t\r\0z", 6),
                               std::string("\x01\n\t\r\0z", 6)},
                      TextCase{"windows_1252_letters", "caf\xe9 \x80 \x93si\x94", "café € “si”"},
                      TextCase{"undefined_byte_shown_as_replacement", "a\x81z", "a\uFFFDz"},
                      TextCase{"markup_stays_text", "<b>&amp;</b>", "<b>&amp;</b>"},
                      TextCase{"empty", "", ""}),
    support::RowName);

}  // namespace
}  // namespace velmira
