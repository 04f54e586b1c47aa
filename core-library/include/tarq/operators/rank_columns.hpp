#pragma once
// The column form of the rolling rank states: every state of one operator held field by
// field, one array per field across the instruments, with the windows as rows, so that a
// tick over a stable universe ranks every new value in one pass over the rows, four
// instruments per AVX2 compare where the processor has it. A rank comes from two
// integers, the number of held values below the new one and the number at most it, which
// any correct count gives alike; the count of finite values and the output rule follow
// RollingRankState::update and rank() operation by operation, so the outputs and the
// states written back are bit for bit those of the per-state update.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarq/column_path.hpp"

namespace tarq {

struct RollingRankState;
enum class RankMethod : std::uint32_t;

class RollingRankColumns {
 public:
  using Path = ColumnPath;
  static bool supports(Path path) noexcept { return column_path_supported(path); }

  // The longest window held in columns: that of the states which count over their own
  // window (longer ones keep an ordered list, which the columns do not hold). The columns
  // keep every window at its full length from the start, beside the states' own buffers.
  static constexpr std::uint64_t kMaxWindow = 512;
  // The states whose rows lie together (see values_): four AVX2 vectors.
  static constexpr std::size_t kBlock = 16;

  // Takes a copy of `states` and returns true, or returns false and keeps nothing when
  // one of them cannot be held here: the states must share their window (1 to
  // kMaxWindow), min_periods and tie method, hold at most a window of values and count
  // its finite ones. Reserves each state's own buffer for a full window, so that store()
  // never allocates.
  bool load(std::span<RollingRankState> states);

  // Feeds state i the input x[i] and writes its output to out[i], for every state.
  void tick(const double* x, double* out) noexcept { tick(best_column_path(), x, out); }
  void tick(Path path, const double* x, double* out) noexcept;
  // The current output of every state.
  void report(double* out) const noexcept;
  // Writes the figures and windows back into `states`, the ones load() was given.
  void store(std::span<RollingRankState> states) const noexcept;

 private:
  void tick_scalar(const double* x, double* out) noexcept;
  void tick_avx2(const double* x, double* out) noexcept;
  // The values below x and those at most x among state i's held values but the oldest
  // (in row next_), as RankCounts counts them.
  void count(std::size_t i, double x, std::uint64_t& below, std::uint64_t& at_most) const noexcept;
  void step(std::size_t i, double x, std::uint64_t below, std::uint64_t at_most) noexcept;
  double output(std::size_t i) const noexcept;

  std::size_t n_ = 0;
  std::size_t window_ = 0;
  // min_periods, capped at window + 1: the count never exceeds the window, so the cap
  // changes no compare, and a double holds it exactly.
  double min_periods_ = 0.0;
  RankMethod method_{};
  // Every state pushes once per tick, so the windows advance in step: the newest value
  // of every state is in row next_ - 1 (modulo the window), the one before it in the
  // row before, and a full window's oldest value is in row next_, where the tick writes.
  // The rows a state has not filled yet hold NaN, which no compare counts and which is
  // not finite, so row next_ of a state whose window is not full counts as no oldest.
  std::size_t next_ = 0;
  std::size_t ticks_ = 0;            // since load(), up to the window
  std::vector<std::size_t> loaded_;  // per state, the values it held at load()
  // Per state: the count of finite values (a double, exact: at most the window) and the
  // two positions the output is made of, as the state keeps them.
  std::vector<double> count_, first_, last_;
  // Per state, how many of its held values (in any row) are -inf: the vector path
  // counts every value below and at most x and takes these out, as they are not counted.
  std::vector<std::int64_t> neg_inf_;
  // The windows, kBlock states side by side in each row and a block's rows one after
  // another, so that counting a block over its window reads one stretch of memory in
  // order: row r of state i is values_[place(r, i)]. The last block is padded to full
  // width.
  std::vector<double> values_;
  std::size_t place(std::size_t r, std::size_t i) const noexcept {
    return ((i / kBlock) * window_ + r) * kBlock + i % kBlock;
  }
};

}  // namespace tarq
