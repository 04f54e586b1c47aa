#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "allocation_failures.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/variance.hpp"

namespace tarq {
namespace {

using testing::History;
using testing::Tick;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The operator under test: RollingVar, or RollingStd with its calc_freq.
std::unique_ptr<RollingOperator> make(bool std_dev, std::uint64_t window, std::uint64_t minp, std::int8_t ddof,
                                      std::uint64_t calc_freq = 1) {
  if (std_dev) return std::make_unique<RollingStd>(window, minp, ddof, calc_freq);
  return std::make_unique<RollingVar>(window, minp, ddof);
}

bool in_columns(RollingOperator& op) {
  if (auto* var = op.as_any_mut<RollingVar>()) return var->in_columns();
  return op.as_any_mut<RollingStd>()->in_columns();
}

using testing::Form;

// One input per tick for the single instrument "a".
ValueVector run_single(RollingOperator& op, const std::vector<double>& inputs, Form form = Form::columns) {
  return testing::run_single<double>(op, inputs, form, in_columns);
}

using testing::same_bits;

TEST(RollingVariance, WorkedExamples) {
  struct Case {
    const char* what;
    bool std_dev;
    std::uint64_t window, minp;
    std::int8_t ddof;
    std::uint64_t calc_freq;
    std::vector<double> inputs, expected;
  };
  const double h = std::sqrt(0.5);
  const std::vector<Case> cases = {
      {"a NaN takes a window place", false, 3, 1, 1, 1, {1, 2, 3, kNaN, 4, 5}, {0, 0.5, 1, 0.5, 0.5, 0.5}},
      {"below min_periods", false, 3, 2, 1, 1, {1, 2, 3, 4}, {kNaN, 0.5, 1, 1}},
      {"ddof 0", false, 2, 1, 0, 1, {1, 3, 5}, {0, 1, 1}},
      {"min_periods 0 without a finite value", false, 2, 0, 0, 1, {kNaN, kInf, -kInf}, {0, 0, 0}},
      {"infinities hold places, never counted", false, 3, 2, 0, 1, {1, kInf, 3, -kInf}, {kNaN, kNaN, 1, kNaN}},
      {"the last finite value leaves, then a restart", false, 2, 1, 1, 1, {1, 2, kNaN, kNaN, 5, 7},
       {0, 0.5, 0, kNaN, 0, 2}},
      {"window 0, min_periods 1", false, 0, 1, 0, 1, {1, 2}, {kNaN, kNaN}},
      {"window 0, min_periods 0", false, 0, 0, 0, 1, {1, 2}, {0, 0}},
      {"ddof 127 leaves no freedom", false, 3, 1, 127, 1, {1, 2, 3}, {0, 0, 0}},
      {"negative ddof divides by count - ddof", false, 3, 1, -1, 1, {1, 2, 3}, {0, 0.5 / 3.0, 0.5}},
      {"ddof -128", false, 2, 1, -128, 1, {1, 3}, {0, 2.0 / 130.0}},
      {"std: square root", true, 3, 1, 1, 1, {1, 2, 3, kNaN, 4, 5}, {0, h, 1, h, h, h}},
      {"std: negative ddof", true, 3, 1, -2, 1, {1, 3}, {0, h}},
      // Calls 1, 4, 7 are fed (1, 3, 5); the others repeat the last fed statistic.
      {"std: calc_freq 3", true, 2, 1, 0, 3, {1, 9, 9, 3, 9, 9, 5}, {0, 0, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << c.what << (form == Form::states ? ", states" : ", columns"));
      auto op = make(c.std_dev, c.window, c.minp, c.ddof, c.calc_freq);
      EXPECT_TRUE(testing::same_outputs(run_single(*op, c.inputs, form), c.expected));
      // A window of 0 is not held in columns.
      if (form == Form::columns) {
        EXPECT_EQ(in_columns(*op), c.window > 0);
      }
    }
  }
}

// The floor of the output (rounding can leave m2 below zero): values of m2 just below,
// at and just above it, with a divisor of 1, through the per-state output and the
// column form's report and both its tick paths (a NaN input changes no figure of a
// window that is not full). -0.0 is not below the floor and keeps its sign.
TEST(RollingVariance, OutputFloorBoundary) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double m2, variance;
  };
  const std::vector<Case> cases = {
      {-1e-300, 0.0}, {-tiny, 0.0}, {-0.0, -0.0}, {0.0, 0.0}, {tiny, tiny}, {1e-300, 1e-300},
  };
  for (const Case& c : cases) {
    for (bool std_dev : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "m2 " << c.m2 << " std " << std_dev);
      const double expected = std_dev ? std::sqrt(c.variance) : c.variance;
      RollingVarState s;
      s.window = 3;
      s.min_periods = 1;
      s.ddof = 1;
      s.values = Ring<double>(3);
      testing::push_counted(s, {1.0, 1.0});
      s.mean = 1.0;
      s.m2 = c.m2;
      const double per_state = std_dev ? std::sqrt(s.variance()) : s.variance();
      EXPECT_TRUE(same_bits(ValueVector{per_state}, ValueVector{expected}));
      const auto output = std_dev ? RollingVarColumns::Output::std_dev : RollingVarColumns::Output::variance;
      // Enough states for whole vectors and a scalar rest.
      const std::vector<RollingVarState> states(5, s);
      const ValueVector nan(states.size(), kNaN);
      testing::for_each_way<RollingVarColumns>(
          states, [&] { return RollingVarColumns(output); }, nan, ValueVector{},
          [&](testing::Way way, const ValueVector& out, auto&) {
            EXPECT_TRUE(same_bits(out, ValueVector(states.size(), expected))) << testing::way_name(way);
          });
    }
  }
}

TEST(RollingVariance, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingVarColumns>(RollingVar(4, 1, 1),
                                                                                {.seed = 5, .ticks = 30}, 4);
}

// An instrument first listed on a call the gate skips gets an empty state and reports
// from it; the value vector's length does not matter on such a call.
TEST(RollingVariance, SkippedCallsReportEveryListedInstrument) {
  RollingStd op(2, 1, 0, 3);
  op.compute(share_instruments({"a"}), std::vector{4.0});
  const ValueVector out = op.compute(share_instruments({"a", "new"}), std::vector<double>{});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_TRUE(op.rolling_window.contains("new"));
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 1u);
}

// Rounding leaves m2 below zero once the window holds equal values after removals. The
// output is 0.0 (the standard deviation 0.0, not NaN) while m2 keeps its rounding, so a
// state rebuilt from the fields continues exactly as the original.
TEST(RollingVariance, EqualValuesAfterRemovalsGiveZeroAndKeepTheRawMoments) {
  const std::vector<double> inputs = {0.1, 0.2, 0.7, 0.7, 0.7};
  RollingVar var(3, 1, 0);
  RollingStd sd(3, 1, 0, 1);
  const ValueVector v = run_single(var, inputs);
  const ValueVector s = run_single(sd, inputs);
  var.settle();
  const RollingVarState& state = var.rolling_window.at("a");
  ASSERT_LT(state.m2, 0.0) << "the fixture no longer rounds below zero";
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v.back()), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(s.back(), 0.0);

  RollingVar restored(3, 1, 0);
  ASSERT_TRUE(restored.rolling_window.insert("a", state));
  const std::vector<double> more = {0.7, 1.7, 0.7, -2.25, 3.0};
  EXPECT_TRUE(same_bits(run_single(restored, more), run_single(var, more)));
}

TEST(RollingVariance, CalcFreqZeroFailsAfterCountingTheCall) {
  RollingStd op(2, 1, 0, 0);
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"a"}), std::vector{1.0}),
                 "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(op.calc_count, 1u);
  EXPECT_TRUE(op.rolling_window.empty());
}

// Direct recomputation over the window: two passes over the finite values.
double reference_variance(const History& h, std::uint64_t window, std::uint64_t minp, std::int8_t ddof) {
  std::vector<double> finite;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    if (std::isfinite(h.x[i])) finite.push_back(h.x[i]);
  }
  const std::size_t n = finite.size();
  if (n < minp) return kNaN;
  if (std::cmp_less_equal(n, ddof)) return 0.0;
  double sum = 0.0;
  for (double v : finite) sum += v;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double v : finite) squares += (v - mean) * (v - mean);
  return squares / (static_cast<double>(n) - ddof);
}

// A standard deviation near zero magnifies the rounding of its variance (sqrt(1e-15) is
// 3e-8), so the square roots are compared through their squares.
ValueVector squared(ValueVector v) {
  for (double& x : v) x *= x;
  return v;
}

TEST(RollingVariance, MatchesDirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int ties : {0, 3}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = ties});
      for (std::uint64_t window : {0u, 1u, 2u, 3u, 20u}) {
        for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
          for (std::int8_t ddof : {0, 1, -1}) {
            for (int kind = 0; kind < 3; ++kind) {  // var, std, std sampling one call in 3
              const bool std_dev = kind > 0;
              const std::uint64_t calc_freq = kind == 2 ? 3 : 1;
              SCOPED_TRACE(::testing::Message() << "seed " << seed << " ties " << ties << " window " << window
                                              << " minp " << minp << " ddof " << int(ddof) << " kind " << kind);
              testing::Feeding feeding;
              feeding.calc_freq = calc_freq;
              const auto expected = testing::reference_outputs(ticks, false, feeding, [&](const History& h) {
                const double v = reference_variance(h, window, minp, ddof);
                return std_dev ? std::sqrt(v) : v;
              });
              auto op = make(std_dev, window, minp, ddof, calc_freq);
              for (std::size_t t = 0; t < ticks.size(); ++t) {
                ValueVector out = op->compute(ticks[t].list, ticks[t].x);
                for (double v : out) ASSERT_FALSE(v < 0.0) << "tick " << t;
                if (std_dev) {
                  ASSERT_TRUE(testing::same_outputs(squared(out), squared(expected[t]), 1e-9)) << "tick " << t;
                } else {
                  ASSERT_TRUE(testing::same_outputs(out, expected[t], 1e-9)) << "tick " << t;
                }
              }
            }
          }
        }
      }
    }
  }
}

// The positions cached for a shared list must resolve to the states that looking every
// name up afresh finds.
TEST(RollingVariance, SameListGivesTheBitsOfFreshLists) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const auto ticks = testing::random_stream({.seed = seed, .ticks = 300});
    for (int kind = 0; kind < 2; ++kind) {
      auto cached = make(kind == 1, 5, 2, 1, kind == 1 ? 2 : 1);
      auto fresh = make(kind == 1, 5, 2, 1, kind == 1 ? 2 : 1);
      for (std::size_t t = 0; t < ticks.size(); ++t) {
        const Tick& tick = ticks[t];
        ASSERT_TRUE(same_bits(cached->compute(tick.list, tick.x),
                              fresh->compute(share_instruments(*tick.list), tick.x)))
            << "kind " << kind << " tick " << t;
      }
    }
  }
}

// A window that never fills allocates only what it holds, and a window or min_periods
// near 2^64 neither wraps nor crashes: the outputs are those of an expanding window.
TEST(RollingVariance, HugeWindowsGrowWithTheirContents) {
  const auto ticks = testing::random_stream({.seed = 9, .ticks = 150, .universe = 3});
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    for (std::uint64_t minp : {std::uint64_t{1}, UINT64_MAX}) {
      for (bool std_dev : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "window " << window << " minp " << minp << " std " << std_dev);
        const auto expected = testing::reference_outputs(ticks, false, {}, [&](const History& h) {
          const double v = reference_variance(h, window, minp, 1);
          return std_dev ? std::sqrt(v) : v;
        });
        auto op = make(std_dev, window, minp, 1);
        for (std::size_t t = 0; t < ticks.size(); ++t) {
          const ValueVector out = op->compute(ticks[t].list, ticks[t].x);
          ASSERT_TRUE(testing::same_outputs(std_dev ? squared(out) : out,
                                            std_dev ? squared(expected[t]) : expected[t], 1e-9))
              << "tick " << t;
        }
        const auto check = [](const std::string& name, const RollingVarState& s) {
          EXPECT_LE(s.values.capacity(), std::max<std::size_t>(4, 2 * s.values.size())) << name;
        };
        if (std_dev) {
          op->as_any<RollingStd>()->rolling_window.for_each_entry(check);
        } else {
          op->as_any<RollingVar>()->rolling_window.for_each_entry(check);
        }
      }
    }
  }
}

// Over a stable universe the states run in columns; the outputs and the states are those
// of the per-state update, for both output rules, with the gate reporting from the
// columns on the ticks it skips. The ties give windows of equal values, where m2 rounds
// below zero; the runs of NaN and infinities empty the short windows.
TEST(RollingVariance, ColumnFormMatchesTheStates) {
  for (int ties : {0, 4}) {
    for (std::uint64_t window : {1u, 3u, 20u}) {
      const auto ticks =
          testing::stable_universe_stream({.seed = static_cast<unsigned>(window), .distinct_values = ties});
      for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, window}) {
        for (std::int8_t ddof : {0, 1, -1, 4}) {
          for (int kind = 0; kind < 3; ++kind) {  // var, std, std sampling one call in 2
            SCOPED_TRACE(::testing::Message() << "ties " << ties << " window " << window << " minp " << minp
                                              << " ddof " << int(ddof) << " kind " << kind);
            if (kind == 0) {
              testing::expect_columns_match_states<RollingVar>([&] { return RollingVar(window, minp, ddof); }, ticks);
            } else {
              const std::uint64_t calc_freq = kind == 2 ? 2 : 1;
              testing::expect_columns_match_states<RollingStd>(
                  [&] { return RollingStd(window, minp, ddof, calc_freq); }, ticks);
            }
          }
        }
      }
    }
  }
}

// The scalar and the vector tick agree, over states of every fill (the stream's last
// newcomer has only a few values), for both output rules.
TEST(RollingVariance, ColumnPathsAgree) {
  const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205});
  for (std::uint64_t window : {1u, 3u, 20u}) {
    for (std::int8_t ddof : {0, 2, -1}) {
      for (bool std_dev : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "window " << window << " ddof " << int(ddof) << " std " << std_dev);
        const auto seed = static_cast<unsigned>(window) + 7u * static_cast<unsigned>(ddof + 1);
        if (std_dev) {
          RollingStd op(window, 1, ddof, 1);
          for (const Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
          testing::expect_column_paths_agree<RollingStd, RollingVarColumns>(
              op, [&] { return op.make_columns(); }, 60, seed);
        } else {
          RollingVar op(window, 1, ddof);
          for (const Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
          testing::expect_column_paths_agree<RollingVar, RollingVarColumns>(
              op, [] { return RollingVarColumns{}; }, 60, seed);
        }
      }
    }
  }
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingVariance, ColumnFormTakesOnlyStatesItCanHold) {
  auto state = [](std::initializer_list<double> values) {
    RollingVarState s;
    s.window = 3;
    s.min_periods = 1;
    s.ddof = 1;
    s.values = Ring<double>(3);
    for (double v : values) s.update(v);
    return s;
  };
  using Case = testing::LoadCase<RollingVarState>;
  const std::vector<Case> cases = {
      {"states it can hold", [](RollingVarState&) {}, true, true},
      {"the longest window", [](RollingVarState& s) { s.window = RollingVarColumns::kMaxWindow; }, true, true},
      {"ddof 127", [](RollingVarState& s) { s.ddof = 127; }, true, true},
      {"ddof -128", [](RollingVarState& s) { s.ddof = -128; }, true, true},
      {"min_periods 2^53", [](RollingVarState& s) { s.min_periods = std::uint64_t{1} << 53; }, true, true},
      {"window 0", [](RollingVarState& s) { s.window = 0; }, true, false},
      {"a window beyond the longest", [](RollingVarState& s) { s.window = RollingVarColumns::kMaxWindow + 1; }, true, false},
      {"min_periods beyond 2^53", [](RollingVarState& s) { s.min_periods = (std::uint64_t{1} << 53) + 1; }, true, false},
      {"another window", [](RollingVarState& s) { s.window = 4; }, false, false},
      {"another min_periods", [](RollingVarState& s) { s.min_periods = 2; }, false, false},
      {"another ddof", [](RollingVarState& s) { s.ddof = 0; }, false, false},
      {"more values than the window", [](RollingVarState& s) { s.values.push_back(9.0), s.count += 1; }, false, false},
      {"a count that is not the finite values'", [](RollingVarState& s) { s.count = 0; }, false, false},
  };
  testing::expect_load_decisions<RollingVarColumns, RollingVarState>(
      [&] { return std::vector<RollingVarState>{state({1.0, 2.0}), state({kNaN, 3.0, 4.0})}; }, cases);
}

// A restored state whose count disagrees with its window stays out of the column form
// and goes on exactly as its own update takes it (here the count wraps below zero when
// the first value leaves), for both operators and through the gate's reports.
TEST(RollingVariance, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  RollingVarState odd;
  odd.window = 2;
  odd.min_periods = 1;
  odd.ddof = 1;
  odd.values = Ring<double>(2);
  odd.values.push_back(5.0);
  odd.values.push_back(6.0);
  odd.count = 0;
  odd.mean = 5.5;
  odd.m2 = 0.5;
  const std::vector<double> inputs = {kNaN, 1.0, 2.0, 3.0, 4.0};
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "var" : "std");
    RollingVarState expected = odd;
    std::unique_ptr<RollingOperator> op = make(kind == 1, 2, 1, 1, 2);
    auto& states = kind == 0 ? op->as_any_mut<RollingVar>()->rolling_window : op->as_any_mut<RollingStd>()->rolling_window;
    ASSERT_TRUE(states.insert("a", odd));
    const auto a = share_instruments({"a"});
    for (std::size_t t = 0; t < inputs.size(); ++t) {
      // RollingStd samples calls 1, 3, 5 and reports its state on the others.
      double out;
      if (kind == 0) {
        out = expected.update(inputs[t]);
      } else {
        out = t % 2 == 0 ? std::sqrt(expected.update(inputs[t])) : std::sqrt(expected.variance());
      }
      EXPECT_TRUE(same_bits(op->compute(a, std::vector{inputs[t]}), ValueVector{out})) << "tick " << t;
      EXPECT_FALSE(states.lent());
    }
    EXPECT_EQ(states.at("a").count, expected.count);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(states.at("a").m2), std::bit_cast<std::uint64_t>(expected.m2));
  }
}

}  // namespace
}  // namespace tarq
