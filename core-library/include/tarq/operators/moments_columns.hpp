#pragma once
// The column form of the rolling skewness and kurtosis states: every state of one
// operator held figure by figure, one array per figure across the instruments, so that
// a tick over a stable universe advances them all in one pass, several instruments per
// vector instruction where the processor has a vector path. The tick runs the family's
// rules (moments_rule.hpp), the same ones RollingSkewState::update and
// RollingKurtState::update run, so the outputs and the states written back are bit for
// bit those of the per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingSkewState;
struct RollingKurtState;
struct MomentsTick;

// Powers: 3 for the skewness states (sums of x, x^2, x^3), 4 for the kurtosis states
// (and x^4).
template <int Powers>
class PowerSumColumns {
  static_assert(Powers == 3 || Powers == 4);

 public:
  using State = std::conditional_t<Powers == 3, RollingSkewState, RollingKurtState>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' figures and windows (their rings are released meanwhile) and
  // returns true, or returns false and changes nothing when one of them cannot be held
  // here: the states must share their window (1 to kMaxWindow) and min_periods (at most
  // 2^53, so that a double holds it exactly), hold at most a window of values and count
  // its finite ones. Throws std::bad_alloc, with the states unchanged.
  bool load(std::span<State> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The output of every state's last update: the statistic of its current figures.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<State> states) const;

 private:
  MomentsTick lanes(const double* x, double* out) noexcept;

  // The fewest finite values with a statistic, as a double (exact: see load()).
  double least_ = 0.0;
  // The figures per state (the count as a double, exact: see load()) and the windows.
  WindowColumns<State> columns_;
};

using RollingSkewColumns = PowerSumColumns<3>;
using RollingKurtColumns = PowerSumColumns<4>;

extern template class PowerSumColumns<3>;
extern template class PowerSumColumns<4>;

}  // namespace tarq
