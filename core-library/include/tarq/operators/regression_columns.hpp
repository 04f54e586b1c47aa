#pragma once
// The column form of the rolling regression states: every state of one operator held
// field by field, one array per field across the instruments, so that a tick over a
// stable universe advances them all in one pass, four instruments per AVX2 instruction
// where the processor has it. The operations per instrument are those of
// RollingSingleVariateRegressorState::update, one rounded operation at a time in the
// same order, so the outputs and the states written back are bit for bit those of the
// per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct RollingSingleVariateRegressorState;

class RollingSingleVariateRegressorColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: the columns keep every window at its full length
  // from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow; a window of 0 fails on its update, which the states' own path keeps),
  // min_periods and output rule, and hold at most a window of pairs. Reserves each
  // state's own buffer for a full window, so that store() never allocates.
  bool load(std::span<RollingSingleVariateRegressorState> states);

  // Feeds state i the pair (x[i], y[i]) and writes its output to out[i], for every state.
  void tick(const double* x, const double* y, double* out) noexcept { tick(best_column_path(), x, y, out); }
  void tick(Path path, const double* x, const double* y, double* out) noexcept;
  // The current output of every state, as RollingSingleVariateRegressorState::current().
  void report(double* out) const noexcept;
  // Writes the sums and windows back into `states`, the ones load() was given.
  void store(std::span<RollingSingleVariateRegressorState> states) const noexcept;

 private:
  void tick_scalar(const double* x, const double* y, double* out) noexcept;
  void tick_avx2(const double* x, const double* y, double* out) noexcept;
  double step(std::size_t i, double* row_x, double* row_y, double x, double y) noexcept;
  double slope(std::size_t i) const noexcept;

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  bool residual_ = false;
  // Every state pushes once per tick, so the windows advance in step: the newest pair of
  // every state is in row next_ - 1 (modulo the window), the one before it in the row
  // before, and a full window's oldest pair is in row next_, where the tick writes.
  std::size_t next_ = 0;
  // Per state; window sizes as doubles (exact: at most kMaxWindow).
  std::vector<double> sum_yy_, sum_xy_, add_comp_yy_, remove_comp_yy_, add_comp_xy_, remove_comp_xy_, size_;
  WindowRows<ValuePair> rows_;  // two rows a place: the x of every state, then the y
};

}  // namespace tarq
