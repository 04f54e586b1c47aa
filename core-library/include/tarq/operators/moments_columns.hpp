#pragma once
// The column form of the rolling skewness and kurtosis states: every state of one
// operator held field by field, one array per field across the instruments, so that a
// tick over a stable universe advances them all in one pass, four instruments per AVX2
// instruction where the processor has it. The operations per instrument are those of
// RollingSkewState::update and RollingKurtState::update, one rounded operation at a time
// in the same order, so the outputs and the states written back are bit for bit those of
// the per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct RollingSkewState;
struct RollingKurtState;

// Powers: 3 for the skewness states (sums of x, x^2, x^3), 4 for the kurtosis states
// (and x^4).
template <int Powers>
class PowerSumColumns {
  static_assert(Powers == 3 || Powers == 4);

 public:
  using State = std::conditional_t<Powers == 3, RollingSkewState, RollingKurtState>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: the columns keep every window at its full length
  // from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow) and min_periods (at most 2^53, so that a double holds it exactly), hold
  // at most a window of values and count its finite ones. Reserves each state's own
  // buffer for the window and the one value an update holds beyond it, so that neither
  // store() nor the next update of a state allocates.
  bool load(std::span<State> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The output of every state's last update: the statistic of its current figures.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given.
  void store(std::span<State> states) const noexcept;

 private:
  void tick_scalar(const double* x, double* out) noexcept;
  // The target is named here too: GCC takes it for a member of a class template only
  // from the declaration.
  [[gnu::target("avx2")]] void tick_avx2(const double* x, double* out) noexcept;
  void step(std::size_t i, double* row, double x) noexcept;
  double output(std::size_t i) const noexcept;

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  double min_periods_ = 0.0;
  // Every state pushes once per tick, so the windows advance in step: the newest value
  // of every state is in row next_ - 1 (modulo the window), the one before it in the
  // row before, and a full window's oldest value is in row next_, where the tick writes.
  // The state's update takes the new value in before the oldest leaves (its ring holds
  // window + 1 values for a moment); here the tick reads the oldest from the row before
  // it writes the new value there, so window rows suffice.
  std::size_t next_ = 0;
  // Per state; counts and window sizes as doubles (exact: see load()).
  std::vector<double> count_, size_;
  // sum_[k], add_comp_[k], remove_comp_[k]: the running sum of x^(k+1) and its two
  // compensations.
  std::vector<double> sum_[Powers], add_comp_[Powers], remove_comp_[Powers];
  WindowRows<double> rows_;
};

using RollingSkewColumns = PowerSumColumns<3>;
using RollingKurtColumns = PowerSumColumns<4>;

extern template class PowerSumColumns<3>;
extern template class PowerSumColumns<4>;

}  // namespace tarq
