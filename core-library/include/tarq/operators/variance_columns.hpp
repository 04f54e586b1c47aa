#pragma once
// The column form of the rolling variance states: every state of one operator held
// figure by figure, one array per figure across the instruments, so that a tick over a
// stable universe advances them all in one pass, several instruments per vector
// instruction where the processor has a vector path. The tick runs the family's rules
// (variance_rule.hpp), the same ones RollingVarState::update runs, so the outputs and
// the states written back are bit for bit those of the per-state update. The output is
// the variance, or its square root for the standard deviation.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingVarState;
struct VarianceTick;

class RollingVarColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // What a state's output is: its variance, or the square root of it.
  enum class Output { variance, std_dev };

  RollingVarColumns() = default;
  explicit RollingVarColumns(Output output) noexcept : std_dev_(output == Output::std_dev) {}

  // The longest window held in columns.
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' figures and windows (their rings are released meanwhile) and
  // returns true, or returns false and changes nothing when one of them cannot be held
  // here: the states must share their window (1 to kMaxWindow), min_periods (at most
  // 2^53, so that a double holds it exactly) and ddof, hold at most a window of values
  // and count its finite ones. Throws std::bad_alloc, with the states unchanged.
  bool load(std::span<RollingVarState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<RollingVarState> states) const;

 private:
  VarianceTick lanes(const double* x, double* out) noexcept;

  bool std_dev_ = false;
  double min_periods_ = 0.0;
  double ddof_ = 0.0;  // exact: an int8
  // The figures per state (the count as a double, exact: see load()) and the windows.
  WindowColumns<RollingVarState> columns_;
};

}  // namespace tarq
