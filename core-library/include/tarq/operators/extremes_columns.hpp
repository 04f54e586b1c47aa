#pragma once
// The column form of the rolling extremes' states: every state of one operator held field
// by field, one array per field across the instruments, so that a tick over a stable
// universe advances them all in one pass, four instruments per AVX2 instruction where
// the processor has it.
//
// The columns keep the windows in blocks as the states do, with a cut of their own: the
// inputs are cut into blocks of `window` ticks, so that a window is the tail of the
// previous block and the head of the current one (its newest `head` inputs). The head's
// extreme is kept as the head grows; the tail's, for every length the tail can have, is
// computed once, when its block completes. The window's extreme is the tail's if its key
// is strictly beyond the head's, otherwise the head's: the newest input with the best
// key, which is what the states give whatever their own cut. The states of a group of
// four complete their blocks on the same tick, and the groups' blocks are staggered, so
// that each tick completes about as many as any other.
//
// The extreme depends on the values only, so store() writes back the values, the count
// and the oldest value's tag, and lets each state rebuild the rest from them (as a
// restored state does, so that the state's own cut of its window into blocks is the one
// a restored state takes): the saved forms and every later output are those the states'
// own updates would have given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"

namespace tarq {

enum class ExtremeDirection : std::uint8_t;
template <ExtremeDirection D, bool Position>
struct RollingMinMaxState;

template <ExtremeDirection D, bool Position>
class RollingMinMaxColumns {
 public:
  using State = RollingMinMaxState<D, Position>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: the columns keep, per instrument, the window's
  // values and an entry of the tail per value (for the arg types two doubles), all at
  // the window's full length from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow) and min_periods, hold at most a window of values, count their finite
  // ones, and tag their oldest value below the window. Reserves each state's own buffers
  // for a full window, so that store() never allocates.
  bool load(std::span<State> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the windows, counts and tags back into `states`, the ones load() was given,
  // and has each rebuild its own blocks or queue from them.
  void store(std::span<State> states) const noexcept;

 private:
  static constexpr std::size_t kLanes = 4;

  void tick_scalar(const double* x, double* out) noexcept;
  void tick_avx2(const double* x, double* out) noexcept;
  void tick_group(std::size_t g, double* row, const double* x, double* out, std::size_t oldest_row) noexcept;
  // The head of group g becomes the tail: the entries of the block whose oldest value is
  // in row `first`. Then a new block starts.
  void complete_scalar(std::size_t g, std::size_t first) noexcept;
  void complete_avx2(std::size_t g, std::size_t first) noexcept;
  void start_block(std::size_t g) noexcept;
  // The head's update of state i by x, the head's `h`-th input.
  void extend_head(std::size_t i, double x, std::size_t h) noexcept;
  // The output of state i, whose head has `h` inputs and whose window's oldest value
  // sits in row `oldest_row`.
  double output(std::size_t i, std::size_t h, std::size_t oldest_row) const noexcept;

  std::size_t n_ = 0;
  std::size_t groups_ = 0;
  std::size_t window_ = 0;
  double min_periods_ = 0.0;
  // Every state pushes once per tick, so the windows advance in step: the newest value
  // of every state is in row next_ - 1 (modulo the window), the one before it in the
  // row before, and a full window's oldest value is in row next_, where the tick writes.
  // Rows that no value of a state has reached yet hold NaN for it: the far end's key,
  // older than every value held, so that it never wins, and no count to drop.
  std::size_t next_ = 0;
  std::uint64_t ticks_ = 0;  // since load()
  // Per state; counts and window sizes as doubles (exact: at most kMaxWindow).
  std::vector<double> count_, size_;
  std::vector<double> head_key_;
  // The head's extreme: its value for the value types; for the arg types its position,
  // the head's inputs counted from 0 and the tail's from -window.
  std::vector<double> head_best_;
  std::vector<std::size_t> head_;  // per group: the inputs in the head
  std::vector<double> values_;     // row r, state i: values_[r * n_ + i]
  // The tail entries, in the row of the value each starts from: the best key from there
  // to the block's end and (arg types) the newest position with it. The entry of the
  // block's oldest value, which no window reads, is the empty tail instead: a window
  // wholly in the head reads it.
  std::vector<double> tail_key_;
  std::vector<double> tail_best_;  // arg types only
  // What store() needs for the tags: per state, the values and the oldest value's tag
  // at load().
  std::vector<std::size_t> loaded_size_;
  std::vector<std::uint64_t> loaded_tag_;
};

}  // namespace tarq
