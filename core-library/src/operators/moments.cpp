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

// The family's rules (moments_rule.hpp) on one double: x is appended, the input beyond
// the window is taken off, the sums take x when it is finite and lose the input taken
// off when that is finite; the statistic of the result.
template <class State>
double update_power_sums(State& s, double x) {
  constexpr int kPowers = State::kPowers;
  const bool enters = is_finite(x);
  if (enters) s.count += 1;
  s.values.push_back(x);
  double v = 0.0;
  bool leaves = false;
  if (s.values.size() > s.window) {
    v = s.values.front();
    s.values.pop_front();
    leaves = is_finite(v);
    if (leaves) s.count -= 1;
  }
  Sums<State> sums = sums_of(s);
  moments_rule::step<double, kPowers>(enters, leaves, x, v, sums);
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
