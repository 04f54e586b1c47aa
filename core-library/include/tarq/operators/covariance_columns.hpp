#pragma once
// The column form of the rolling covariance and correlation states: every state of one
// operator held figure by figure, one array per figure across the instruments, so that
// a tick over a stable universe advances them all in one pass, several instruments per
// vector instruction where the processor has a vector path. The tick runs the family's
// rules (covariance_rule.hpp), the same ones the states' update runs, so the outputs
// and the states written back are bit for bit those of the per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tarq/column_path.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingCovState;
struct RollingCorrState;
struct PairMomentTick;

// State is RollingCovState or RollingCorrState; the correlation's columns also carry
// each side's sum of squared deviations.
template <class State>
class PairMomentColumns {
 public:
  static constexpr bool kSquares = std::is_same_v<State, RollingCorrState>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' figures and windows (their rings are released meanwhile) and
  // returns true, or returns false and changes nothing when one of them cannot be held
  // here: the states must share their window (1 to kMaxWindow), min_periods (at most
  // 2^53, so that a double holds it exactly) and ddof, hold at most a window of pairs
  // and count its complete ones. Throws std::bad_alloc, with the states unchanged.
  bool load(std::span<State> states);

  // Feeds state i the pair (x[i], y[i]) and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, const double* y, double* out) { tick(best_column_path(), x, y, out); }
  void tick(Path path, const double* x, const double* y, double* out);
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<State> states) const;

 private:
  PairMomentTick lanes(const double* x, const double* y, double* out) noexcept;

  double min_periods_ = 0.0;
  double ddof_ = 0.0;  // exact: an int8
  // The figures per state (the count as a double, exact: see load()) and the windows,
  // two rows a place: the x of every state, then the y.
  WindowColumns<State, ValuePair> columns_;
};

extern template class PairMomentColumns<RollingCovState>;
extern template class PairMomentColumns<RollingCorrState>;

using RollingCovColumns = PairMomentColumns<RollingCovState>;
using RollingCorrColumns = PairMomentColumns<RollingCorrState>;

}  // namespace tarq
