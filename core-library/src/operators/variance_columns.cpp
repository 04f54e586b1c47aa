/*
 * Keeps many rolling variance states side by side as columns, so that one tick updates all of them
 * on the vector or scalar lanes that path selects. Load accepts states only if they fit the window
 * limit, share the first state's ddof, keep min_periods within kExactCount and carry a count equal
 * to their window's finite values. Store hands the figures back to the states. Report derives each
 * output from count and m2 alone, taking the square root when std_dev_ is set.
 */
#include "tarq/operators/variance_columns.hpp"

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/variance.hpp"
#include "tarq/operators/variance_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

namespace {

using State = RollingVarState;

}  // namespace

bool RollingVarColumns::load(std::span<State> states) {
  const bool fit = WindowColumns<State>::fit(states, kMaxWindow, [](const State& first, const State& s) {
    return s.min_periods <= kExactCount && s.ddof == first.ddof && s.count == count_where(s.values, is_finite);
  });
  if (!fit) return false;
  // Every accepted state has the first state's ddof, so the front's value holds for all columns;
  // min_periods is read from the front only.
  min_periods_ = static_cast<double>(states.front().min_periods);
  ddof_ = static_cast<double>(states.front().ddof);
  columns_.load(states, 0.0);
  return true;
}

void RollingVarColumns::store(std::span<State> states) const { columns_.store(states); }

VarianceTick RollingVarColumns::lanes(const double* x, double* out) noexcept {
  auto& figures = columns_.figures();
  return VarianceTick{columns_.window_tick(x),
                      out,
                      figures.of<&State::count>(),
                      figures.of<&State::mean>(),
                      figures.of<&State::m2>(),
                      figures.of<&State::add_comp>(),
                      figures.of<&State::remove_comp>(),
                      min_periods_,
                      ddof_,
                      std_dev_};
}

void RollingVarColumns::report(double* out) const noexcept {
  const double* const count = columns_.figures().of<&State::count>();
  const double* const m2 = columns_.figures().of<&State::m2>();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // Example: with ddof 1 and count 1, the second flag is set and count - ddof is 0; the flags go
    // to variance_rule::output, which chooses the case instead of this loop.
    const double v = variance_rule::output<double>(count[i] < min_periods_, count[i] <= ddof_, m2[i], count[i] - ddof_);
    out[i] = std_dev_ ? lane::sqrt(v) : v;
  }
}

void RollingVarColumns::tick(Path path, const double* x, double* out) {
  columns_.tick([&] {
    run_column_tick(
        path, lanes(x, out), [](const auto& t) { vector_paths::rolling_var_tick(t); },
        [](const auto& t) { variance_rule::column_tick<lane::Scalar>(t); });
  });
}

}  // namespace tarq
