#pragma once
// The column form of the rolling regression states: every state of one operator held
// figure by figure, one array per figure across the instruments, so that a tick over a
// stable universe advances them all in one pass, several instruments per vector
// instruction where the processor has a vector path. The tick runs the family's rules
// (regression_rule.hpp), the same ones RollingSingleVariateRegressorState::update runs,
// so the outputs and the states written back are bit for bit those of the per-state
// update.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarq/column_path.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingSingleVariateRegressorState;
struct RegressionTick;

class RollingSingleVariateRegressorColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' sums and windows (their rings are released meanwhile) and returns
  // true, or returns false and changes nothing when one of them cannot be held here: the
  // states must share their window (1 to kMaxWindow; a window of 0 fails on its update,
  // which the states' own path keeps), min_periods and output rule, and hold at most a
  // window of pairs. Throws std::bad_alloc, with the states unchanged.
  bool load(std::span<RollingSingleVariateRegressorState> states);

  // Feeds state i the pair (x[i], y[i]) and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, const double* y, double* out) { tick(best_column_path(), x, y, out); }
  void tick(Path path, const double* x, const double* y, double* out);
  // The current output of every state, as RollingSingleVariateRegressorState::current().
  void report(double* out) const noexcept;
  // Writes the sums and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<RollingSingleVariateRegressorState> states) const;

 private:
  RegressionTick lanes(const double* x, const double* y, double* out) noexcept;

  bool residual_ = false;
  // The sums per state and the windows, two rows a place: the x of every state, then
  // the y.
  WindowColumns<RollingSingleVariateRegressorState, ValuePair> columns_;
};

}  // namespace tarq
