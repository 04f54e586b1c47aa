#pragma once
// The column form of the shift state: every queue of one operator held row by row, one
// row of values across the instruments per place in the queue, so that a tick over a
// stable universe is two plain copies (the inputs into one row, another row into the
// outputs), four instruments per AVX2 load and store where the processor has it. There
// is no arithmetic: the values and the outputs are bit for bit those of
// ShiftState::update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct ShiftState;

class ShiftColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest queue held in columns: the columns keep every queue at its full length
  // from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxLimit = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their limit (1 to kMaxLimit)
  // and hold at most that many values. A limit of 0 stays with the states, whose update
  // reports it. Reserves each state's own buffer for a full queue, so that store() never
  // allocates.
  bool load(std::span<ShiftState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The output of every state's latest update: the front of a full queue, NaN otherwise.
  void report(double* out) const noexcept;
  // Writes the queues back into `states`, the ones load() was given.
  void store(std::span<ShiftState> states) const noexcept;

 private:
  void tick_scalar(const double* in, double* row, const double* front, double* out) noexcept;
  void tick_avx2(const double* in, double* row, const double* front, double* out) noexcept;
  std::size_t size(std::size_t i) const noexcept;

  std::size_t n_ = 0;
  std::size_t limit_ = 0;
  // Every state pushes once per tick, so the queues advance in step: the newest value of
  // every state is in row next_ - 1 (modulo the limit) and the front of a full queue in
  // row next_, where the tick writes; after the write, the front is in row next_ + 1.
  // A place a state's queue has not reached yet holds NaN, which is exactly the output
  // of a queue that is not full: reading the front's row makes the fill test.
  std::size_t next_ = 0;
  // The ticks since load(), up to the limit: queue i holds min(held_[i] + ticks_, limit).
  std::size_t ticks_ = 0;
  std::vector<std::uint32_t> held_;  // per state, the values it held at load()
  WindowRows<double> rows_;
};

}  // namespace tarq
