#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/rank.hpp"

namespace tarq {
namespace {

TEST(RollingRank, WorkedExamples) {
  const double nan = kNaN;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::uint64_t window;
    std::uint64_t min_periods;
    std::vector<double> inputs;
    std::vector<double> expected;
  } examples[] = {
      {"ties share their ranks", 3, 1, {1, 3, 2, 3, nan, 5}, {1, 1, 2, 1.5, nan, 1}},
      {"four equal values", 4, 4, {1, 1, 1, 1, 2}, {nan, nan, nan, 2.5, 1}},
      {"non-finite inputs are never counted", 2, 1, {inf, -inf, 4, nan, 3}, {nan, nan, 1, nan, 1}},
      {"rank counts from the largest", 5, 1, {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}},
      {"min_periods counts finite values", 3, 2, {1, nan, 2, nan, nan}, {nan, nan, 1, nan, nan}},
      {"window 1", 1, 1, {3, 1, 2}, {1, 1, 1}},
  };
  const auto list = share_instruments({"a"});
  for (const auto& e : examples) {
    SCOPED_TRACE(e.what);
    RollingRank op(e.window, e.min_periods);
    ValueVector got;
    for (double x : e.inputs) got.push_back(op.compute(list, std::vector{x}).at(0));
    EXPECT_TRUE(testing::same_outputs(got, e.expected));
  }
}

// The tie rules a stored state may carry: Highest gives a tie group the largest rank
// number of the group, Lowest the smallest.
TEST(RollingRank, TieMethodsOfAStoredState) {
  for (const auto& [method, expected] : {std::pair{RankMethod::Average, 2.5}, std::pair{RankMethod::Highest, 3.0},
                                         std::pair{RankMethod::Lowest, 2.0}}) {
    RollingRankState s = RollingRank(4, 1).new_inner();
    s.method = method;
    for (double x : {5.0, 1.0, 3.0}) s.update(x);
    EXPECT_EQ(s.update(3.0), expected);  // window 5 1 3 3: the 3s hold ascending 1 and 2
  }
}

// Direct recomputation: the rank of the newest input among the finite inputs of the last
// `window` fed, ties averaged.
double reference_rank(const testing::History& h, std::uint64_t window, std::uint64_t min_periods) {
  const double x = h.x.back();
  std::uint64_t count = 0, below = 0, at_most = 0;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    const double v = h.x[i];
    if (!is_finite(v)) continue;
    ++count;
    if (v < x) ++below;
    if (v <= x) ++at_most;
  }
  if (count < min_periods) return kNaN;
  if (!is_finite(x)) return kNaN;
  const double c = static_cast<double>(count);
  return c - (static_cast<double>(at_most - 1) + static_cast<double>(below)) * 0.5;
}

TEST(RollingRank, MatchesADirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int ties : {0, 4}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = ties});
      for (std::uint64_t window : {1u, 2u, 3u, 7u, 20u, 64u}) {
        for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " ties " + std::to_string(ties) + " window " +
                       std::to_string(window) + " min_periods " + std::to_string(min_periods));
          const auto expected = testing::reference_outputs(ticks, false, {}, [&](const testing::History& h) {
            return reference_rank(h, window, min_periods);
          });
          RollingRank op(window, min_periods);
          RollingRank fresh(window, min_periods);  // a new list object every tick
          for (std::size_t t = 0; t < ticks.size(); ++t) {
            const ValueVector got = op.compute(ticks[t].list, ticks[t].x);
            ASSERT_TRUE(testing::same_outputs(got, expected[t])) << "tick " << t;
            ASSERT_TRUE(testing::same_outputs(fresh.compute(share_instruments(*ticks[t].list), ticks[t].x), got));
          }
          // The list holds exactly the finite values of each window.
          op.rolling_window.for_each_entry([](const std::string& name, const RollingRankState& s) {
            std::vector<double> finite;
            s.values.for_each([&](double v) {
              if (is_finite(v)) finite.push_back(v);
            });
            std::sort(finite.begin(), finite.end());
            const std::vector<double> listed = s.ordered_values();
            ASSERT_EQ(listed, finite) << name;
            ASSERT_EQ(s.count, finite.size()) << name;
          });
        }
      }
    }
  }
}

// Windows longer than the counted ones keep the ordered list: the same reference over a
// stream long enough for such windows to fill and slide.
TEST(RollingRank, OrderedListWindowsMatchTheReferenceToo) {
  const std::uint64_t window = RollingRankState::kCountedWindow + 8;
  const auto ticks = testing::random_stream({.seed = 11, .ticks = 1400, .universe = 3, .distinct_values = 6});
  const auto expected = testing::reference_outputs(ticks, false, {}, [&](const testing::History& h) {
    return reference_rank(h, window, 1);
  });
  RollingRank op(window, 1);
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    ASSERT_TRUE(testing::same_outputs(op.compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
  }
  op.rolling_window.for_each_entry([](const std::string& name, const RollingRankState& s) {
    EXPECT_EQ(s.sorted.size(), s.count) << name;
    EXPECT_GT(s.values.size(), RollingRankState::kCountedWindow) << name;
  });
}

TEST(RollingRank, WindowZeroFailsAndHugeWindowsAllocateNothingUpFront) {
  const auto list = share_instruments({"a"});
  RollingRank zero(0, 1);
  EXPECT_FAILURE(MissingValueFailure, zero.compute(list, std::vector{1.0}),
                 "missing value: the oldest entry of a window of length 0");
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    RollingRank op(window, 1);
    for (double x : {3.0, 1.0, 2.0}) op.compute(list, std::vector{x});
    EXPECT_EQ(op.compute(list, std::vector{2.5}), ValueVector{2.0});
    EXPECT_LE(op.rolling_window.at("a").values.capacity(), 4u);
  }
}

}  // namespace
}  // namespace tarq
