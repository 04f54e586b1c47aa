#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "allocation_failures.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/compensated_sum.hpp"
#include "tarq/operators/regression.hpp"

namespace tarq {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

using Pairs = std::vector<std::pair<double, double>>;

using testing::Form;

// One instrument, one (x, y) pair per tick; outputs as a series.
ValueVector run_one(std::uint64_t window, std::uint64_t min_periods, bool residual, const Pairs& pairs,
                    Form form = Form::columns) {
  RollingSingleVariateRegressor op(window, min_periods, residual);
  const ValueVector out = testing::run_single<std::pair<double, double>>(
      op, pairs, form, [](const RollingSingleVariateRegressor& o) { return o.in_columns(); });
  if (form == Form::columns && pairs.size() > 1) {
    EXPECT_TRUE(op.in_columns());
  }
  return out;
}

TEST(RollingRegression, WorkedExamples) {
  const double N = kNaN;
  const Pairs walk = {{2, 1}, {4, 2}, {5, 2}, {N, 1}, {3, 0}};
  struct Case {
    const char* what;
    std::uint64_t window, min_periods;
    bool residual;
    Pairs pairs;
    ValueVector expected;
  } cases[] = {
      // The incomplete (NaN, 1) pushes (2, 1) out and adds nothing.
      {"slope", 3, 0, false, walk, {2.0, 2.0, 20.0 / 9.0, 2.25, 2.5}},
      {"residual", 3, 0, true, walk, {0.0, 0.0, 5.0 - 2.0 * (20.0 / 9.0), N, 3.0}},
      {"no slope while the sum of y*y is 0", 2, 0, false, {{1, 0}, {2, 0}, {3, 1}}, {N, N, 3.0}},
      // Defined from the first complete pair on, whatever min_periods says.
      {"min_periods is not consulted", 4, 9, false, {{6, 2}, {N, N}, {1, 1}}, {3.0, 3.0, 2.6}},
      // 1e-4 * 1e-4 is exactly 1e-8: not below the threshold.
      {"sum of y*y of exactly 1e-8", 2, 0, false, {{3e-4, 1e-4}}, {(3e-4 * 1e-4) / 1e-8}},
      {"sum of y*y just below 1e-8", 2, 0, false, {{3e-4, std::nextafter(1e-4, 0.0)}}, {N}},
      {"residual of an incomplete pair", 3, 0, true, {{2, 1}, {1, kInf}, {-kInf, 2}, {N, 1}}, {0.0, N, N, N}},
      {"slope ignores incomplete pairs", 3, 0, false, {{2, 1}, {1, kInf}, {-kInf, 2}, {N, 1}}, {2.0, 2.0, 2.0, N}},
      {"window 1", 1, 0, true, {{3, 2}, {5, 0}, {-1, 4}}, {0.0, N, 0.0}},
      // Each 1.25 * 1.25 alone is lost against 2^54; the compensation keeps both, and Σy²
      // is 2^54 + 4. When the 2^27 pair leaves, the rounding that the additions carry
      // reaches the next term: Σy² is then exactly the three 1.5625 terms (plain sums
      // would leave 1.5625; a compensation shared by additions and removals, 5.5625).
      {"compensated sums", 3, 0, false, {{0x1p27, 0x1p27}, {0, 1.25}, {0, 1.25}, {3, 1.25}},
       {1.0, 1.0, 1.0 - 0x1p-52, 0.8}},
  };
  for (const Case& c : cases) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << c.what << (form == Form::states ? ", states" : ", columns"));
      EXPECT_TRUE(testing::same_outputs(run_one(c.window, c.min_periods, c.residual, c.pairs, form), c.expected));
    }
  }
}

// The slope's threshold on |sum of y*y|: sums just below, at and just above it, on both
// sides of zero (rounding can leave the sum below zero), for both output rules, through
// the per-state update and output and the column form's report and both its tick
// paths. The state holds one pair (2, 1) in a window of 3; the tick's pair (0, 1e-20)
// leaves both sums as they are (its y*y is lost against them, its x*y is 0), so its
// residual is -slope * 1e-20, and the report's is 2 - slope.
TEST(RollingRegression, SlopeThresholdBoundary) {
  using State = RollingSingleVariateRegressorState;
  using Columns = RollingSingleVariateRegressorColumns;
  const double at = 1e-8;
  const double below = std::nextafter(at, 0.0);
  const double above = std::nextafter(at, 1.0);
  const double sum_xy = 3e-8;
  const std::pair<double, double> pair = {0.0, 1e-20};
  struct Case {
    double sum_yy;
    bool defined;
  };
  const std::vector<Case> cases = {
      {below, false}, {at, true}, {above, true}, {-below, false}, {-at, true}, {-above, true},
  };
  for (const Case& c : cases) {
    for (bool residual : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "sum_yy " << c.sum_yy << " residual " << residual);
      const double beta = c.defined ? sum_xy / c.sum_yy : kNaN;
      const double reported = residual ? 2.0 - beta * 1.0 : beta;
      const double ticked = residual ? pair.first - beta * pair.second : beta;
      State s;
      s.window = 3;
      s.residual = residual;
      s.values = Ring<ValuePair>(3);
      s.values.push_back(ValuePair{2.0, 1.0});
      s.sum_yy = c.sum_yy;
      s.sum_xy = sum_xy;
      EXPECT_TRUE(testing::same_bits(ValueVector{s.current()}, ValueVector{reported}));
      State updated = s;
      EXPECT_TRUE(testing::same_bits(ValueVector{updated.update(pair.first, pair.second)}, ValueVector{ticked}));
      ASSERT_EQ(updated.sum_yy, s.sum_yy) << "the tick's pair no longer leaves the sums as they are";
      ASSERT_EQ(updated.sum_xy, s.sum_xy);
      // Enough states for whole vectors and a scalar rest.
      const std::vector<State> states(5, s);
      const ValueVector x(states.size(), pair.first), y(states.size(), pair.second);
      testing::for_each_way<Columns>(
          states, [] { return Columns{}; }, x, y, [&](testing::Way way, const ValueVector& out, auto&) {
            const double expected = way == testing::Way::report ? reported : ticked;
            EXPECT_TRUE(testing::same_bits(out, ValueVector(states.size(), expected))) << testing::way_name(way);
          });
    }
  }
}

// Where a window's y are tiny next to y that have left, the rounding those large terms
// left in the sums dominates Σy², and the slope loses digits. With y kept away from 0
// (|y| in [1, 10]) every window is well conditioned and the comparison can be tight.
std::vector<testing::Tick> conditioned(std::vector<testing::Tick> ticks, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> draw_x(0.0, 10.0);
  std::uniform_real_distribution<double> draw_y(1.0, 10.0);
  for (testing::Tick& tick : ticks) {
    for (double& v : tick.x) v = is_finite(v) ? draw_x(rng) : v;
    for (double& v : tick.y) v = is_finite(v) ? (rng() % 2 == 0 ? 1.0 : -1.0) * draw_y(rng) : v;
  }
  return ticks;
}

// Direct recomputation over the window's complete pairs, in long double.
double reference(std::uint64_t window, bool residual, const testing::History& h) {
  long double syy = 0, sxy = 0;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    if (std::isfinite(h.x[i]) && std::isfinite(h.y[i])) {
      syy += static_cast<long double>(h.y[i]) * h.y[i];
      sxy += static_cast<long double>(h.x[i]) * h.y[i];
    }
  }
  const double beta = std::fabs(syy) < 1e-8L ? kNaN : static_cast<double>(sxy / syy);
  if (!residual) return beta;
  const double x = h.x.back(), y = h.y.back();
  if (std::isnan(beta) || !std::isfinite(x) || !std::isfinite(y)) return kNaN;
  return static_cast<double>(x - static_cast<long double>(sxy / syy) * y);
}

TEST(RollingRegression, MatchesDirectRecomputationOverRandomStreams) {
  for (unsigned seed : {31u, 32u}) {
    for (int distinct : {0, 4}) {
      auto ticks =
          testing::random_stream({.seed = seed, .ticks = 250, .distinct_values = distinct, .second_input = true});
      if (distinct == 0) ticks = conditioned(std::move(ticks), seed);
      for (std::uint64_t window : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{20},
                                   std::uint64_t{1} << 40, UINT64_MAX}) {
        for (bool residual : {false, true}) {
          for (std::uint64_t min_periods : {std::uint64_t{0}, window, UINT64_MAX}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " distinct " << distinct << " window " << window
                                              << " residual " << residual << " min_periods " << min_periods);
            const auto expected = testing::reference_outputs(
                ticks, true, {}, [&](const testing::History& h) { return reference(window, residual, h); });
            RollingSingleVariateRegressor op(window, min_periods, residual);
            for (std::size_t t = 0; t < ticks.size(); ++t) {
              ASSERT_TRUE(testing::same_outputs(op.compute(ticks[t].list, ticks[t].x, ticks[t].y), expected[t], 1e-11))
                  << "tick " << t;
            }
          }
        }
      }
    }
  }
}

// Over a long stream both sums stay within a few roundings (of the window's sum of
// magnitudes) of the sums over the window they stand for: the rounding of each entry and
// exit is carried into the next step instead of piling up. Summed plainly, they drift
// to tens of times that bound here.
TEST(RollingRegression, SumsDoNotDriftOverLongStreams) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> draw(-1.0, 3.0);
  const std::uint64_t window = 250;
  RollingSingleVariateRegressor op(window, 0, false);
  const auto list = share_instruments({"a"});
  Pairs pairs;
  for (int t = 0; t < 200000; ++t) {
    pairs.emplace_back(t % 89 == 0 ? kNaN : draw(rng), t % 97 == 0 ? kInf : draw(rng));
    op.compute(list, ValueVector{pairs.back().first}, ValueVector{pairs.back().second});
    if (t % 5000 != 4999) continue;
    long double yy = 0, xy = 0, xy_magnitude = 0;
    for (std::size_t i = pairs.size() - window; i < pairs.size(); ++i) {
      const auto [x, y] = pairs[i];
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      yy += static_cast<long double>(y) * y;
      xy += static_cast<long double>(x) * y;
      xy_magnitude += std::fabs(static_cast<long double>(x) * y);
    }
    op.settle();
    const auto& state = op.rolling_window.at("a");
    const long double eps = std::numeric_limits<double>::epsilon();
    EXPECT_LE(std::fabs(state.sum_yy - yy), 4 * eps * yy) << "tick " << t;
    EXPECT_LE(std::fabs(state.sum_xy - xy), 4 * eps * xy_magnitude) << "tick " << t;
  }
}

// Resolving a tick's list through the cached positions must give bit for bit what
// resolving a fresh copy of the list gives.
TEST(RollingRegression, SameListAndFreshListsAgreeBitForBit) {
  const auto ticks = testing::random_stream({.seed = 41, .ticks = 400, .second_input = true});
  for (bool residual : {false, true}) {
    RollingSingleVariateRegressor cached(5, 0, residual);
    RollingSingleVariateRegressor fresh(5, 0, residual);
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = cached.compute(ticks[t].list, ticks[t].x, ticks[t].y);
      const ValueVector b = fresh.compute(share_instruments(*ticks[t].list), ticks[t].x, ticks[t].y);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "tick " << t;
      }
    }
  }
}

// A window of 0 has no room for a pair: the first update fails, and so does every later
// one, whether the instrument is listed or fed as absent.
TEST(RollingRegression, WindowZeroFailsOnEveryUpdate) {
  const std::string message = "missing value: the oldest pair of a window of length 0";
  RollingSingleVariateRegressor op(0, 0, false);
  const auto a = share_instruments({"a"});
  const ValueVector one{1.0};
  EXPECT_FAILURE(MissingValueFailure, op.compute(a, one, one), message);
  EXPECT_FAILURE(MissingValueFailure, op.compute(a, one, one), message);
  EXPECT_FAILURE(MissingValueFailure, op.compute(share_instruments({"b"}), ValueVector{}, ValueVector{}), message);
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 0u);
  // Nothing listed, nothing known: nothing to fail on.
  RollingSingleVariateRegressor unused(0, 0, true);
  EXPECT_TRUE(unused.compute(share_instruments({}), ValueVector{}, ValueVector{}).empty());
}

// A nominal window far beyond memory holds only what it has been fed.
TEST(RollingRegression, HugeWindowsGrowWithTheirPairs) {
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    RollingSingleVariateRegressor op(window, UINT64_MAX, false);
    const auto list = share_instruments({"a"});
    ValueVector out;
    for (int i = 1; i <= 100; ++i) {
      const double y = static_cast<double>(i % 5);
      out = op.compute(list, ValueVector{2.0 * y}, ValueVector{y});
    }
    EXPECT_EQ(out, ValueVector{2.0});
    EXPECT_LE(op.rolling_window.at("a").values.capacity(), 256u);
    EXPECT_EQ(op.lookback(), window);
  }
}

// A stable universe's ticks run in the column form; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it. The
// huge values make y*y and x*y overflow, so that sums go infinite and then NaN.
TEST(RollingRegression, ColumnFormMatchesTheStates) {
  enum Values { walk, ties, huge };
  for (Values values : {walk, ties, huge}) {
    for (std::uint64_t window : {1u, 3u, 20u}) {
      for (bool residual : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "values " << values << " window " << window << " residual " << residual);
        auto ticks = testing::stable_universe_stream(
            {.seed = static_cast<unsigned>(window), .second_input = true, .distinct_values = values == ties ? 4 : 0});
        if (values == huge) {
          for (testing::Tick& tick : ticks) {
            for (std::size_t i = 0; i < tick.y.size(); i += 3) tick.y[i] *= 1e155;
            for (std::size_t i = 1; i < tick.x.size(); i += 5) tick.x[i] *= 1e160;
          }
        }
        testing::expect_columns_match_states<RollingSingleVariateRegressor>(
            [&] { return RollingSingleVariateRegressor(window, 1, residual); }, ticks);
      }
    }
  }
}

// The scalar and the vector tick agree, over states of every fill (the stream's last
// newcomer has only a few pairs). The columns report what the states' current() gives,
// as loaded and after a tick, where it is also the tick's output.
TEST(RollingRegression, ColumnPathsAgree) {
  using Columns = RollingSingleVariateRegressorColumns;
  for (std::uint64_t window : {1u, 3u, 20u}) {
    for (bool residual : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << " residual " << residual);
      RollingSingleVariateRegressor op(window, 1, residual);
      const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205, .second_input = true});
      for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x, tick.y);
      testing::expect_column_paths_agree<RollingSingleVariateRegressor, Columns>(
          op, [] { return Columns{}; }, 60, static_cast<unsigned>(window));

      std::vector<RollingSingleVariateRegressorState> states;
      op.rolling_window.for_each_entry([&](const std::string&, const auto& s) { states.push_back(s); });
      auto current = [&] {
        ValueVector out;
        for (const auto& s : states) out.push_back(s.current());
        return out;
      };
      const std::size_t n = states.size();
      for (Columns::Path path : {Columns::Path::scalar, Columns::Path::vector}) {
        if (!Columns::supports(path)) continue;
        // Read before load(), which takes the states' windows.
        const ValueVector as_loaded = current();
        Columns columns;
        ASSERT_TRUE(columns.load(states));
        ValueVector reported(n), out(n);
        columns.report(reported.data());
        EXPECT_TRUE(testing::same_bits(reported, as_loaded));
        ValueVector x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
          x[i] = i % 7 == 0 ? kNaN : 0.5 * static_cast<double>(i);
          y[i] = i % 5 == 1 ? kInf : 3.0 - static_cast<double>(i % 4);
        }
        columns.tick(path, x.data(), y.data(), out.data());
        columns.report(reported.data());
        EXPECT_TRUE(testing::same_bits(reported, out));
        columns.store(states);
        EXPECT_TRUE(testing::same_bits(current(), out));
      }
    }
  }
}

TEST(RollingRegression, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingSingleVariateRegressorColumns>(
      RollingSingleVariateRegressor(4, 1, true), {.seed = 5, .ticks = 30, .second_input = true}, 4);
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingRegression, ColumnFormTakesOnlyStatesItCanHold) {
  using State = RollingSingleVariateRegressorState;
  using Columns = RollingSingleVariateRegressorColumns;
  auto state = [](const Pairs& pairs) {
    State s;
    s.window = 3;
    s.min_periods = 1;
    s.residual = true;
    s.values = Ring<ValuePair>(3);
    for (auto [x, y] : pairs) s.values.push_back(ValuePair{x, y});
    return s;
  };
  using Case = testing::LoadCase<State>;
  const std::vector<Case> cases = {
      {"states it can hold", [](State&) {}, true, true},
      {"states without pairs", [](State& s) { s.values.clear(); }, true, true},
      {"the longest window", [](State& s) { s.window = Columns::kMaxWindow; }, true, true},
      {"window 0", [](State& s) { s.window = 0; }, true, false},
      {"a window beyond the longest", [](State& s) { s.window = Columns::kMaxWindow + 1; }, true, false},
      {"another window", [](State& s) { s.window = 4; }, false, false},
      {"another min_periods", [](State& s) { s.min_periods = 2; }, false, false},
      {"another rule", [](State& s) { s.residual = false; }, false, false},
      {"more pairs than the window", [](State& s) { s.values.push_back(ValuePair{9.0, 1.0}); }, false, false},
  };
  testing::expect_load_decisions<Columns, State>(
      [&] { return std::vector<State>{state({{1.0, 2.0}}), state({{kNaN, 3.0}, {4.0, 1.0}, {2.0, 2.0}})}; }, cases);
  Columns columns;
  EXPECT_FALSE(columns.load({}));
}

// States the columns refuse go on exactly as their own update takes them, over ticks of
// a stable universe: a window of 0 fails on every tick, and a restored window holding
// more pairs than it should keeps them (it drops one as it takes one).
TEST(RollingRegression, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  const auto a = share_instruments({"a"});
  const ValueVector one{1.0};
  RollingSingleVariateRegressor zero(0, 0, true);
  for (int t = 0; t < 3; ++t) {
    EXPECT_FAILURE(MissingValueFailure, zero.compute(a, one, one),
                   "missing value: the oldest pair of a window of length 0");
    EXPECT_FALSE(zero.in_columns());
  }

  RollingSingleVariateRegressorState odd;
  odd.window = 2;
  odd.residual = true;
  odd.values = Ring<ValuePair>(2);
  for (auto [x, y] : Pairs{{2, 1}, {3, 1}, {5, 2}}) {
    odd.values.push_back(ValuePair{x, y});
    compensated_add(odd.sum_yy, odd.add_comp_yy, y * y);
    compensated_add(odd.sum_xy, odd.add_comp_xy, x * y);
  }
  RollingSingleVariateRegressor op(2, 0, true);
  testing::expect_refused_state_keeps_its_update<std::pair<double, double>>(op, odd, {{1, 1}, {4, 2}, {6, 3}, {1, 2}});
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 3u);
}

}  // namespace
}  // namespace tarq
