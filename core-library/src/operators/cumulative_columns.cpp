/*
 * Column form of the running forward-fill, sum and product operators. load() copies each
 * per-instrument state's figures into column arrays. tick() then advances every column at once on
 * the chosen path, report() reads the current figures, and store() writes them back into the
 * states. load() must succeed before the others run, because they rely on the column count n_ that
 * it sets.
 */
#include "tarq/operators/cumulative_columns.hpp"

#include <algorithm>
#include <type_traits>

#include "tarq/operators/cumulative_rule.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "column_tick_path.hpp"

namespace tarq {

namespace {

using cumulative_rule::Kind;

// Maps a state type to its rule kind at compile time; any other state type fails the
// static_assert.
template <class State>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<State, ForwardFillState>) {
    return Kind::forward_fill;
  } else if constexpr (std::is_same_v<State, CumulativeSumState>) {
    return Kind::sum;
  } else {
    static_assert(std::is_same_v<State, CumulativeProductState>);
    return Kind::product;
  }
}

}  // namespace

template <class State>
bool CumulativeColumns<State>::load(std::span<State> states) {
  // An empty span is refused, and the columns keep whatever they held before.
  if (states.empty()) return false;
  figures_.resize(states.size());
  n_ = states.size();
  for (std::size_t i = 0; i < n_; ++i) figures_.take(i, states[i]);
  return true;
}

template <class State>
void CumulativeColumns<State>::store(std::span<State> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) figures_.give(i, states[i]);
}

template <class State>
void CumulativeColumns<State>::report(double* out) const noexcept {
  // The first of the state's figure fields is the reported value.
  const double* const value = figures_.template of<std::get<0>(State::figure_fields())>();
  std::copy(value, value + n_, out);
}

template <class State>
void CumulativeColumns<State>::tick(Path path, const double* x, double* out) noexcept {
  constexpr Kind kKind = kind_of<State>();
  // Only the sum kind keeps a compensation column; for forward-fill and product, comp stays null.
  double* comp = nullptr;
  if constexpr (kKind == Kind::sum) comp = figures_.template of<&CumulativeSumState::comp>();
  const CumulativeTick t{x, out, figures_.template of<std::get<0>(State::figure_fields())>(), comp, n_};
  // run_column_tick picks the vector body or the scalar body by path, and both bodies receive the
  // same tick.
  run_column_tick(
      path, t,
      [](const auto& tick) {
        if constexpr (kKind == Kind::forward_fill) {
          vector_paths::forward_fill_tick(tick);
        } else if constexpr (kKind == Kind::sum) {
          vector_paths::cumulative_sum_tick(tick);
        } else {
          vector_paths::cumulative_product_tick(tick);
        }
      },
      [](const auto& tick) { cumulative_rule::column_tick<lane::Scalar, kKind>(tick); });
}

template class CumulativeColumns<ForwardFillState>;
template class CumulativeColumns<CumulativeSumState>;
template class CumulativeColumns<CumulativeProductState>;

}  // namespace tarq
