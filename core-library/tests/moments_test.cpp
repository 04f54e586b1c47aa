#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_failures.hpp"
#include "column_streams.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/moments.hpp"

namespace tarq {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

enum class Moment { skew, kurt };

std::unique_ptr<RollingOperator> make(Moment kind, std::uint64_t window, std::uint64_t minp) {
  if (kind == Moment::skew) return std::make_unique<RollingSkew>(window, minp);
  return std::make_unique<RollingKurt>(window, minp);
}

std::int64_t ulp_distance(double a, double b) {
  const auto ordered = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? INT64_MIN - bits : bits;
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// NaN matches NaN; finite values within `ulps` units in the last place.
::testing::AssertionResult near_in_ulps(const ValueVector& actual, const ValueVector& expected, std::int64_t ulps) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "length " << actual.size();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(actual[i]) && std::isnan(expected[i])) continue;
    if (std::isnan(actual[i]) || std::isnan(expected[i]) || ulp_distance(actual[i], expected[i]) > ulps) {
      return ::testing::AssertionFailure() << "position " << i << ": " << std::hexfloat << actual[i] << ", expected "
                                           << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

bool in_columns(RollingOperator& op) {
  if (auto* skew = op.as_any_mut<RollingSkew>()) return skew->in_columns();
  return op.as_any_mut<RollingKurt>()->in_columns();
}

using testing::Form;

// One instrument, one input per tick; outputs as a series.
ValueVector run_one(RollingOperator& op, const ValueVector& inputs, Form form = Form::columns) {
  return testing::run_single<double>(op, inputs, form, in_columns);
}
ValueVector run_one(Moment kind, std::uint64_t window, std::uint64_t minp, const ValueVector& inputs) {
  return run_one(*make(kind, window, minp), inputs);
}

// The one c for which the window 0, 0, 0, c has, as the raw sums form it, a population
// variance of exactly 1e-8; the next double above it clears the threshold. Over 0, 0, 0, c the
// skewness is 2 and the excess kurtosis 4 at every scale.
const double kAtThreshold = 0.0002309401076758503;

TEST(RollingMoments, WorkedExamples) {
  const double N = kNaN;
  const double above = std::nextafter(kAtThreshold, 1.0);
  struct Case {
    const char* what;
    Moment kind;
    std::uint64_t window, minp;
    ValueVector inputs, expected;
  } cases[] = {
      {"skewness of 0, 0, 3 is sqrt 3", Moment::skew, 3, 1, {0, 0, 3}, {N, N, std::sqrt(3.0)}},
      {"excess kurtosis of 1..4 is -1.2", Moment::kurt, 4, 0, {1, 2, 3, 4}, {N, N, N, -1.2}},
      // Raw power sums: the symmetric window's skewness is this rounding residue, not 0.
      {"symmetric window", Moment::skew, 3, 0, {1, 2, 3}, {N, N, -7.993605777301119e-15}},
      {"skewness needs 3 finite values", Moment::skew, 5, 0, {1, N, 2, kInf, -kInf}, {N, N, N, N, N}},
      {"kurtosis needs 4 finite values", Moment::kurt, 6, 0, {1, 5, N, 2, -kInf, N}, {N, N, N, N, N, N}},
      {"min_periods above the count", Moment::skew, 4, 4, {2, 3, 10, 4, N}, {N, N, N, 1.6963867993291315, N}},
      {"equal values", Moment::skew, 3, 0, {7, 7, 7, 7}, {N, N, N, N}},
      {"equal values", Moment::kurt, 4, 0, {7, 7, 7, 7, 7}, {N, N, N, N, N}},
      {"variance 1e-8 is too small", Moment::skew, 4, 0, {0, 0, 0, kAtThreshold}, {N, N, N, N}},
      {"variance 1e-8 is too small", Moment::kurt, 4, 0, {0, 0, 0, kAtThreshold}, {N, N, N, N}},
      {"variance just above 1e-8", Moment::skew, 4, 0, {0, 0, 0, above}, {N, N, N, 2.0}},
      {"variance just above 1e-8", Moment::kurt, 4, 0, {0, 0, 0, above}, {N, N, N, 4.0}},
      // Non-finite inputs take a window place uncounted; the 4 then pushes the 1 out.
      {"NaN keeps its place", Moment::skew, 5, 0, {1, 2, 3, 10, N, 4},
       {N, N, -7.993605777301119e-15, 1.763632614803888, 1.763632614803888, 1.6963867993291315}},
      {"window 0", Moment::skew, 0, 0, {1, 2, 3, 4, 5}, {N, N, N, N, N}},
      {"window 0", Moment::kurt, 0, 0, {1, 2, 3, 4, 5}, {N, N, N, N, N}},
  };
  for (const Case& c : cases) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << c.what << (c.kind == Moment::kurt ? ", kurt" : ", skew")
                                        << (form == Form::states ? ", states" : ", columns"));
      auto op = make(c.kind, c.window, c.minp);
      EXPECT_TRUE(near_in_ulps(run_one(*op, c.inputs, form), c.expected, 16));
      // A window of 0 is not held in columns.
      if (form == Form::columns) {
        EXPECT_EQ(in_columns(*op), c.window > 0);
      }
    }
  }
}

// The gates of the statistic: a population variance just below, at and just above the
// threshold 1e-8 (NaN at and below it), and a count one below and at the fewest finite
// values (3 for the skewness, 4 for the kurtosis; NaN below). Built from power sums with
// a mean of 0, so that the variance is sum_x2 / count exactly, and run through the
// per-state update, the column form's report and both its tick paths (a NaN input
// changes no figure of a window that is not full). The states go into the columns
// together, the cases side by side in one vector and in the scalar rest, and every way
// gives the same bits.
template <class State, class Columns>
void expect_statistic_gates() {
  constexpr std::uint64_t fewest = State::kPowers;
  const double at = 1e-8;
  struct Case {
    const char* what;
    std::uint64_t count;
    double variance;
    bool nan;
  };
  const std::vector<Case> cases = {
      {"variance just below 1e-8", 4, std::nextafter(at, 0.0), true},
      {"variance 1e-8", 4, at, true},
      {"variance just above 1e-8", 4, std::nextafter(at, 1.0), false},
      {"one value too few", fewest - 1, 1.0, true},
      {"the fewest values", fewest, 1.0, false},
  };
  // Seven states: whole vectors and a scalar rest, for vectors of two or four.
  std::vector<State> states;
  for (std::size_t k = 0; k < 7; ++k) {
    const Case& c = cases[k % cases.size()];
    State s;
    s.window = 8;
    s.min_periods = 0;
    s.values = Ring<double>(8);
    for (std::uint64_t i = 0; i < c.count; ++i) testing::push_counted(s, {1.0});
    s.sum_x2 = c.variance * static_cast<double>(c.count);
    ASSERT_EQ(s.sum_x2 / static_cast<double>(c.count), c.variance) << c.what;
    s.sum_x3 = 3e-13;
    if constexpr (requires { s.sum_x4; }) s.sum_x4 = 5e-16;
    states.push_back(s);
  }
  ValueVector per_state;
  for (std::size_t k = 0; k < states.size(); ++k) {
    State copy = states[k];
    per_state.push_back(copy.update(kNaN));
    const Case& c = cases[k % cases.size()];
    EXPECT_EQ(std::isnan(per_state.back()), c.nan) << c.what;
    EXPECT_EQ(std::isfinite(per_state.back()), !c.nan) << c.what;
  }
  const ValueVector nan(states.size(), kNaN);
  testing::for_each_way<Columns>(states, nan, [&](testing::Way way, const ValueVector& out, auto&) {
    EXPECT_TRUE(testing::same_bits(out, per_state)) << testing::way_name(way);
  });
}

TEST(RollingMoments, StatisticGates) {
  expect_statistic_gates<RollingSkewState, RollingSkewColumns>();
  expect_statistic_gates<RollingKurtState, RollingKurtColumns>();
}

// The stream's values have offsets far larger than their spread in some windows, where
// moments formed from raw power sums lose most of their digits. Redrawn around 0, every
// window is well conditioned and the comparison can be tight.
std::vector<testing::Tick> centred(std::vector<testing::Tick> ticks, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> draw(0.0, 10.0);
  for (testing::Tick& tick : ticks) {
    for (double& v : tick.x) v = is_finite(v) ? draw(rng) : v;
  }
  return ticks;
}

// Direct recomputation over the window, two-pass in long double.
double reference(Moment kind, std::uint64_t window, std::uint64_t minp, const testing::History& h) {
  std::vector<long double> xs;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    if (std::isfinite(h.x[i])) xs.push_back(h.x[i]);
  }
  const std::uint64_t count = xs.size();
  if (count < minp || count < (kind == Moment::skew ? 3u : 4u)) return kNaN;
  const long double n = static_cast<long double>(count);
  long double mean = 0;
  for (long double x : xs) mean += x;
  mean /= n;
  long double m2 = 0, m3 = 0, m4 = 0;
  for (long double x : xs) {
    const long double d = x - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= n;
  m3 /= n;
  m4 /= n;
  if (m2 <= 1e-8L) return kNaN;
  if (kind == Moment::skew) return static_cast<double>(std::sqrt(n * (n - 1)) / (n - 2) * m3 / std::pow(m2, 1.5L));
  const long double g2 = m4 / (m2 * m2) - 3;
  return static_cast<double>(((n + 1) * g2 + 6) * (n - 1) / ((n - 2) * (n - 3)));
}

TEST(RollingMoments, MatchDirectRecomputationOverRandomStreams) {
  const std::uint64_t huge = std::uint64_t{1} << 40;
  for (unsigned seed : {11u, 12u}) {
    for (int distinct : {0, 4}) {
      auto ticks = testing::random_stream({.seed = seed, .ticks = 250, .distinct_values = distinct});
      if (distinct == 0) ticks = centred(std::move(ticks), seed);
      for (Moment kind : {Moment::skew, Moment::kurt}) {
        for (std::uint64_t window : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                     std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{20}, huge}) {
          for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, window, window + 1}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " distinct " << distinct << " kurt "
                                              << (kind == Moment::kurt) << " window " << window << " minp " << minp);
            const auto expected = testing::reference_outputs(
                ticks, false, {}, [&](const testing::History& h) { return reference(kind, window, minp, h); });
            auto op = make(kind, window, minp);
            for (std::size_t t = 0; t < ticks.size(); ++t) {
              ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t], 1e-9))
                  << "tick " << t;
            }
          }
        }
      }
    }
  }
}

// Over a long stream every power sum stays within a few roundings (of the window's sum
// of magnitudes) of the sum over the window it stands for: the rounding of each entry
// and exit is carried into the next step instead of piling up. Summed plainly, the sums
// here drift to tens of times that bound.
template <class Op, class Sums>
void expect_sums_track_the_window(Op& op, Sums sums) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> draw(-1.0, 3.0);
  const std::uint64_t window = op.window;
  const auto list = share_instruments({"a"});
  std::vector<double> inputs;
  for (int t = 0; t < 200000; ++t) {
    inputs.push_back(t % 97 == 0 ? kNaN : draw(rng));
    op.compute(list, ValueVector{inputs.back()});
    if (t % 5000 != 4999) continue;
    op.settle();
    const auto& state = op.rolling_window.at("a");
    const auto got = sums(state);
    for (std::size_t k = 0; k < got.size(); ++k) {
      long double exact = 0, magnitude = 0;
      for (std::size_t i = inputs.size() - window; i < inputs.size(); ++i) {
        if (!std::isfinite(inputs[i])) continue;
        const long double p = std::pow(static_cast<long double>(inputs[i]), static_cast<long double>(k + 1));
        exact += p;
        magnitude += std::fabs(p);
      }
      const long double error = std::fabs(static_cast<long double>(got[k]) - exact);
      EXPECT_LE(error, 4 * std::numeric_limits<double>::epsilon() * magnitude) << "power " << k + 1 << " tick " << t;
    }
  }
}

TEST(RollingMoments, PowerSumsDoNotDriftOverLongStreams) {
  RollingSkew skew(250, 0);
  expect_sums_track_the_window(skew, [](const RollingSkewState& s) { return std::vector{s.sum_x, s.sum_x2, s.sum_x3}; });
  RollingKurt kurt(250, 0);
  expect_sums_track_the_window(
      kurt, [](const RollingKurtState& s) { return std::vector{s.sum_x, s.sum_x2, s.sum_x3, s.sum_x4}; });
}

// A value large enough that the small ones' powers are lost against it, in every sum.
// Once it has left, the rounding carried by the additions restores the sums exactly, so
// every later output is bit for bit that of the same windows without it. (Plain sums
// keep the loss; a compensation shared by additions and removals drops the rounding
// carried when the large value leaves.)
TEST(RollingMoments, RoundingLostToALargeValueComesBackAfterItLeaves) {
  const ValueVector small = {0.5, 1.25, -0.75, 2.0, 1.5, -1.25, 0.25, 3.0};
  ValueVector with_large = {0x1p27};
  with_large.insert(with_large.end(), small.begin(), small.end());
  for (Moment kind : {Moment::skew, Moment::kurt}) {
    const ValueVector a = run_one(kind, 4, 0, with_large);
    const ValueVector b = run_one(kind, 4, 0, small);
    for (std::size_t t = 5; t < a.size(); ++t) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[t]), std::bit_cast<std::uint64_t>(b[t - 1]))
          << "kurt " << (kind == Moment::kurt) << " tick " << t;
    }
  }
}

// Resolving a tick's list through the cached positions must give bit for bit what
// resolving a fresh copy of the list gives.
TEST(RollingMoments, SameListAndFreshListsAgreeBitForBit) {
  const auto ticks = testing::random_stream({.seed = 21, .ticks = 400});
  for (Moment kind : {Moment::skew, Moment::kurt}) {
    auto cached = make(kind, 7, 3);
    auto fresh = make(kind, 7, 3);
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = cached->compute(ticks[t].list, ticks[t].x);
      const ValueVector b = fresh->compute(share_instruments(*ticks[t].list), ticks[t].x);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "tick " << t;
      }
    }
  }
}

// A nominal window far beyond memory holds only what it has been fed.
TEST(RollingMoments, HugeWindowsGrowWithTheirValues) {
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    RollingSkew skew(window, UINT64_MAX);
    RollingKurt kurt(window, 4);
    const auto list = share_instruments({"a"});
    ValueVector k;
    for (int i = 0; i < 100; ++i) {
      const double x = static_cast<double>(i % 7) * static_cast<double>(i % 3);
      EXPECT_TRUE(std::isnan(skew.compute(list, ValueVector{x})[0]));
      k = kurt.compute(list, ValueVector{x});
    }
    EXPECT_TRUE(std::isfinite(k[0]));
    EXPECT_LE(skew.rolling_window.at("a").values.capacity(), 256u);
    EXPECT_LE(kurt.rolling_window.at("a").values.capacity(), 256u);
    EXPECT_EQ(skew.lookback(), window);
  }
}

// The stream with every third instrument's values scaled by `scale`. At 1e103 their cubes
// overflow, at 1e155 their squares: those sums turn infinite and then NaN, and so do the
// statistics formed from them (a NaN of other bits than the one returned before forming
// a statistic).
std::vector<testing::Tick> with_huge_values(std::vector<testing::Tick> ticks, double scale) {
  for (testing::Tick& tick : ticks) {
    for (std::size_t i = 0; i < tick.x.size(); ++i) {
      if (std::stoul((*tick.list)[i].substr(1)) % 3 == 0) tick.x[i] *= scale;
    }
  }
  return ticks;
}

// A stable universe's ticks run in the column form; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it.
TEST(RollingMoments, ColumnFormMatchesTheStates) {
  for (double scale : {1.0, 1e103, 1e155}) {
    for (int ties : {0, 4}) {
      for (std::uint64_t window : {1u, 3u, 4u, 20u}) {
        for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, window}) {
          SCOPED_TRACE(::testing::Message() << "scale " << scale << " ties " << ties << " window " << window << " minp "
                                            << minp);
          const auto ticks = with_huge_values(
              testing::stable_universe_stream({.seed = static_cast<unsigned>(window), .distinct_values = ties}), scale);
          testing::expect_columns_match_states<RollingSkew>([&] { return RollingSkew(window, minp); }, ticks);
          testing::expect_columns_match_states<RollingKurt>([&] { return RollingKurt(window, minp); }, ticks);
        }
      }
    }
  }
}

// The scalar and the vector tick agree, over states of every fill (the stream's last
// newcomer has only a few values) and states whose sums have overflowed.
TEST(RollingMoments, ColumnPathsAgree) {
  for (double scale : {1.0, 1e103, 1e155}) {
    for (std::uint64_t window : {1u, 3u, 4u, 20u}) {
      SCOPED_TRACE(::testing::Message() << "scale " << scale << " window " << window);
      const auto ticks = with_huge_values(testing::stable_universe_stream({.seed = 3, .ticks = 205}), scale);
      RollingSkew skew(window, 1);
      RollingKurt kurt(window, 1);
      for (const testing::Tick& tick : ticks) {
        skew.compute(share_instruments(*tick.list), tick.x);
        kurt.compute(share_instruments(*tick.list), tick.x);
      }
      const auto seed = static_cast<unsigned>(window);
      testing::expect_column_paths_agree<RollingSkew, RollingSkewColumns>(
          skew, [] { return RollingSkewColumns{}; }, 60, seed);
      testing::expect_column_paths_agree<RollingKurt, RollingKurtColumns>(
          kurt, [] { return RollingKurtColumns{}; }, 60, seed);
    }
  }
}

TEST(RollingMoments, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  const testing::StableStreamOptions stream{.seed = 5, .ticks = 30};
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingSkewColumns>(RollingSkew(5, 1), stream, 5);
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingKurtColumns>(RollingKurt(5, 1), stream, 5);
}

template <class State, class Columns>
void expect_columns_take_only_states_they_can_hold() {
  auto state = [](std::initializer_list<double> values) {
    State s;
    s.window = 3;
    s.min_periods = 1;
    s.values = Ring<double>(3);
    testing::push_counted(s, values);
    return s;
  };
  using Case = testing::LoadCase<State>;
  const std::vector<Case> cases = {
      {"states it can hold", [](State&) {}, true, true},
      {"the longest window", [](State& s) { s.window = Columns::kMaxWindow; }, true, true},
      {"min_periods 2^53", [](State& s) { s.min_periods = std::uint64_t{1} << 53; }, true, true},
      {"window 0", [](State& s) { s.window = 0; }, true, false},
      {"a window beyond the longest", [](State& s) { s.window = Columns::kMaxWindow + 1; }, true, false},
      {"min_periods beyond 2^53", [](State& s) { s.min_periods = (std::uint64_t{1} << 53) + 1; }, true, false},
      {"another window", [](State& s) { s.window = 4; }, false, false},
      {"another min_periods", [](State& s) { s.min_periods = 2; }, false, false},
      {"more values than the window", [](State& s) { s.values.push_back(9.0), s.count += 1; }, false, false},
      {"a count that is not the finite values'", [](State& s) { s.count = 2; }, false, false},
  };
  testing::expect_load_decisions<Columns, State>(
      [&] { return std::vector<State>{state({}), state({1.0, 2.0}), state({kNaN, 3.0, kInf})}; }, cases);
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingMoments, ColumnFormTakesOnlyStatesItCanHold) {
  expect_columns_take_only_states_they_can_hold<RollingSkewState, RollingSkewColumns>();
  expect_columns_take_only_states_they_can_hold<RollingKurtState, RollingKurtColumns>();
}

// A restored state whose count disagrees with its window stays out of the column form
// and goes on exactly as its own update takes it: here the count wraps below zero, and
// the statistic formed over that count is finite.
template <class Op>
void expect_refused_state_keeps_its_update() {
  typename Op::InnerState odd;
  odd.window = 2;
  odd.min_periods = 0;
  odd.values = Ring<double>(2);
  for (double v : {3e6, 5e6}) {
    odd.values.push_back(v);
    odd.sum_x += v;
    odd.sum_x2 += v * v;
    odd.sum_x3 += v * v * v;
    if constexpr (requires { odd.sum_x4; }) odd.sum_x4 += v * v * v * v;
  }
  odd.count = 0;
  Op op(2, 0);
  testing::expect_refused_state_keeps_its_update<double>(op, odd, {kNaN, 4e6, kNaN, 6e6});
}

TEST(RollingMoments, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  expect_refused_state_keeps_its_update<RollingSkew>();
  expect_refused_state_keeps_its_update<RollingKurt>();
}

}  // namespace
}  // namespace tarq
