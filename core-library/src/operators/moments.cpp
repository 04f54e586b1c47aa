#include "tarq/operators/moments.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarq/vectors.hpp"

namespace tarq {
namespace {

// Calls f(k, sum, comp) for each power k + 1, with state s's sum of those powers and
// its compensation from `comps` (add_comp_fields() or remove_comp_fields()); k is a
// compile-time index.
template <class State, class Comps, class F>
[[gnu::always_inline]] inline void each_sum(State& s, Comps comps, F&& f) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (f(std::integral_constant<std::size_t, K>{}, s.*std::get<K>(State::sum_fields()), s.*std::get<K>(comps)), ...);
  }(std::make_index_sequence<State::kPowers>{});
}

// The family's rules (moments_rule.hpp) on one double: a finite x's terms enter the
// sums, x is appended, and the input beyond the window is taken off, its terms leaving
// the sums when it is finite; the statistic of the result.
template <class State>
double update_power_sums(State& s, double x) {
  constexpr int kPowers = State::kPowers;
  if (is_finite(x)) {
    s.count += 1;
    double p[kPowers];
    moments_rule::entering_terms<double, kPowers>(x, p);
    each_sum(s, State::add_comp_fields(),
             [&](auto k, double& sum, double& comp) { compensated_rule::add<double>(true, sum, comp, p[k]); });
  }
  s.values.push_back(x);
  if (s.values.size() > s.window) {
    const double v = s.values.front();
    s.values.pop_front();
    if (is_finite(v)) {
      s.count -= 1;
      double q[kPowers];
      moments_rule::leaving_terms<double, kPowers>(v, q);
      each_sum(s, State::remove_comp_fields(),
               [&](auto k, double& sum, double& comp) { compensated_rule::add<double>(true, sum, comp, q[k]); });
    }
  }
  const double n = static_cast<double>(s.count);
  double mean[kPowers];
  each_sum(s, State::add_comp_fields(), [&](auto k, double& sum, double&) { mean[k] = sum / n; });
  return moments_rule::statistic<double, kPowers>(s.count < moments_rule::fewest_values<kPowers>(s.min_periods), n,
                                                  mean);
}

}  // namespace

double RollingSkewState::update(double x) { return update_power_sums(*this, x); }

double RollingKurtState::update(double x) { return update_power_sums(*this, x); }

ValueVector RollingSkew::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return run_skeleton(instruments, values);
}
ValueVector RollingKurt::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return run_skeleton(instruments, values);
}

}  // namespace tarq
