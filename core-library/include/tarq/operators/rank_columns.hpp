#pragma once
// The column form of the rolling rank states: every state of one operator held figure by
// figure, one array per figure across the instruments, with the windows as rows, so that
// a tick over a stable universe ranks every new value in one pass over the rows,
// several instruments per vector compare where the processor has a vector path. The
// tick runs the family's rules (rank_rule.hpp), the same ones RollingRankState::update
// runs, so the outputs and the states written back are bit for bit those of the
// per-state update; the signs of the zeros that a state's ordered list would hold go
// with it and follow the same steps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"
#include "tarq/operators/window_columns.hpp"

namespace tarq {

struct RollingRankState;
struct RankTick;
class ZeroSigns;
enum class RankMethod : std::uint32_t;

class RollingRankColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: that of the states which count over their own
  // window (longer ones keep an ordered list, which the columns do not hold).
  static constexpr std::uint64_t kMaxWindow = 512;

  // Takes the states' figures and windows (their rings are released meanwhile) and
  // returns true, or returns false and changes nothing when one of them cannot be held
  // here: the states must share their window (1 to kMaxWindow), min_periods and tie
  // method, hold at most a window of values and count its finite ones. Throws
  // std::bad_alloc, with the states unchanged.
  bool load(std::span<RollingRankState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  // Throws std::bad_alloc before it changes anything when the windows need more room.
  void tick(const double* x, double* out) { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out);
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given. All or
  // nothing: throws std::bad_alloc, with the states and the columns as they were, when
  // the states' rings cannot be allocated.
  void store(std::span<RollingRankState> states) const;

 private:
  RankTick lanes(const double* x, double* out) noexcept;

  // min_periods, capped at window + 1: the count never exceeds the window, so the cap
  // changes no compare, and a double holds it exactly.
  double min_periods_ = 0.0;
  RankMethod method_{};
  // The figures per state (the count as a double, exact: at most the window) and the
  // windows.
  WindowColumns<RollingRankState> columns_;
  // Per state, how many of its held values are -inf (as a double, exact): the counts
  // take every held -inf as below x, and these are taken out.
  std::vector<double> lowest_;
  // Per state, the signs of the zeros of its ordered list.
  std::vector<ZeroSigns> zero_signs_;
  // The places of the windows' rows, for the tick; rebuilt when places are added.
  std::vector<double*> row_pointers_;
};

}  // namespace tarq
