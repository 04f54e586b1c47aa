#pragma once
// The arithmetic of the rolling rank, written once over a lane type L (lanes.hpp): which
// held values a new value is counted against, the two positions the counts give, the
// count of finite values, and the output rule. RollingRankState::update runs it on one
// double; the column form's scalar path and its vector path run column_tick on one
// double or on a vector of them.
//
// A new finite value x is placed by two counts over the values its window keeps: those
// below x and those at most x, leaving out NaN and both infinities. The compares are the
// ordered ones, false for a NaN; +inf is never below a finite x; -inf always is, so it
// is counted as any value and the number of -inf held is taken out afterwards. The
// counts are integers, so any way of adding them up gives the same two positions.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tarq/operators/lanes.hpp"

namespace tarq {

// The tie rule of the output, written out as its index.
enum class RankMethod : std::uint32_t { Average = 0, Highest = 1, Lowest = 2 };

// Counts of one run of held values against one x: below x, at most x, and -inf
// (counted in both of the others).
struct RankTally {
  std::uint64_t below = 0;
  std::uint64_t at_most = 0;
  std::uint64_t lowest = 0;
};

// One tick of the column form of the rolling rank states: the input, the output, the
// windows (place p's row of every state at rows[p]; the tick writes at place `next`,
// where a full window holds its oldest value), each state's figures, window size and
// number of -inf held, and the settings the states share (as doubles: all exact).
struct RankTick {
  const double* x;
  double* out;
  double* const* rows;
  std::size_t places;
  std::size_t next;
  double* size;
  double* count;
  double* first;
  double* last;
  double* lowest;
  std::size_t n;
  double window;
  double min_periods;
  RankMethod method;
};

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
void rolling_rank_tick(const RankTick& tick) noexcept;
// tally_run on vector lanes; built with the vector paths only.
void rolling_rank_tally(const double* values, std::size_t n, double x, RankTally& tally) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace rank_rule {

inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The held value v counts below x, at most x, as -inf.
template <class L>
[[gnu::always_inline]] inline lane::Mask<L> below(L v, L x) noexcept {
  return v < x;
}
template <class L>
[[gnu::always_inline]] inline lane::Mask<L> at_most(L v, L x) noexcept {
  return v <= x;
}
template <class L>
[[gnu::always_inline]] inline lane::Mask<L> lowest(L v) noexcept {
  return v == lane::splat<L>(kNegInf);
}

// The positions of a new value among the values its window keeps, in the lanes of
// `enters` (x finite): the first as the number below it, the last as the number at
// most it, the -inf taken out of both. NaN elsewhere.
template <class L>
[[gnu::always_inline]] inline void positions(lane::Mask<L> enters, L below_x, L at_most_x, L held_lowest, L& first,
                                             L& last) noexcept {
  const L nan = lane::splat<L>(std::numeric_limits<double>::quiet_NaN());
  first = lane::where(enters, below_x - held_lowest, nan);
  last = lane::where(enters, at_most_x - held_lowest, nan);
}

// The rank counted from the largest of the count finite values (1 for the largest),
// ties by M; NaN below min_periods. A NaN position (x not finite) gives NaN.
template <class L, RankMethod M>
[[gnu::always_inline]] inline L output(lane::Mask<L> below_min_periods, L count, L first, L last) noexcept {
  L v;
  if constexpr (M == RankMethod::Highest) {
    v = count - first;
  } else if constexpr (M == RankMethod::Lowest) {
    v = count - last;
  } else {
    v = count - (last + first) * lane::splat<L>(0.5);
  }
  return lane::where(below_min_periods, lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), v);
}

// Adds the counts of the n values from `values` against x to `tally`.
template <class L>
inline void tally_run(const double* values, std::size_t n, double x, RankTally& tally) noexcept {
  lane::Count<L> b = lane::no_count<L>(), a = lane::no_count<L>(), l = lane::no_count<L>();
  std::uint64_t b1 = 0, a1 = 0, l1 = 0;
  const L key = lane::splat<L>(x);
  lane::for_each_lane<L>(n, [&](auto lanes, std::size_t i) __attribute__((always_inline)) {
    using K = decltype(lanes);
    const K v = lane::load<K>(values + i);
    if constexpr (std::is_same_v<K, L> && !std::is_same_v<L, lane::Scalar>) {
      b = lane::count_where(below<K>(v, key), b);
      a = lane::count_where(at_most<K>(v, key), a);
      l = lane::count_where(lowest<K>(v), l);
    } else {
      b1 = lane::count_where(below<K>(v, x), b1);
      a1 = lane::count_where(at_most<K>(v, x), a1);
      l1 = lane::count_where(lowest<K>(v), l1);
    }
  });
  tally.below += lane::total(b) + b1;
  tally.at_most += lane::total(a) + a1;
  tally.lowest += lane::total(l) + l1;
}

// The per-state update of V vectors of states from i on (V * width<L> states), with the
// window's places given by the tick's rows instead of a ring: every place but `next`
// counted against x, then the oldest value of a full window leaves, x enters and
// takes its place. Place `next` of a state whose window is not full holds NaN, which
// no compare counts; the -inf there is taken out of the state's number of -inf only
// when the window is full.
template <class L, std::size_t V, RankMethod M>
[[gnu::always_inline]] inline void column_block(const RankTick& t, std::size_t i) noexcept {
  constexpr std::size_t w = lane::width<L>;
  L key[V];
  lane::Count<L> below_x[V], at_most_x[V];
  for (std::size_t v = 0; v < V; ++v) {
    key[v] = lane::load<L>(t.x + i + v * w);
    below_x[v] = lane::no_count<L>();
    at_most_x[v] = lane::no_count<L>();
  }
  for (std::size_t p = 0; p < t.places; ++p) {
    if (p == t.next) continue;
    const double* const row = t.rows[p] + i;
    // Over long windows the rows outgrow the caches and the hardware's prefetching
    // does not follow one stream per place: the next block's part of this row is asked
    // for now (a prefetch past the end is never read and cannot fault).
    if constexpr (V > 1) __builtin_prefetch(row + 2 * V * w);
    for (std::size_t v = 0; v < V; ++v) {
      const L held = lane::load<L>(row + v * w);
      below_x[v] = lane::count_where(below<L>(held, key[v]), below_x[v]);
      at_most_x[v] = lane::count_where(at_most<L>(held, key[v]), at_most_x[v]);
    }
  }
  double* const place = t.rows[t.next] + i;
  const L one = lane::splat<L>(1.0);
  const L zero = lane::splat<L>(0.0);
  for (std::size_t v = 0; v < V; ++v) {
    const std::size_t k = i + v * w;
    const L x = key[v];
    const L oldest = lane::load<L>(place + v * w);
    const L size = lane::load<L>(t.size + k);
    L count = lane::load<L>(t.count + k);
    const auto full = size == lane::splat<L>(t.window);
    const auto enters = lane::is_finite(x);
    // The -inf held but the oldest.
    const L held_lowest = lane::load<L>(t.lowest + k) - lane::where(lane::both(full, lowest<L>(oldest)), one, zero);
    count = lane::where(lane::both(full, lane::is_finite(oldest)), count - one, count);
    count = lane::where(enters, count + one, count);
    L first, last;
    positions<L>(enters, lane::exact_double(below_x[v]), lane::exact_double(at_most_x[v]), held_lowest, first, last);
    lane::store(x, place + v * w);
    lane::store(lane::where(full, size, size + one), t.size + k);
    lane::store(count, t.count + k);
    lane::store(first, t.first + k);
    lane::store(last, t.last + k);
    lane::store(held_lowest + lane::where(lowest<L>(x), one, zero), t.lowest + k);
    lane::store(output<L, M>(count < lane::splat<L>(t.min_periods), count, first, last), t.out + k);
  }
}

// One tick of every state: blocks of four vectors, then single vectors, then the rest
// one double at a time. The tick's settings are copied first, so that no store through
// the figures' pointers makes the loop read them again.
template <class L, RankMethod M>
inline void column_tick_with(const RankTick& t) noexcept {
  constexpr std::size_t w = lane::width<L>;
  std::size_t i = 0;
  for (; i + 4 * w <= t.n; i += 4 * w) column_block<L, 4, M>(t, i);
  if constexpr (w > 1) {
    for (; i + w <= t.n; i += w) column_block<L, 1, M>(t, i);
  }
  for (; i < t.n; ++i) column_block<lane::Scalar, 1, M>(t, i);
}

template <class L>
inline void column_tick(const RankTick& tick) noexcept {
  const RankTick t = tick;
  switch (t.method) {
    case RankMethod::Highest:
      column_tick_with<L, RankMethod::Highest>(t);
      break;
    case RankMethod::Lowest:
      column_tick_with<L, RankMethod::Lowest>(t);
      break;
    case RankMethod::Average:
    default:
      column_tick_with<L, RankMethod::Average>(t);
      break;
  }
}

}  // namespace rank_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
