#pragma once
// The column form of the forward fill, cumulative sum and cumulative product states:
// every state of one operator held figure by figure, one array per figure across the
// instruments, so that a tick over a stable universe advances them all in one pass,
// several instruments per vector instruction where the processor has a vector path.
// The tick runs the rules of cumulative_rule.hpp, the ones the states' updates run, so
// the outputs and the states written back are bit for bit theirs. These types feed no
// absent instrument: the run ticks the columns only over a list that is the states
// themselves.

#include <cstddef>
#include <span>

#include "tarq/column_path.hpp"
#include "tarq/operators/figure_columns.hpp"

namespace tarq {

struct ForwardFillState;
struct CumulativeSumState;
struct CumulativeProductState;

// State is one of the three above.
template <class State>
class CumulativeColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // Takes a copy of the states' figures and returns true; false, with nothing changed,
  // for no states. Every state can be held here. Throws std::bad_alloc, with nothing
  // changed.
  bool load(std::span<State> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures back into `states`, the ones load() was given.
  void store(std::span<State> states) const noexcept;

 private:
  std::size_t n_ = 0;
  FigureColumns<State> figures_;
};

extern template class CumulativeColumns<ForwardFillState>;
extern template class CumulativeColumns<CumulativeSumState>;
extern template class CumulativeColumns<CumulativeProductState>;

}  // namespace tarq
