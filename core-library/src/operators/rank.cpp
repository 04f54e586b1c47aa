/*
 * Out-of-line members of the rolling rank state and operator. They include tally_window, which
 * counts a window's values against x on the vector path when that path is supported, and with the
 * scalar rule otherwise.
 */
#include "tarq/operators/rank.hpp"

#include "tarq/column_path.hpp"

namespace tarq {

void RollingRankState::fail_empty_window() {
  throw MissingValueFailure("the oldest entry of a window of length 0");
}

// Counts the zeros in the window and copies that many zeros from the front of the sorted list. It
// pushes them into zero_signs from last to first, so the front zero goes in last, and then drops
// the sorted list.
void RollingRankState::keep_zero_signs_of_sorted() {
  std::size_t zeros = 0;
  values.for_each([&](double v) { zeros += v == 0.0 ? 1 : 0; });
  // The list's zeros front first, as many as the window holds; pushed back to front.
  std::vector<double> front;
  for (const double v : sorted.values()) {
    // Collection stops at the first positive value or once the window's count of zeros is reached;
    // negative values before the zeros are skipped.
    if (front.size() == zeros || v > 0.0) break;
    if (v == 0.0) front.push_back(v);
  }
  zero_signs = ZeroSigns();
  for (auto it = front.rbegin(); it != front.rend(); ++it) zero_signs.push(*it);
  sorted = brevant::SkipList();
}

namespace detail {

RankTally tally_window(const Ring<double>& values, double x) noexcept {
  const double* runs[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  std::size_t k = 0;
  // A ring yields its values as at most two contiguous runs; an unused run keeps a null pointer
  // and a size of 0.
  values.for_each_run([&](const double* run, std::size_t n) {
    runs[k] = run;
    sizes[k] = n;
    ++k;
  });
  RankTally tally;
#if TARQ_VECTOR_PATHS
  if (column_path_supported(ColumnPath::vector)) {
    vector_paths::rolling_rank_tally(runs[0], sizes[0], runs[1], sizes[1], x, tally);
    return tally;
  }
#endif
  rank_rule::tally_runs<lane::Scalar>(runs[0], sizes[0], runs[1], sizes[1], x, tally);
  return tally;
}

}  // namespace detail

ValueVector RollingRank::compute(const SharedInstruments& list, std::span<const double> x) {
  return run_skeleton(list, x);
}

}  // namespace tarq
