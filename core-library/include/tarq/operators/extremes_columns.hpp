#pragma once
// The column form of the rolling extremes' blocked states: every state of one operator
// held figure by figure, one array per figure across the instruments, so that a tick
// over a stable universe advances them all in one pass, several instruments per vector
// instruction where the processor has a vector path. The tick runs the rules of
// extremes_rule.hpp, the ones the blocked states run.
//
// The columns cut the windows into blocks as the states do, but per group of
// kExtremeGroup states: a group's blocks complete on the same tick, and the groups'
// blocks are staggered, so that each tick completes about as many as any other. Until
// a value leaves a window every value is in the head; the first tick with a full window
// cuts the windows into tails and heads (and the tails take their room).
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
#include "tarq/operators/extremes_blocked.hpp"
#include "tarq/operators/extremes_rule.hpp"
#include "tarq/operators/figure_columns.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

template <ExtremeDirection D, bool Position>
struct RollingExtremeState;

template <ExtremeDirection D, bool Position>
class RollingExtremeColumns {
 public:
  using State = RollingExtremeState<D, Position>;

  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: the longest kept in blocks.
  static constexpr std::uint64_t kMaxWindow = kBlockedExtremeWindow;

  // Takes the states' windows and counts (their rings and tails are released meanwhile)
  // and returns true, or returns false and changes nothing when one of them cannot be
  // held here: the states must be kept in blocks, share their window (1 to kMaxWindow)
  // and min_periods, hold at most a window of values, count their finite ones, and tag
  // their oldest value below the window. Throws std::bad_alloc, with the states
  // unchanged.
  bool load(std::span<State> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the windows, counts and tags back into `states`, the ones load() was given,
  // and has each rebuild its blocks from them. All or nothing: throws std::bad_alloc,
  // with the states and the columns as they were, when the states' rings and tails
  // cannot be allocated.
  void store(std::span<State> states) const;

 private:
  using Blocked = BlockedExtremeState<D, Position>;

  // Allocates the tails (may throw, with nothing changed), then cuts every group's
  // window into a tail and a head.
  void cut();
  ExtremeTick lanes(const double* x, double* out) noexcept;

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  double min_periods_ = 0.0;
  std::size_t longest_ = 0;   // the longest window
  std::uint64_t ticks_ = 0;   // since load()
  bool cut_ = false;
  // Per state; the count as a double (exact: at most kMaxWindow).
  FigureColumns<Blocked> figures_;
  std::vector<double> head_key_, head_best_;
  std::vector<std::size_t> heads_;  // per group
  WindowRows<double> rows_;
  // Once cut: the places' rows (the window's length of them) and the tail entries of
  // each place, in the row of the value each starts from.
  std::vector<double*> places_;
  std::vector<double> tail_key_, tail_best_;
  // What store() needs for the tags: per state, the values and the oldest value's tag
  // at load().
  std::vector<std::size_t> loaded_size_;
  std::vector<std::uint64_t> loaded_tag_;
};

}  // namespace tarq
