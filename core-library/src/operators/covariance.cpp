#include "tarq/operators/covariance.hpp"

#include <cmath>
#include <type_traits>

#include "tarq/operators/variance.hpp"

namespace tarq {
namespace {

// The pair form of the variance update: compensated means of x and y and the
// co-moment, plus (for the correlation) each side's sum of squared deviations. Every
// line is one rounded operation in a fixed order, which the compensation terms and a
// restored state's continuation depend on.
template <class State>
constexpr bool kHasSquares = std::is_same_v<State, RollingCorrState>;

template <class State>
void enter(State& s, double x, double y) {
  s.count += 1;
  const double n = static_cast<double>(s.count);
  const double mx = s.mean_x;
  const double my = s.mean_y;
  const double cx = s.add_comp_x;
  const double cy = s.add_comp_y;
  const double ux = x - cx;
  const double uy = y - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  s.add_comp_x = (mx + dx) - ux;
  s.add_comp_y = (my + dy) - uy;
  const double next_x = mx + dx / n;
  const double next_y = my + dy / n;
  s.co_moment = (y - next_y) * (x - (mx - cx)) + s.co_moment;
  if constexpr (kHasSquares<State>) {
    s.m2_x = (x - (mx - cx)) * (x - next_x) + s.m2_x;
    s.m2_y = (y - (my - cy)) * (y - next_y) + s.m2_y;
  }
  s.mean_x = next_x;
  s.mean_y = next_y;
}

template <class State>
void leave(State& s, double vx, double vy) {
  s.count -= 1;
  if (s.count == 0) {
    // The last complete pair left: the moments restart from nothing, the compensation
    // terms carry on.
    s.mean_x = 0.0;
    s.mean_y = 0.0;
    s.co_moment = 0.0;
    if constexpr (kHasSquares<State>) {
      s.m2_x = 0.0;
      s.m2_y = 0.0;
    }
    return;
  }
  const double n = static_cast<double>(s.count);
  const double mx = s.mean_x;
  const double my = s.mean_y;
  const double cx = s.remove_comp_x;
  const double cy = s.remove_comp_y;
  const double ux = vx - cx;
  const double uy = vy - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  s.remove_comp_x = (mx + dx) - ux;
  s.remove_comp_y = (my + dy) - uy;
  const double next_x = mx - dx / n;
  const double next_y = my - dy / n;
  s.co_moment = s.co_moment - (vy - next_y) * (vx - (mx - cx));
  if constexpr (kHasSquares<State>) {
    s.m2_x = s.m2_x - (vx - (mx - cx)) * (vx - next_x);
    s.m2_y = s.m2_y - (vy - (my - cy)) * (vy - next_y);
  }
  s.mean_x = next_x;
  s.mean_y = next_y;
}

// Only complete pairs (both sides finite) enter the moments; every pair takes a place
// in the window.
template <class State>
void slide(State& s, double x, double y) {
  if (is_finite(x) && is_finite(y)) enter(s, x, y);
  ValuePair left{0.0, 0.0};
  if (detail::slide_window(s.values, s.window, ValuePair{x, y}, left) && is_finite(left.x) && is_finite(left.y)) {
    leave(s, left.x, left.y);
  }
}

// Sums of squared deviations below this count as a constant side.
constexpr double kConstantSide = 1e-8;

}  // namespace

double RollingCovState::update(double x, double y) {
  slide(*this, x, y);
  return covariance();
}

double RollingCovState::covariance() const noexcept {
  if (count < min_periods) return kNaN;
  if (detail::no_degrees_of_freedom(count, ddof)) return 0.0;
  return co_moment / detail::freedom_divisor(count, ddof);
}

double RollingCorrState::update(double x, double y) {
  slide(*this, x, y);
  return correlation();
}

double RollingCorrState::correlation() const noexcept {
  if (count < min_periods) return kNaN;
  if (detail::no_degrees_of_freedom(count, ddof)) return 0.0;
  // A NaN sum passes both tests.
  if (m2_x < kConstantSide) return 0.0;
  if (m2_y < kConstantSide) return 0.0;
  const double r = co_moment / std::sqrt(m2_x * m2_y);
  // A perfectly correlated window can round to just past +-1; it must not read as
  // uncorrelated.
  if (std::fabs(r) > 1.0) return std::copysign(1.0, r);
  return r;
}

ValueVector RollingCov::compute(const SharedInstruments& list, std::span<const double> x,
                                std::span<const double> y) {
  return run_skeleton(list, x, y);
}

ValueVector RollingCorr::compute(const SharedInstruments& list, std::span<const double> x,
                                 std::span<const double> y) {
  return run_skeleton(list, x, y);
}

}  // namespace tarq
