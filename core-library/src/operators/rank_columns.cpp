#include "tarq/operators/rank_columns.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "tarq/operators/rank.hpp"
#include "tarq/operators/rank_rule.hpp"
#include "column_tick_path.hpp"

namespace tarq {

static_assert(RollingRankColumns::kMaxWindow <= RollingRankState::kCountedWindow,
              "the columns count over the window, as the states they hold do");

bool RollingRankColumns::load(std::span<RollingRankState> states) {
  // The count is that of the finite values in the window, as the update keeps it, so
  // that it never goes below zero here (where the per-state update would wrap).
  const bool fit = WindowColumns<RollingRankState>::fit(
      states, kMaxWindow, [](const RollingRankState& first, const RollingRankState& s) {
        return s.method == first.method && s.count == s.count_ordered();
      });
  if (!fit) return false;
  const RollingRankState& first = states.front();
  const std::size_t n = states.size();
  min_periods_ = static_cast<double>(std::min<std::uint64_t>(first.min_periods, first.window + 1));
  method_ = first.method;
  lowest_.assign(n, 0.0);
  zero_signs_.resize(n);
  row_pointers_.clear();
  row_pointers_.reserve(static_cast<std::size_t>(first.window));
  for (std::size_t i = 0; i < n; ++i) {
    const RollingRankState& s = states[i];
    s.values.for_each([&](double v) { lowest_[i] += rank_rule::lowest<double>(v) ? 1.0 : 0.0; });
    zero_signs_[i] = s.zero_signs;
  }
  columns_.load(states, kNaN);
  return true;
}

void RollingRankColumns::store(std::span<RollingRankState> states) const {
  columns_.store(states, [&](std::size_t i, RollingRankState& s) { s.zero_signs = zero_signs_[i]; });
}

namespace {

constexpr std::size_t kZeroRun = 16;

// Whether one of the n values of a or of b is a zero, of either sign. Without its sign
// bit a zero is the one double whose bits are all 0, the only one that one less wraps
// round to the top bit: integer steps the compiler vectorizes, which the compares of
// doubles here are not.
bool has_zero(const double* a, const double* b, std::size_t n) noexcept {
  constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
  std::uint64_t wrapped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    wrapped |= ((std::bit_cast<std::uint64_t>(a[i]) & kMagnitude) - 1) |
               ((std::bit_cast<std::uint64_t>(b[i]) & kMagnitude) - 1);
  }
  return (wrapped >> 63) != 0;
}

}  // namespace

RankTick RollingRankColumns::lanes(const double* x, double* out) noexcept {
  using S = RollingRankState;
  auto& figures = columns_.figures();
  return RankTick{x,
                  out,
                  row_pointers_.data(),
                  row_pointers_.size(),
                  columns_.rows().next(),
                  columns_.rows().sizes(),
                  figures.of<&S::count>(),
                  figures.of<&S::first_index>(),
                  figures.of<&S::last_index>(),
                  lowest_.data(),
                  columns_.size(),
                  static_cast<double>(columns_.window()),
                  min_periods_,
                  method_};
}

void RollingRankColumns::report(double* out) const noexcept {
  using S = RollingRankState;
  const double* const count = columns_.figures().of<&S::count>();
  const double* const first = columns_.figures().of<&S::first_index>();
  const double* const last = columns_.figures().of<&S::last_index>();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const bool below = count[i] < min_periods_;
    switch (method_) {
      case RankMethod::Highest:
        out[i] = rank_rule::output<double, RankMethod::Highest>(below, count[i], first[i], last[i]);
        break;
      case RankMethod::Lowest:
        out[i] = rank_rule::output<double, RankMethod::Lowest>(below, count[i], first[i], last[i]);
        break;
      case RankMethod::Average:
      default:
        out[i] = rank_rule::output<double, RankMethod::Average>(below, count[i], first[i], last[i]);
        break;
    }
  }
}

void RollingRankColumns::tick(Path path, const double* x, double* out) {
  columns_.tick([&] {
    WindowRows<double>& rows = columns_.rows();
    if (row_pointers_.size() != rows.places()) {
      // Within the room reserved by load(): no allocation.
      row_pointers_.resize(rows.places());
      for (std::size_t p = 0; p < row_pointers_.size(); ++p) row_pointers_[p] = rows.row(p);
    }
    // The zeros of the states' ordered lists, as the per-state update steps them: a full
    // window's oldest zero leaves, then an entering zero goes in front.
    const double* const oldest = rows.row(rows.next());
    const double* const size = rows.sizes();
    const auto window = static_cast<double>(columns_.window());
    const std::size_t n = columns_.size();
    // A run of states is looked at one by one only when it has a zero.
    for (std::size_t i0 = 0; i0 < n; i0 += kZeroRun) {
      const std::size_t i1 = std::min(n, i0 + kZeroRun);
      if (!has_zero(x + i0, oldest + i0, i1 - i0)) continue;
      for (std::size_t i = i0; i < i1; ++i) {
        if (size[i] == window && oldest[i] == 0.0) zero_signs_[i].pop();
        if (x[i] == 0.0) zero_signs_[i].push(x[i]);
      }
    }
    run_column_tick(
        path, lanes(x, out), [](const auto& t) { vector_paths::rolling_rank_tick(t); },
        [](const auto& t) { rank_rule::column_tick<lane::Scalar>(t); });
  });
}

}  // namespace tarq
