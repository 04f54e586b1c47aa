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
#include "operator_streams.hpp"
#include "tarq/operators/covariance.hpp"

namespace tarq {
namespace {

using testing::History;
using testing::Tick;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<RollingOperator2> make(bool corr, std::uint64_t window, std::uint64_t minp, std::int8_t ddof) {
  if (corr) return std::make_unique<RollingCorr>(window, minp, ddof);
  return std::make_unique<RollingCov>(window, minp, ddof);
}

bool in_columns(RollingOperator2& op) {
  if (auto* cov = op.as_any_mut<RollingCov>()) return cov->in_columns();
  return op.as_any_mut<RollingCorr>()->in_columns();
}

using testing::Form;

// One pair per tick for the single instrument "a".
ValueVector run_single(RollingOperator2& op, const std::vector<std::pair<double, double>>& pairs,
                       Form form = Form::columns) {
  return testing::run_single<std::pair<double, double>>(op, pairs, form, in_columns);
}

using testing::same_bits;

TEST(RollingCovariance, WorkedExamples) {
  struct Case {
    const char* what;
    bool corr;
    std::uint64_t window, minp;
    std::int8_t ddof;
    std::vector<std::pair<double, double>> pairs;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"cov: an incomplete pair takes a window place", false, 3, 1, 1, {{1, 2}, {2, 4}, {3, 7}, {4, kNaN}},
       {0, 1, 2.5, 1.5}},
      {"corr: perfectly anticorrelated", true, 3, 1, 1, {{1, 3}, {2, 2}, {3, 1}}, {0, -1, -1}},
      {"corr: constant y", true, 3, 1, 0, {{1, 5}, {2, 5}, {3, 5}}, {0, 0, 0}},
      {"corr: one-sided pairs count on neither side", true, 3, 2, 1, {{1, 1}, {kNaN, 2}, {2, 3}, {3, kInf}, {4, 2}},
       {kNaN, kNaN, 1, kNaN, -1}},
      {"cov: min_periods 0 without a complete pair", false, 2, 0, 0, {{kNaN, 1}, {1, kInf}}, {0, 0}},
      {"corr: min_periods 0 without a complete pair", true, 2, 0, 0, {{-kInf, 1}, {1, kNaN}}, {0, 0}},
      {"cov: window 0", false, 0, 1, 0, {{1, 2}, {2, 3}}, {kNaN, kNaN}},
      {"corr: window 0, min_periods 0", true, 0, 0, 0, {{1, 2}, {2, 3}}, {0, 0}},
      {"cov: the last complete pair leaves, then a restart", false, 2, 1, 0, {{1, 1}, {3, 5}, {kNaN, 0}, {kNaN, 0},
       {2, 2}, {4, -2}}, {0, 2, 0, kNaN, 0, -2}},
      {"cov: negative ddof divides by count - ddof", false, 3, 1, -1, {{1, 2}, {2, 4}, {3, 7}},
       {0, 1.0 / 3.0, 1.25}},
      {"corr: negative ddof never leaves count without freedom", true, 3, 1, -1, {{1, 3}, {2, 2}}, {0, -1}},
  };
  for (const Case& c : cases) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << c.what << (form == Form::states ? ", states" : ", columns"));
      auto op = make(c.corr, c.window, c.minp, c.ddof);
      EXPECT_TRUE(testing::same_outputs(run_single(*op, c.pairs, form), c.expected));
      // A window of 0 is not held in columns.
      if (form == Form::columns) {
        EXPECT_EQ(in_columns(*op), c.window > 0);
      }
    }
  }
}

// Two points on a line give a correlation of exactly +-1; here rounding makes the ratio
// come out just past it, which must read as perfectly correlated, not as 0.0.
TEST(RollingCovariance, CorrelationRoundedPastOneIsItsSign) {
  for (double slope : {0.3, -0.3}) {
    SCOPED_TRACE(slope);
    RollingCorr op(3, 1, 0);
    const ValueVector out = run_single(op, {{0.1, 0.1 * slope}, {0.2, 0.2 * slope}});
    op.settle();
    const RollingCorrState& s = op.rolling_window.at("a");
    ASSERT_GT(std::fabs(s.co_moment / std::sqrt(s.m2_x * s.m2_y)), 1.0) << "the fixture no longer rounds past 1";
    EXPECT_EQ(out.back(), std::copysign(1.0, slope));
  }
}

struct Moments {
  std::size_t n = 0;
  double xy = 0.0, xx = 0.0, yy = 0.0;  // sums of products of deviations from the means
};

// Direct recomputation over the window: two passes over the complete pairs.
Moments window_moments(const History& h, std::uint64_t window) {
  std::vector<std::pair<double, double>> complete;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    if (std::isfinite(h.x[i]) && std::isfinite(h.y[i])) complete.emplace_back(h.x[i], h.y[i]);
  }
  Moments m;
  m.n = complete.size();
  if (m.n == 0) return m;
  double sx = 0.0, sy = 0.0;
  for (const auto& [x, y] : complete) {
    sx += x;
    sy += y;
  }
  const double mx = sx / static_cast<double>(m.n);
  const double my = sy / static_cast<double>(m.n);
  for (const auto& [x, y] : complete) {
    m.xy += (x - mx) * (y - my);
    m.xx += (x - mx) * (x - mx);
    m.yy += (y - my) * (y - my);
  }
  return m;
}

double reference(bool corr, const History& h, std::uint64_t window, std::uint64_t minp, std::int8_t ddof) {
  const Moments m = window_moments(h, window);
  if (m.n < minp) return kNaN;
  if (std::cmp_less_equal(m.n, ddof)) return 0.0;
  if (!corr) return m.xy / (static_cast<double>(m.n) - ddof);
  if (m.xx < 1e-8 || m.yy < 1e-8) return 0.0;
  return std::clamp(m.xy / std::sqrt(m.xx * m.yy), -1.0, 1.0);
}

TEST(RollingCovariance, MatchesDirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int ties : {0, 3}) {
      const auto ticks =
          testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = ties, .second_input = true});
      for (std::uint64_t window : {0u, 1u, 2u, 3u, 20u}) {
        for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
          for (std::int8_t ddof : {0, 1, -1}) {
            for (bool corr : {false, true}) {
              SCOPED_TRACE(::testing::Message() << "seed " << seed << " ties " << ties << " window " << window
                                                << " minp " << minp << " ddof " << int(ddof) << " corr " << corr);
              const auto expected = testing::reference_outputs(
                  ticks, true, {}, [&](const History& h) { return reference(corr, h, window, minp, ddof); });
              auto op = make(corr, window, minp, ddof);
              for (std::size_t t = 0; t < ticks.size(); ++t) {
                const ValueVector out = op->compute(ticks[t].list, ticks[t].x, ticks[t].y);
                if (corr) {
                  for (double r : out) ASSERT_FALSE(std::fabs(r) > 1.0) << "tick " << t;
                }
                ASSERT_TRUE(testing::same_outputs(out, expected[t], 1e-9)) << "tick " << t;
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
TEST(RollingCovariance, SameListGivesTheBitsOfFreshLists) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const auto ticks = testing::random_stream({.seed = seed, .ticks = 300, .second_input = true});
    for (bool corr : {false, true}) {
      auto cached = make(corr, 5, 2, 1);
      auto fresh = make(corr, 5, 2, 1);
      for (std::size_t t = 0; t < ticks.size(); ++t) {
        const Tick& tick = ticks[t];
        ASSERT_TRUE(same_bits(cached->compute(tick.list, tick.x, tick.y),
                              fresh->compute(share_instruments(*tick.list), tick.x, tick.y)))
            << "corr " << corr << " tick " << t;
      }
    }
  }
}

// A window that never fills allocates only what it holds, and a window or min_periods
// near 2^64 neither wraps nor crashes: the outputs are those of an expanding window.
TEST(RollingCovariance, HugeWindowsGrowWithTheirContents) {
  const auto ticks = testing::random_stream({.seed = 9, .ticks = 150, .universe = 3, .second_input = true});
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    for (std::uint64_t minp : {std::uint64_t{1}, UINT64_MAX}) {
      for (bool corr : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "window " << window << " minp " << minp << " corr " << corr);
        const auto expected = testing::reference_outputs(
            ticks, true, {}, [&](const History& h) { return reference(corr, h, window, minp, 1); });
        auto op = make(corr, window, minp, 1);
        for (std::size_t t = 0; t < ticks.size(); ++t) {
          ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x, ticks[t].y), expected[t], 1e-9))
              << "tick " << t;
        }
        const auto check = [](const std::string& name, const auto& s) {
          EXPECT_LE(s.values.capacity(), std::max<std::size_t>(4, 2 * s.values.size())) << name;
        };
        op->settle();
        if (corr) {
          op->as_any<RollingCorr>()->rolling_window.for_each_entry(check);
        } else {
          op->as_any<RollingCov>()->rolling_window.for_each_entry(check);
        }
      }
    }
  }
}

// The stream with every finite value multiplied by `scale`: at 1e155 the products of
// deviations overflow, so the moments go through infinities and NaNs.
std::vector<Tick> scaled(std::vector<Tick> ticks, double scale) {
  for (Tick& tick : ticks) {
    for (ValueVector* side : {&tick.x, &tick.y}) {
      for (double& v : *side) v = std::isfinite(v) ? v * scale : v;
    }
  }
  return ticks;
}

// A stable universe's ticks run in the column form; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it.
TEST(RollingCovariance, ColumnFormMatchesTheStates) {
  for (int ties : {0, 4}) {
    for (double scale : {1.0, 1e155}) {
      for (std::uint64_t window : {1u, 3u, 20u}) {
        for (std::uint64_t minp : {std::uint64_t{0}, std::uint64_t{1}, window}) {
          for (std::int8_t ddof : {-1, 0, 1, 3}) {
            SCOPED_TRACE(::testing::Message() << "ties " << ties << " scale " << scale << " window " << window
                                              << " minp " << minp << " ddof " << int(ddof));
            const auto ticks = scaled(testing::stable_universe_stream({.seed = static_cast<unsigned>(window),
                                                                       .second_input = true,
                                                                       .distinct_values = ties}),
                                      scale);
            testing::expect_columns_match_states<RollingCov>([&] { return RollingCov(window, minp, ddof); }, ticks);
            testing::expect_columns_match_states<RollingCorr>([&] { return RollingCorr(window, minp, ddof); }, ticks);
          }
        }
      }
    }
  }
}

// The scalar and the AVX2 tick agree, over states of every fill (the stream's last
// newcomer has only a few pairs); and the columns report each state's own output.
template <class Op, class Columns>
void expect_paths_agree(std::uint64_t window, std::uint64_t minp, std::int8_t ddof, unsigned seed) {
  Op op(window, minp, ddof);
  const auto ticks = testing::stable_universe_stream({.seed = seed, .ticks = 205, .second_input = true});
  for (const Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x, tick.y);
  testing::expect_column_paths_agree<Op, Columns>(op, [] { return Columns{}; }, 60, seed);

  std::vector<typename Op::InnerState> states;
  ValueVector expected;
  op.rolling_window.for_each_entry([&](const std::string&, const auto& s) {
    states.push_back(s);
    if constexpr (Columns::kSquares) {
      expected.push_back(s.correlation());
    } else {
      expected.push_back(s.covariance());
    }
  });
  Columns columns;
  ASSERT_TRUE(columns.load(states));
  ValueVector reported(states.size());
  columns.report(reported.data());
  EXPECT_TRUE(same_bits(reported, expected));
}

TEST(RollingCovariance, ColumnPathsAgree) {
  struct Settings {
    std::uint64_t minp;
    std::int8_t ddof;
  };
  for (std::uint64_t window : {1u, 3u, 20u}) {
    for (const Settings& s : {Settings{1, 1}, Settings{0, -1}, Settings{window, 3}}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << " minp " << s.minp << " ddof " << int(s.ddof));
      const auto seed = static_cast<unsigned>(window);
      expect_paths_agree<RollingCov, RollingCovColumns>(window, s.minp, s.ddof, seed);
      expect_paths_agree<RollingCorr, RollingCorrColumns>(window, s.minp, s.ddof, seed);
    }
  }
}

// The column form takes only states it can hold; the others stay where they are.
template <class State, class Columns>
void expect_takes_only_what_it_can_hold() {
  auto state = [](std::initializer_list<ValuePair> pairs) {
    State s;
    s.window = 3;
    s.min_periods = 1;
    s.ddof = 1;
    s.values = Ring<ValuePair>(3);
    for (const ValuePair& p : pairs) {
      s.values.push_back(p);
      if (std::isfinite(p.x) && std::isfinite(p.y)) s.count += 1;
    }
    return s;
  };
  using Case = testing::LoadCase<State>;
  const std::uint64_t exact = std::uint64_t{1} << 53;
  const std::vector<Case> cases = {
      {"states it can hold", [](State&) {}, true, true},
      {"the longest window", [](State& s) { s.window = Columns::kMaxWindow; }, true, true},
      {"min_periods 2^53", [&](State& s) { s.min_periods = exact; }, true, true},
      {"the extreme ddofs", [](State& s) { s.ddof = -128; }, true, true},
      {"window 0", [](State& s) { s.window = 0; }, true, false},
      {"a window beyond the longest", [](State& s) { s.window = Columns::kMaxWindow + 1; }, true, false},
      {"min_periods beyond 2^53", [&](State& s) { s.min_periods = exact + 1; }, true, false},
      {"another window", [](State& s) { s.window = 4; }, false, false},
      {"another min_periods", [](State& s) { s.min_periods = 2; }, false, false},
      {"another ddof", [](State& s) { s.ddof = 0; }, false, false},
      {"more pairs than the window", [](State& s) { s.values.push_back({9.0, 9.0}), s.count += 1; }, false, false},
      {"a count that includes a one-sided pair", [](State& s) { s.count += 1; }, false, false},
      {"a count below the complete pairs'", [](State& s) { s.count = 0; }, false, false},
  };
  testing::expect_load_decisions<Columns, State>(
      [&] { return std::vector<State>{state({{1.0, 2.0}, {2.0, 1.0}}), state({{kNaN, 3.0}, {3.0, 4.0}, {4.0, kInf}})}; }, cases);
}

TEST(RollingCovariance, ColumnFormTakesOnlyStatesItCanHold) {
  {
    SCOPED_TRACE("covariance");
    expect_takes_only_what_it_can_hold<RollingCovState, RollingCovColumns>();
  }
  {
    SCOPED_TRACE("correlation");
    expect_takes_only_what_it_can_hold<RollingCorrState, RollingCorrColumns>();
  }
}

// A restored state whose count disagrees with its window stays out of the column form
// and goes on exactly as its own update takes it (here the count wraps below zero when
// a complete pair leaves that was never counted).
template <class Op>
void expect_refused_state_keeps_its_update() {
  typename Op::InnerState odd;
  odd.window = 2;
  odd.min_periods = 1;
  odd.ddof = 0;
  odd.values = Ring<ValuePair>(2);
  odd.values.push_back({5.0, 1.0});
  odd.values.push_back({6.0, 3.0});
  odd.count = 0;
  Op op(2, 1, 0);
  testing::expect_refused_state_keeps_its_update<std::pair<double, double>>(
      op, odd, {{kNaN, 1.0}, {1.0, 2.0}, {2.0, 5.0}, {3.0, 1.0}});
}

TEST(RollingCovariance, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  expect_refused_state_keeps_its_update<RollingCov>();
  expect_refused_state_keeps_its_update<RollingCorr>();
}

// A correlation state of two complete pairs in a window of 3 with the given sums, and
// its output through every way there is: its own correlation(), and over five copies
// (whole vectors and a scalar rest) the column form's report and both its tick paths,
// fed an incomplete pair (which changes no figure of a window that is not full).
RollingCorrState correlation_state(double co_moment, double m2_x, double m2_y) {
  RollingCorrState s;
  s.window = 3;
  s.min_periods = 1;
  s.ddof = 1;
  s.values = Ring<ValuePair>(3);
  s.values.push_back({1.0, 2.0});
  s.values.push_back({2.0, 3.0});
  s.count = 2;
  s.mean_x = 1.5;
  s.mean_y = 2.5;
  s.co_moment = co_moment;
  s.m2_x = m2_x;
  s.m2_y = m2_y;
  return s;
}

void expect_correlation_everywhere(const RollingCorrState& s, double expected) {
  EXPECT_TRUE(same_bits(ValueVector{s.correlation()}, ValueVector{expected})) << "per state";
  const std::vector<RollingCorrState> states(5, s);
  const ValueVector x(states.size(), 1.0), y(states.size(), kNaN);
  testing::for_each_way<RollingCorrColumns>(
      states, [] { return RollingCorrColumns{}; }, x, y, [&](testing::Way way, const ValueVector& out, auto&) {
        EXPECT_TRUE(same_bits(out, ValueVector(states.size(), expected))) << testing::way_name(way);
      });
}

// A side whose sum of squared deviations is below 1e-8 counts as constant: just below
// it the correlation is 0.0, at and above it the ratio. A NaN sum is not below it.
TEST(RollingCovariance, ConstantSideBoundary) {
  const double at = 1e-8;
  const double below = std::nextafter(at, 0.0);
  const double above = std::nextafter(at, 1.0);
  struct Case {
    const char* what;
    double co_moment, m2_x, m2_y;
    bool constant;
  };
  const std::vector<Case> cases = {
      {"x just below", 1e-5, below, 1.0, true},  {"x at", 1e-5, at, 1.0, false},
      {"x just above", 1e-5, above, 1.0, false}, {"y just below", -1e-5, 1.0, below, true},
      {"y at", -1e-5, 1.0, at, false},           {"y just above", -1e-5, 1.0, above, false},
      {"both at", 5e-9, at, at, false},          {"both just below", 5e-9, below, below, true},
      {"x NaN", 1e-5, kNaN, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double expected = c.constant ? 0.0 : c.co_moment / std::sqrt(c.m2_x * c.m2_y);
    expect_correlation_everywhere(correlation_state(c.co_moment, c.m2_x, c.m2_y), expected);
  }
}

// A ratio past +-1 (rounding) is output as its sign; at and below 1 it stays. With both
// sums 1 the ratio is the co-moment itself.
TEST(RollingCovariance, CorrelationBoundAtOne) {
  const double below = std::nextafter(1.0, 0.0);
  const double above = std::nextafter(1.0, 2.0);
  struct Case {
    double co_moment, correlation;
  };
  const std::vector<Case> cases = {
      {below, below},   {1.0, 1.0},   {above, 1.0},   {kInf, 1.0},
      {-below, -below}, {-1.0, -1.0}, {-above, -1.0}, {-kInf, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.co_moment);
    expect_correlation_everywhere(correlation_state(c.co_moment, 1.0, 1.0), c.correlation);
  }
}

TEST(RollingCovariance, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  const testing::StableStreamOptions stream{.seed = 5, .ticks = 30, .second_input = true};
  {
    SCOPED_TRACE("covariance");
    testing::expect_windows_held_once_and_store_all_or_nothing<RollingCovColumns>(RollingCov(4, 1, 1), stream, 4);
  }
  {
    SCOPED_TRACE("correlation");
    testing::expect_windows_held_once_and_store_all_or_nothing<RollingCorrColumns>(RollingCorr(4, 1, 1), stream, 4);
  }
}

}  // namespace
}  // namespace tarq
