#pragma once
// The column form of the shift states: every queue of one operator held row by row, one
// row of values across the instruments per place in the queue, so that a tick over a
// stable universe is two plain copies (the inputs into one row, another row into the
// outputs). There is no arithmetic: the tick runs the rule of shift_rule.hpp, the one
// ShiftState::update runs, so the values and the outputs are bit for bit its own.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_rows.hpp"

namespace tarq {

struct ShiftState;
struct ShiftTick;

class ShiftColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest queue held in columns.
  static constexpr std::uint64_t kMaxLimit = 512;

  // Takes the states' queues (their rings are released meanwhile) and returns true, or
  // returns false and changes nothing when one of them cannot be held here: the states
  // must share their limit (1 to kMaxLimit) and hold at most that many values. A limit
  // of 0 stays with the states, whose update reports it. Throws std::bad_alloc, with the
  // states unchanged.
  bool load(std::span<ShiftState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state. Both
  // paths run the same scalar loop (see shift_rule.hpp). Throws std::bad_alloc before it
  // changes anything when the queues need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The output of every state's latest update: the front of a full queue, NaN otherwise.
  void report(double* out) const noexcept;
  // Writes the queues back into `states`, the ones load() was given. All or nothing:
  // throws std::bad_alloc, with the states and the columns as they were, when the
  // states' rings cannot be allocated.
  void store(std::span<ShiftState> states) const;

 private:
  std::size_t n_ = 0;
  std::size_t limit_ = 0;
  // The shortest queue, up to the limit: once every queue is full, the tick neither
  // advances the lengths nor masks the outputs.
  std::size_t shortest_ = 0;
  // A fresh place holds NaN, the output of a queue not yet full.
  WindowRows<double> rows_;
};

}  // namespace tarq
