#include "tarq/operators/mean_sum.hpp"

#include "tarq/failure.hpp"

namespace tarq {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void fail_empty_window() {
  throw MissingValueFailure("the oldest entry of a window of length 0");
}

}  // namespace

double RollingMeanSumState::update(double x) {
  // A full window lets its oldest value go first; a window of length 0 is always "full"
  // and has no oldest value to give.
  if (values.size() >= window) {
    if (values.empty()) fail_empty_window();
    const double o = values.front();
    values.pop_front();
    if (is_finite(o)) {
      count -= 1;
      const double y = (-o) - remove_comp;
      const double t = sum + y;
      remove_comp = (t - sum) - y;
      sum = t;
    }
  }
  if (is_finite(x)) {
    count += 1;
    const double y = x - add_comp;
    const double t = sum + y;
    add_comp = (t - sum) - y;
    sum = t;
  }
  // Non-finite inputs hold a place in the window so that older values still leave.
  values.push_back(x);
  return current();
}

double RollingMeanSumState::current() const noexcept {
  if (count < min_periods) return kNaN;
  if (calc_mean) return sum / static_cast<double>(count);
  return sum;
}

ValueVector RollingMeanSum::compute(const SharedInstruments& list, std::span<const double> x) {
  if (!calc_freq_admits(calc_freq, calc_count)) return report_current(list);
  return run_skeleton(list, x);
}

}  // namespace tarq
