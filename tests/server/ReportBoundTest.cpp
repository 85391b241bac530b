// The bound on one connection's failure reports, on a clock only the test moves.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "server/ReportBound.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using Held = std::vector<std::pair<ConnectionId, int>>;

class ReportBoundTest : public ::testing::Test {
 protected:
  // Offers `count` reports from `source` at `ms` after the start; returns how many were shown.
  int Offer(ConnectionId source, int count, int ms) {
    int shown = 0;
    for (int i = 0; i < count; ++i) {
      if (bound.Admit(source, At(ms))) ++shown;
    }
    return shown;
  }
  ReportBound::Clock::time_point At(int ms) const { return start + std::chrono::milliseconds(ms); }

  const ReportBound::Clock::time_point start = ReportBound::Clock::time_point{} + 1h;
  ReportBound bound;
};

TEST_F(ReportBoundTest, FiveASecondAreShownAndTheRestToldOnceItCalmsDown) {
  EXPECT_EQ(Offer(1, 10000, 0), 5);
  EXPECT_EQ(Offer(1, 100, 900), 0);
  EXPECT_EQ(bound.Calmed(At(1500)), Held{}) << "still within a second of the last one";
  EXPECT_EQ(bound.Calmed(At(1900)), (Held{{1, 10095}}));
  EXPECT_FALSE(bound.AnyHeld());
  EXPECT_EQ(bound.Calmed(At(5000)), Held{}) << "told once";
}

TEST_F(ReportBoundTest, EachSecondGetsItsFiveAgain) {
  EXPECT_EQ(Offer(1, 8, 0), 5);
  EXPECT_EQ(Offer(1, 8, 1000), 5);
  EXPECT_EQ(Offer(1, 8, 2500), 5);
}

TEST_F(ReportBoundTest, ConnectionsAreBoundedApart) {
  EXPECT_EQ(Offer(1, 50, 0), 5);
  EXPECT_EQ(Offer(2, 3, 10), 3);
  EXPECT_EQ(bound.Forget(1), 45);
  EXPECT_EQ(bound.Forget(2), 0);
  EXPECT_FALSE(bound.AnyHeld());
}

}  // namespace
}  // namespace velmira
