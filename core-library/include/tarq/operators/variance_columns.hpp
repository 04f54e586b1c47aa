#pragma once
// The column form of the rolling variance states: every state of one operator held
// field by field, one array per field across the instruments, so that a tick over a
// stable universe advances them all in one pass, four instruments per AVX2 instruction
// where the processor has it. The operations per instrument are those of
// RollingVarState::update, one rounded operation at a time in the same order, so the
// outputs and the states written back are bit for bit those of the per-state update.
// The output is the variance, or its square root for the standard deviation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct RollingVarState;

class RollingVarColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // What a state's output is: its variance, or the square root of it.
  enum class Output { variance, std_dev };

  RollingVarColumns() = default;
  explicit RollingVarColumns(Output output) noexcept : std_dev_(output == Output::std_dev) {}

  // The longest window held in columns: the columns keep every window at its full length
  // from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow), min_periods (at most 2^53, so that a double holds it exactly) and ddof,
  // hold at most a window of values and count its finite ones. Reserves each state's own
  // buffer for a full window, so that store() never allocates.
  bool load(std::span<RollingVarState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given.
  void store(std::span<RollingVarState> states) const noexcept;

 private:
  void tick_scalar(const double* x, double* out) noexcept;
  void tick_avx2(const double* x, double* out) noexcept;
  void step(std::size_t i, double* row, double x) noexcept;
  double output(std::size_t i) const noexcept;

  bool std_dev_ = false;
  std::size_t n_ = 0;
  std::size_t window_ = 0;
  double min_periods_ = 0.0;
  double ddof_ = 0.0;  // exact: an int8
  // Every state pushes once per tick, so the windows advance in step: the newest value
  // of every state is in row next_ - 1 (modulo the window), the one before it in the
  // row before, and a full window's oldest value is in row next_, where the tick writes.
  std::size_t next_ = 0;
  // Per state; counts and window sizes as doubles (exact: see load()).
  std::vector<double> mean_, m2_, add_comp_, remove_comp_, count_, size_;
  WindowRows<double> rows_;
};

}  // namespace tarq
