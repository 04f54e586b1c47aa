#pragma once
// The column form of the rolling sum and mean states: every state of one operator held
// figure by figure, one array per figure across the instruments, so that a tick over a
// stable universe advances them all in one pass, several instruments per vector
// instruction where the processor has a vector path. The tick runs the family's rules
// (mean_sum_rule.hpp), the same ones RollingMeanSumState::update runs, so the outputs
// and the states written back are bit for bit those of the per-state update.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingMeanSumState;
struct MeanSumTick;

class RollingMeanSumColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' figures and windows (their rings are released meanwhile) and
  // returns true, or returns false and changes nothing when one of them cannot be held
  // here: the states must share their window (1 to kMaxWindow), min_periods (at most
  // 2^53, so that a double holds it exactly) and mean flag, hold at most a window of
  // values and count its finite ones. Throws std::bad_alloc, with the states unchanged.
  bool load(std::span<RollingMeanSumState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<RollingMeanSumState> states) const;

 private:
  MeanSumTick lanes(const double* x, double* out) noexcept;

  double min_periods_ = 0.0;
  bool calc_mean_ = false;
  // The figures per state (the count as a double, exact: see load()) and the windows.
  WindowColumns<RollingMeanSumState> columns_;
};

}  // namespace tarq
