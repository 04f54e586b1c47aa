#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "allocation_failures.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/mean_sum.hpp"

namespace tarq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::nullopt_t absent = std::nullopt;

struct Example {
  const char* what;
  bool mean;
  std::uint64_t window;
  std::uint64_t min_periods;
  std::uint64_t calc_freq;
  std::vector<std::optional<double>> inputs;  // absent: "a" is missing from the tick's list
  std::vector<double> expected;               // one per tick where "a" is listed
};

// In the column form the worked examples list the same list object whenever "a" is
// listed: the states are in columns from the second such tick in a row on.
using testing::Form;

// Instrument "a" over a few ticks; on the ticks where it is absent, "b" is listed alone.
TEST(RollingMeanSum, WorkedExamples) {
  const double nan = kNaN;
  const std::vector<Example> examples = {
      {"sum", false, 3, 1, 1, {1.0, 2.0, 3.0, 4.0}, {1, 3, 6, 9}},
      {"mean", true, 3, 1, 1, {1.0, 2.0, 3.0, 4.0}, {1, 1.5, 2, 3}},
      {"min_periods counts finite values", false, 3, 2, 1, {1.0, nan, nan, 5.0}, {nan, nan, nan, nan}},
      {"mean divides by the finite count", true, 3, 1, 1, {1.0, nan, 3.0}, {1, 1, 2}},
      {"an infinity is missing like NaN", true, 3, 1, 1, {1.0, kInf, 3.0, -kInf, -kInf, -kInf}, {1, 1, 2, 3, 3, nan}},
      {"no finite value, sum, min_periods 0", false, 3, 0, 1, {nan, nan, 1.0, nan, nan, nan}, {0, 0, 1, 1, 1, 0}},
      {"no finite value, mean, min_periods 0", true, 3, 0, 1, {nan, 1.0, nan, nan, nan}, {nan, 1, 1, 1, nan}},
      {"both compensations carry over", false, 2, 1, 1, {0.1, 0.3, 0.1, 0.1}, {0.1, 0.4, 0.4, 0.19999999999999996}},
      {"rounding left by removals is kept", false, 2, 0, 1, {0.1, 0.2, nan, nan}, {0.1, 0.30000000000000004, 0.20000000000000004, 2.7755575615628914e-17}},
      {"residual over no finite value", true, 2, 0, 1, {0.1, 0.2, nan, nan}, {0.1, 0.15000000000000002, 0.20000000000000004, kInf}},
      {"min_periods above window", false, 2, 3, 1, {1.0, 2.0, 3.0}, {nan, nan, nan}},
      {"absent ticks drain the window", false, 3, 1, 1, {1.0, 2.0, absent, absent, absent, 7.0}, {1, 3, 7}},
      {"calc_freq 2 reports between fed calls", false, 2, 1, 2, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {1, 1, 4, 4, 8, 8}},
      {"calc_freq 2 does not feed absent on reports", false, 2, 1, 2, {1.0, absent, 3.0, 4.0, 5.0}, {1, 4, 4, 8}},
  };
  const auto a = share_instruments({"a"});
  const auto b = share_instruments({"b"});
  for (const Example& e : examples) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << e.what << (form == Form::states ? ", states" : ", columns"));
      RollingMeanSum op(e.window, e.min_periods, e.mean, e.calc_freq);
      ValueVector got;
      for (std::size_t t = 0; t < e.inputs.size(); ++t) {
        const bool listed = e.inputs[t].has_value();
        const SharedInstruments& shared = listed ? a : b;
        const SharedInstruments list = form == Form::columns ? shared : share_instruments(*shared);
        const ValueVector out = op.compute(list, std::vector{listed ? *e.inputs[t] : 0.0});
        if (listed) got.push_back(out.at(0));
        if (form == Form::states) {
          EXPECT_FALSE(op.in_columns()) << "tick " << t;
        }
      }
      EXPECT_TRUE(testing::same_outputs(got, e.expected));
      // The last two ticks over the same list leave the states in columns.
      const std::size_t n = e.inputs.size();
      if (form == Form::columns) {
        EXPECT_EQ(op.in_columns(), e.inputs[n - 1].has_value() && e.inputs[n - 2].has_value());
      }
    }
  }
}

// The min_periods gate: states with one finite value fewer than min_periods, exactly
// min_periods and one more, through the per-state output, the column form's report and
// both its tick paths (a NaN input into a window that is not full changes no figure).
TEST(RollingMeanSum, MinPeriodsBoundary) {
  struct Case {
    std::vector<double> values;
    double sum, mean;  // NaN: below min_periods
  };
  const std::vector<Case> cases = {
      {{2.0, kNaN, 4.0}, kNaN, kNaN},
      {{2.0, 4.0, kInf, 9.0}, 15.0, 5.0},
      {{2.0, 4.0, 9.0, 1.0}, 16.0, 4.0},
  };
  for (const Case& c : cases) {
    for (bool mean : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.values.size() << " values, " << (mean ? "mean" : "sum"));
      const double expected = mean ? c.mean : c.sum;
      RollingMeanSumState s;
      s.window = 6;
      s.min_periods = 3;
      s.calc_mean = mean;
      s.values = Ring<double>(6);
      for (double v : c.values) {
        testing::push_counted(s, {v});
        if (std::isfinite(v)) s.sum += v;  // exact: small integers
      }
      EXPECT_TRUE(testing::same_outputs(ValueVector{s.current()}, {expected}));
      // Enough states for whole vectors and a scalar rest.
      const std::vector<RollingMeanSumState> states(5, s);
      const ValueVector nan(states.size(), kNaN);
      testing::for_each_way<RollingMeanSumColumns>(states, nan, [&](testing::Way way, const ValueVector& out, auto&) {
        EXPECT_TRUE(testing::same_outputs(out, ValueVector(states.size(), expected))) << testing::way_name(way);
      });
    }
  }
}

TEST(RollingMeanSum, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingMeanSumColumns>(RollingMeanSum(4, 1, true, 1),
                                                                                    {.seed = 6, .ticks = 30}, 4);
}

// A tick the gate does not feed reports every listed name, the whole list whatever the
// length of the values, and gives a name seen for the first time an empty state.
TEST(RollingMeanSum, ReportedTickCoversTheWholeListAndCreatesStates) {
  RollingMeanSum op(3, 1, true, 3);
  const auto ab = share_instruments({"a", "b"});
  EXPECT_TRUE(testing::same_outputs(op.compute(ab, std::vector{2.0}), {2.0}));
  const auto abc = share_instruments({"a", "b", "c"});
  EXPECT_TRUE(testing::same_outputs(op.compute(abc, std::vector<double>{}), {2.0, kNaN, kNaN}));
  EXPECT_TRUE(op.rolling_window.contains("c"));
  EXPECT_TRUE(op.rolling_window.at("c").values.empty());
  EXPECT_TRUE(testing::same_outputs(op.compute(abc, std::vector{9.0}), {2.0, kNaN, kNaN}));
  EXPECT_TRUE(testing::same_outputs(op.compute(abc, std::vector{4.0, 5.0, 6.0}), {3.0, 5.0, 6.0}));
  EXPECT_EQ(op.calc_count, 4u);
}

TEST(RollingMeanSum, Failures) {
  const auto a = share_instruments({"a"});
  {
    SCOPED_TRACE("window 0 fails on fed calls only");
    RollingMeanSum op(0, 1, true, 3);
    EXPECT_FAILURE(MissingValueFailure, op.compute(a, std::vector{1.0}),
                   "missing value: the oldest entry of a window of length 0");
    EXPECT_TRUE(testing::same_outputs(op.compute(a, std::vector{1.0}), {kNaN}));
    EXPECT_TRUE(testing::same_outputs(op.compute(a, std::vector{1.0}), {kNaN}));
    EXPECT_THROW(op.compute(a, std::vector{1.0}), MissingValueFailure);
  }
  {
    SCOPED_TRACE("calc_freq 0 counts the call and moves nothing");
    RollingMeanSum op(3, 1, true, 0);
    EXPECT_FAILURE(Failure, op.compute(a, std::vector{1.0}), "attempt to calculate the remainder with a divisor of zero");
    EXPECT_EQ(op.calc_count, 1u);
    EXPECT_TRUE(op.rolling_window.empty());
  }
}


// Stands for a mean over no finite value with min_periods 0: the running sum then holds
// whatever rounding the removals left, so the output is sum / 0.0, NaN or an infinity.
const double kNoFinite = std::bit_cast<double>(std::uint64_t{0x7ff8000000000badULL});

::testing::AssertionResult matches(const ValueVector& actual, const ValueVector& expected) {
  if (actual.size() != expected.size()) return testing::same_outputs(actual, expected);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(expected[i]) == std::bit_cast<std::uint64_t>(kNoFinite)) {
      if (std::isfinite(actual[i])) return ::testing::AssertionFailure() << "position " << i << ": " << actual[i];
      continue;
    }
    auto r = testing::same_outputs({&actual[i], 1}, {&expected[i], 1}, 1e-9);
    if (!r) return r << " (output " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

// The sum and mean recomputed directly over the last `window` fed values.
double direct(const testing::History& h, std::uint64_t window, std::uint64_t min_periods, bool mean) {
  double sum = 0.0;
  std::uint64_t count = 0;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    if (std::isfinite(h.x[i])) {
      sum += h.x[i];
      ++count;
    }
  }
  if (count < min_periods) return kNaN;
  if (!mean) return sum;
  return count == 0 ? kNoFinite : sum / static_cast<double>(count);
}

TEST(RollingMeanSum, MatchesDirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    for (int ties : {0, 5}) {
      const auto ticks = testing::random_stream({.seed = seed, .distinct_values = ties});
      for (std::uint64_t window : {1u, 2u, 3u, 20u}) {
        for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
          for (bool mean : {false, true}) {
            for (std::uint64_t calc_freq : {1u, 3u}) {
              SCOPED_TRACE("seed " + std::to_string(seed) + " ties " + std::to_string(ties) + " window " +
                           std::to_string(window) + " min_periods " + std::to_string(min_periods) +
                           (mean ? " mean" : " sum") + " calc_freq " + std::to_string(calc_freq));
              testing::Feeding feeding;
              feeding.calc_freq = calc_freq;
              const auto expected = testing::reference_outputs(
                  ticks, false, feeding, [&](const testing::History& h) { return direct(h, window, min_periods, mean); });
              RollingMeanSum op(window, min_periods, mean, calc_freq);
              for (std::size_t t = 0; t < ticks.size(); ++t) {
                ASSERT_TRUE(matches(op.compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
              }
            }
          }
        }
      }
    }
  }
}

// One operator sees the stream's shared lists (runs of the same list object), the other a
// fresh copy of every list: the outputs must agree bit for bit.
TEST(RollingMeanSum, SameListAndFreshListsAgreeBitForBit) {
  for (std::uint64_t calc_freq : {1u, 2u}) {
    SCOPED_TRACE("calc_freq " + std::to_string(calc_freq));
    const auto ticks = testing::random_stream({.seed = 7, .ticks = 400});
    RollingMeanSum shared(5, 2, true, calc_freq);
    RollingMeanSum fresh(5, 2, true, calc_freq);
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = shared.compute(ticks[t].list, ticks[t].x);
      const ValueVector b = fresh.compute(share_instruments(*ticks[t].list), ticks[t].x);
      ASSERT_EQ(a.size(), b.size()) << "tick " << t;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "tick " << t;
      }
    }
  }
}

// A stable universe's ticks run in the column form; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it.
TEST(RollingMeanSum, ColumnFormMatchesTheStates) {
  for (int ties : {0, 4}) {
    for (std::uint64_t window : {1u, 3u, 20u}) {
      for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window}) {
        for (bool mean : {false, true}) {
          for (std::uint64_t calc_freq : {1u, 2u}) {
            SCOPED_TRACE("ties " + std::to_string(ties) + " window " + std::to_string(window) + " min_periods " +
                         std::to_string(min_periods) + (mean ? " mean" : " sum") + " calc_freq " +
                         std::to_string(calc_freq));
            const auto ticks = testing::stable_universe_stream({.seed = static_cast<unsigned>(window), .distinct_values = ties});
            testing::expect_columns_match_states<RollingMeanSum>(
                [&] { return RollingMeanSum(window, min_periods, mean, calc_freq); }, ticks);
          }
        }
      }
    }
  }
}

// The scalar and the vector tick agree, over states of every fill (the stream's last
// newcomer has only a few values).
TEST(RollingMeanSum, ColumnPathsAgree) {
  for (std::uint64_t window : {1u, 3u, 20u}) {
    for (bool mean : {false, true}) {
      SCOPED_TRACE("window " + std::to_string(window) + (mean ? " mean" : " sum"));
      RollingMeanSum op(window, 1, mean, 1);
      const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205});
      for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
      testing::expect_column_paths_agree<RollingMeanSum, RollingMeanSumColumns>(
          op, [] { return RollingMeanSumColumns{}; }, 60, static_cast<unsigned>(window));
    }
  }
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingMeanSum, ColumnFormTakesOnlyStatesItCanHold) {
  auto state = [](std::initializer_list<double> values) {
    RollingMeanSumState s;
    s.window = 3;
    s.min_periods = 1;
    s.calc_mean = true;
    s.values = Ring<double>(3);
    testing::push_counted(s, values);
    return s;
  };
  using Case = testing::LoadCase<RollingMeanSumState>;
  const std::vector<Case> cases = {
      {"states it can hold", [](RollingMeanSumState&) {}, true, true},
      {"the longest window", [](RollingMeanSumState& s) { s.window = RollingMeanSumColumns::kMaxWindow; }, true, true},
      {"window 0", [](RollingMeanSumState& s) { s.window = 0; }, true, false},
      {"a window beyond the longest", [](RollingMeanSumState& s) { s.window = RollingMeanSumColumns::kMaxWindow + 1; }, true, false},
      {"min_periods beyond 2^53", [](RollingMeanSumState& s) { s.min_periods = (std::uint64_t{1} << 53) + 1; }, true, false},
      {"another window", [](RollingMeanSumState& s) { s.window = 4; }, false, false},
      {"another min_periods", [](RollingMeanSumState& s) { s.min_periods = 2; }, false, false},
      {"another rule", [](RollingMeanSumState& s) { s.calc_mean = false; }, false, false},
      {"more values than the window", [](RollingMeanSumState& s) { s.values.push_back(9.0), s.count += 1; }, false, false},
      {"a count that is not the finite values'", [](RollingMeanSumState& s) { s.count = 0; }, false, false},
  };
  testing::expect_load_decisions<RollingMeanSumColumns, RollingMeanSumState>(
      [&] { return std::vector<RollingMeanSumState>{state({1.0, 2.0}), state({kNaN, 3.0, 4.0})}; }, cases);
}

// A restored state whose count disagrees with its window stays out of the column form
// and goes on exactly as its own update takes it (here the count wraps below zero).
TEST(RollingMeanSum, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  RollingMeanSumState odd;
  odd.window = 2;
  odd.min_periods = 1;
  odd.calc_mean = false;
  odd.values = Ring<double>(2);
  odd.values.push_back(5.0);
  odd.values.push_back(6.0);
  odd.count = 1;
  odd.sum = 11.0;
  RollingMeanSum op(2, 1, false, 1);
  testing::expect_refused_state_keeps_its_update<double>(op, odd, {1.0, 2.0, 3.0, 4.0});
}

// A window far beyond what is ever fed costs only the values actually held.
TEST(RollingMeanSum, HugeWindowDoesNotAllocateItsSize) {
  const auto a = share_instruments({"a"});
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    RollingMeanSum op(window, 1, true, 1);
    EXPECT_EQ(op.lookback(), window);
    for (int i = 1; i <= 300; ++i) {
      ASSERT_EQ(op.compute(a, std::vector{static_cast<double>(i)}).at(0), (i + 1) / 2.0) << i;
    }
    EXPECT_EQ(op.rolling_window.at("a").values.size(), 300u);
    EXPECT_LE(op.rolling_window.at("a").values.capacity(), 600u);
  }
}

}  // namespace
}  // namespace tarq
