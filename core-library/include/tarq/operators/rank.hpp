#pragma once
// Rolling rank: the rank of the newest value within each instrument's window, from an
// ordered list of the window's finite values.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "brevant/skiplist.hpp"
#include "tarq/failure.hpp"
#include "tarq/operators/rank_columns.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq {

namespace detail {

// How many values lie below x, and how many at most x, among finite or +inf values (x
// is finite, so a NaN or +inf compares false on its own; only -inf has to be kept out,
// by the lower bound). Two values per SSE2 compare, which is what every x86-64 has; the
// compares are the same ordered IEEE compares as the scalar ones.
struct RankCounts {
  std::uint64_t below = 0;
  std::uint64_t at_most = 0;

  static constexpr double kLowest = -std::numeric_limits<double>::max();

  void add(const double* v, std::size_t n, double x) noexcept {
    const __m128d key = _mm_set1_pd(x);
    const __m128d lowest = _mm_set1_pd(kLowest);
    __m128i lower = _mm_setzero_si128();
    __m128i upper = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const __m128d pair = _mm_loadu_pd(v + i);
      const __m128d held = _mm_cmpge_pd(pair, lowest);
      // A true compare is all ones, -1 as an integer: subtracting it counts one.
      lower = _mm_sub_epi64(lower, _mm_castpd_si128(_mm_and_pd(_mm_cmplt_pd(pair, key), held)));
      upper = _mm_sub_epi64(upper, _mm_castpd_si128(_mm_and_pd(_mm_cmple_pd(pair, key), held)));
    }
    alignas(16) std::uint64_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), lower);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 2), upper);
    below += lanes[0] + lanes[1];
    at_most += lanes[2] + lanes[3];
    for (; i < n; ++i) {
      below += is_below(v[i], x);
      at_most += is_at_most(v[i], x);
    }
  }
  // Takes out what add() counted for the one value v.
  void remove(double v, double x) noexcept {
    below -= is_below(v, x);
    at_most -= is_at_most(v, x);
  }

  static std::uint64_t is_below(double v, double x) noexcept {
    return static_cast<std::uint64_t>(v < x) & static_cast<std::uint64_t>(v >= kLowest);
  }
  static std::uint64_t is_at_most(double v, double x) noexcept {
    return static_cast<std::uint64_t>(v <= x) & static_cast<std::uint64_t>(v >= kLowest);
  }
};

}  // namespace detail

// The tie rule of the output, written out as its index.
enum class RankMethod : std::uint32_t { Average = 0, Highest = 1, Lowest = 2 };

struct RollingRankState {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  Ring<double> values;
  std::uint64_t count = 0;
  RankMethod method = RankMethod::Average;
  double first_index = 0.0;
  double last_index = 0.0;
  brevant::SkipList sorted;  // the finite entries of `values`, ascending

  // The form a stable universe's ticks run in.
  using Columns = RollingRankColumns;

  static constexpr auto field_list() {
    using S = RollingRankState;
    return std::tuple{&S::window,      &S::min_periods, &S::values,    &S::count,
                      &S::method,      &S::first_index, &S::last_index, &S::sorted};
  }

  // Windows up to this length find the two positions of a new value by counting over
  // the window itself, which costs less than walking the ordered list; `sorted` then
  // stays empty and the ordered values are derived from `values` when asked for. Both
  // ways give the same two integers, so the outputs are the same.
  static constexpr std::uint64_t kCountedWindow = 512;
  bool counted() const noexcept { return window <= kCountedWindow; }

  // The finite entries of the window in ascending order (what `sorted` holds).
  std::vector<double> ordered_values() const {
    std::vector<double> out;
    if (counted()) {
      out.reserve(values.size());
      values.for_each([&](double v) {
        if (is_finite(v)) out.push_back(v);
      });
      std::sort(out.begin(), out.end());
    } else {
      out.assign(sorted.values().begin(), sorted.values().end());
    }
    return out;
  }

  // How many values `sorted` holds, or would hold.
  std::uint64_t count_ordered() const {
    if (!counted()) return sorted.size();
    std::uint64_t n = 0;
    values.for_each([&](double v) { n += static_cast<std::uint64_t>(is_finite(v)); });
    return n;
  }

  // The window's front is the place the next update reads and writes.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(0); }

  // Evicts the oldest input, enters x, and returns the rank of x counted from the
  // largest finite value of the window (1 for the largest), ties by `method`.
  double update(double x) {
    // The oldest input leaves the window when it is full; it stays in `values` until x
    // takes its place, and the counts below leave it out.
    const bool evicts = values.size() >= window;
    if (evicts && values.empty()) fail_empty_window();
    const double oldest = evicts ? values.front() : kNaN;
    if (evicts && is_finite(oldest) && (counted() || sorted.remove(oldest))) count -= 1;
    if (is_finite(x)) {
      count += 1;
      if (counted()) {
        // The values below x and those at most x among the ones that stay: what the
        // list's insertion index and last index of x would be. All held values are
        // counted, then the oldest's part is taken back out.
        detail::RankCounts counts;
        values.for_each_run([&](const double* run, std::size_t n) { counts.add(run, n, x); });
        if (evicts) counts.remove(oldest, x);
        first_index = static_cast<double>(counts.below);
        last_index = static_cast<double>(counts.at_most);
      } else {
        first_index = static_cast<double>(sorted.insert(x));
        last_index = static_cast<double>(sorted.last_index(x));
      }
    } else {
      first_index = kNaN;
      last_index = kNaN;
    }
    if (evicts) {
      values.rotate(x);
    } else {
      values.push_back(x);
    }
    return rank();
  }

  double rank() const noexcept {
    if (count < min_periods) return kNaN;
    const double c = static_cast<double>(count);
    switch (method) {
      case RankMethod::Highest:
        return c - first_index;
      case RankMethod::Lowest:
        return c - last_index;
      case RankMethod::Average:
      default:
        return c - (last_index + first_index) * 0.5;
    }
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] static void fail_empty_window();
};

class RollingRank final : public PerInstrumentOperator<RollingRank, RollingRankState, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RollingRank"};

  RollingRank() = default;
  RollingRank(std::uint64_t window_, std::uint64_t minp_) : window(window_), minp(minp_) {}

  std::uint64_t window = 0;
  std::uint64_t minp = 0;

  static constexpr auto field_list() {
    return std::tuple{&RollingRank::window, &RollingRank::minp, &RollingRank::rolling_window};
  }

  RollingRankState new_inner() const {
    RollingRankState s;
    s.window = window;
    s.min_periods = minp;
    s.values = Ring<double>(window);
    return s;
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

}  // namespace tarq
