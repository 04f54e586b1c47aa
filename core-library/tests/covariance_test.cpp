#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// One pair per tick for the single instrument "a".
ValueVector run_single(RollingOperator2& op, const std::vector<std::pair<double, double>>& pairs) {
  const auto list = share_instruments({"a"});
  ValueVector out;
  for (const auto& [x, y] : pairs) {
    const ValueVector tick = op.compute(list, std::vector{x}, std::vector{y});
    EXPECT_EQ(tick.size(), 1u);
    out.push_back(tick.empty() ? -1.0 : tick[0]);
  }
  return out;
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
    SCOPED_TRACE(c.what);
    auto op = make(c.corr, c.window, c.minp, c.ddof);
    EXPECT_TRUE(testing::same_outputs(run_single(*op, c.pairs), c.expected));
  }
}

// Two points on a line give a correlation of exactly +-1; here rounding makes the ratio
// come out just past it, which must read as perfectly correlated, not as 0.0.
TEST(RollingCovariance, CorrelationRoundedPastOneIsItsSign) {
  for (double slope : {0.3, -0.3}) {
    SCOPED_TRACE(slope);
    RollingCorr op(3, 1, 0);
    const ValueVector out = run_single(op, {{0.1, 0.1 * slope}, {0.2, 0.2 * slope}});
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
        if (corr) {
          op->as_any<RollingCorr>()->rolling_window.for_each_entry(check);
        } else {
          op->as_any<RollingCov>()->rolling_window.for_each_entry(check);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarq
