/*
 * Runs rolling covariance or correlation for many instruments at once by keeping their states in
 * columns, one array per field. load copies the states into the columns when they fit. tick
 * advances one step on the vector or scalar path and writes each lane's result, and store writes
 * the columns back. report recomputes the outputs from the current figures. kSquares selects
 * correlation, which also keeps m2_x and m2_y.
 */
#include "tarq/operators/covariance_columns.hpp"

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/covariance.hpp"
#include "tarq/operators/covariance_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

template <class State>
bool PairMomentColumns<State>::load(std::span<State> states) {
  // States fit only if every min_periods is at most kExactCount, all share the first state's ddof,
  // and each count equals the number of complete pairs in its window values.
  const bool fit = WindowColumns<State, ValuePair>::fit(states, kMaxWindow, [](const State& first, const State& s) {
    return s.min_periods <= kExactCount && s.ddof == first.ddof && s.count == count_where(s.values, pair_complete);
  });
  if (!fit) return false;
  min_periods_ = static_cast<double>(states.front().min_periods);
  ddof_ = static_cast<double>(states.front().ddof);
  columns_.load(states, 0.0);
  return true;
}

template <class State>
void PairMomentColumns<State>::store(std::span<State> states) const {
  columns_.store(states);
}

template <class State>
PairMomentTick PairMomentColumns<State>::lanes(const double* x, const double* y, double* out) noexcept {
  using S = State;
  auto& figures = columns_.figures();
  // These stay null when kSquares is false, so covariance never reads m2 fields.
  double* m2_x = nullptr;
  double* m2_y = nullptr;
  if constexpr (kSquares) {
    m2_x = figures.template of<&S::m2_x>();
    m2_y = figures.template of<&S::m2_y>();
  }
  return PairMomentTick{columns_.window_tick(x, y),
                        out,
                        figures.template of<&S::count>(),
                        figures.template of<&S::mean_x>(),
                        figures.template of<&S::mean_y>(),
                        figures.template of<&S::co_moment>(),
                        m2_x,
                        m2_y,
                        figures.template of<&S::add_comp_x>(),
                        figures.template of<&S::add_comp_y>(),
                        figures.template of<&S::remove_comp_x>(),
                        figures.template of<&S::remove_comp_y>(),
                        min_periods_,
                        ddof_};
}

template <class State>
void PairMomentColumns<State>::report(double* out) const noexcept {
  using S = State;
  const auto& figures = columns_.figures();
  const double* const count = figures.template of<&S::count>();
  const double* const co_moment = figures.template of<&S::co_moment>();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // Example: count 3, min_periods 2 and ddof 1 set neither flag, and covariance is given count -
    // ddof = 2. Count 1 would set both flags.
    const bool below_min_periods = count[i] < min_periods_;
    const bool no_freedom = count[i] <= ddof_;
    if constexpr (kSquares) {
      out[i] = covariance_rule::correlation<double>(below_min_periods, no_freedom, co_moment[i],
                                                    figures.template of<&S::m2_x>()[i],
                                                    figures.template of<&S::m2_y>()[i]);
    } else {
      out[i] = covariance_rule::covariance<double>(below_min_periods, no_freedom, co_moment[i], count[i] - ddof_);
    }
  }
}

template <class State>
void PairMomentColumns<State>::tick(Path path, const double* x, const double* y, double* out) {
  columns_.tick([&] {
    run_column_tick(
        path, lanes(x, y, out),
        [](const auto& t) {
          if constexpr (kSquares) {
            vector_paths::rolling_corr_tick(t);
          } else {
            vector_paths::rolling_cov_tick(t);
          }
        },
        [](const auto& t) { covariance_rule::column_tick<lane::Scalar, kSquares>(t); });
  });
}

// These are explicit instantiations for the two state types. The member definitions live only in
// this file, so other files can use just these two.
template class PairMomentColumns<RollingCovState>;
template class PairMomentColumns<RollingCorrState>;

}  // namespace tarq
