#pragma once
// The column form of the rolling covariance and correlation states: every state of one
// operator held field by field, one array per field across the instruments, so that a
// tick over a stable universe advances them all in one pass, four instruments per AVX2
// instruction where the processor has it. The operations per instrument are those of
// the states' pair update (detail::pair_slide), one rounded operation at a time in the
// same order, so the outputs and the states written back are bit for bit those of the
// per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/value_pair.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct RollingCovState;
struct RollingCorrState;

// State is RollingCovState or RollingCorrState; the correlation's columns also carry
// each side's sum of squared deviations.
template <class State>
class PairMomentColumns {
 public:
  static constexpr bool kSquares = std::is_same_v<State, RollingCorrState>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: the columns keep every window at its full length
  // from the start (two doubles a place), beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow), min_periods (at most 2^53, so that a double holds it exactly) and ddof,
  // hold at most a window of pairs and count its complete ones. Reserves each state's
  // own buffer for a full window, so that store() never allocates.
  bool load(std::span<State> states);

  // Feeds state i the pair (x[i], y[i]) and writes its output to out[i], for every state.
  void tick(const double* x, const double* y, double* out) noexcept { tick(best_column_path(), x, y, out); }
  void tick(Path path, const double* x, const double* y, double* out) noexcept;
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given.
  void store(std::span<State> states) const noexcept;

 private:
  void tick_scalar(const double* x, const double* y, double* out) noexcept;
  [[gnu::target("avx2")]] void tick_avx2(const double* x, const double* y, double* out) noexcept;
  void step(std::size_t i, double* row_x, double* row_y, double x, double y) noexcept;
  void enter(std::size_t i, double x, double y) noexcept;
  void leave(std::size_t i, double vx, double vy) noexcept;
  double output(std::size_t i) const noexcept;

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  double min_periods_ = 0.0;
  double ddof_ = 0.0;
  // Every state pushes once per tick, so the windows advance in step: the newest pair
  // of every state is in place next_ - 1 (modulo the window), the one before it in the
  // place before, and a full window's oldest pair is in place next_, where the tick
  // writes.
  std::size_t next_ = 0;
  // Per state; counts and window sizes as doubles (exact: see load()). m2_x_ and m2_y_
  // stay empty for the covariance.
  std::vector<double> count_, size_, mean_x_, mean_y_, co_moment_, m2_x_, m2_y_;
  std::vector<double> add_comp_x_, add_comp_y_, remove_comp_x_, remove_comp_y_;
  WindowRows<ValuePair> rows_;  // two rows a place: the x of every state, then the y
};

extern template class PairMomentColumns<RollingCovState>;
extern template class PairMomentColumns<RollingCorrState>;

using RollingCovColumns = PairMomentColumns<RollingCovState>;
using RollingCorrColumns = PairMomentColumns<RollingCorrState>;

}  // namespace tarq
