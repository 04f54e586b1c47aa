#include "tarq/operators/moments.hpp"

#include <cstddef>
#include <tuple>
#include <utility>

#include "tarq/vectors.hpp"

namespace tarq {
namespace {

// The state's power sums and their compensations, copied out of its fields or back in.
template <class State>
using Sums = moments_rule::PowerSums<double, State::kPowers>;

template <class State>
Sums<State> sums_of(const State& s) noexcept {
  Sums<State> out;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((out.sum[K] = s.*std::get<K>(State::sum_fields()), out.add_comp[K] = s.*std::get<K>(State::add_comp_fields()),
      out.remove_comp[K] = s.*std::get<K>(State::remove_comp_fields())),
     ...);
  }(std::make_index_sequence<State::kPowers>{});
  return out;
}

template <class State>
void put_sums(State& s, const Sums<State>& in) noexcept {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((s.*std::get<K>(State::sum_fields()) = in.sum[K], s.*std::get<K>(State::add_comp_fields()) = in.add_comp[K],
      s.*std::get<K>(State::remove_comp_fields()) = in.remove_comp[K]),
     ...);
  }(std::make_index_sequence<State::kPowers>{});
}

// The family's rules (moments_rule.hpp) on one double: x enters the sums, is appended,
// and the input beyond the window leaves the sums; the statistic of the result.
template <class State>
double update_power_sums(State& s, double x) {
  constexpr int kPowers = State::kPowers;
  Sums<State> sums = sums_of(s);
  if (is_finite(x)) {
    s.count += 1;
    moments_rule::enter<double, kPowers>(true, x, sums);
  }
  s.values.push_back(x);
  if (s.values.size() > s.window) {
    const double v = s.values.front();
    s.values.pop_front();
    if (is_finite(v)) {
      s.count -= 1;
      moments_rule::leave<double, kPowers>(true, v, sums);
    }
  }
  put_sums(s, sums);
  return moments_rule::output<double, kPowers>(s.count < moments_rule::fewest_values<kPowers>(s.min_periods),
                                               static_cast<double>(s.count), sums.sum);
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
