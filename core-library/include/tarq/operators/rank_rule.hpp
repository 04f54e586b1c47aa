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

#include <algorithm>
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
// tally_runs on vector lanes; built with the vector paths only.
void rolling_rank_tally(const double* first_run, std::size_t first_n, const double* second_run, std::size_t second_n,
                        double x, RankTally& tally) noexcept;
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

// Adds the counts of the values of two runs (a window that wraps round its buffer)
// against x to `tally`.
template <class L>
inline void tally_runs(const double* first_run, std::size_t first_n, const double* second_run, std::size_t second_n,
                       double x, RankTally& tally) noexcept {
  lane::Count<L> b = lane::no_count<L>(), a = lane::no_count<L>(), l = lane::no_count<L>();
  std::uint64_t b1 = 0, a1 = 0, l1 = 0;
  const L key = lane::splat<L>(x);
  const auto run = [&](const double* values, std::size_t n) __attribute__((always_inline)) {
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
  };
  run(first_run, first_n);
  run(second_run, second_n);
  tally.below += lane::total(b) + b1;
  tally.at_most += lane::total(a) + a1;
  tally.lowest += lane::total(l) + l1;
}

// The per-state update of the states at k (one, or a vector of them), with the window's
// place given by the tick's row instead of a ring and the counts of every place given:
// the oldest value of a full window leaves, x enters and takes its place. The counts
// include place `next`, whose part is taken back out here. There, a state whose window
// is not full holds NaN, which no compare counts; the -inf there is taken out of the
// state's number of -inf only when the window is full.
template <class L, RankMethod M>
[[gnu::always_inline]] inline void column_step(const RankTick& t, std::size_t k, lane::Count<L> below_x,
                                               lane::Count<L> at_most_x) noexcept {
  double* const place = t.rows[t.next] + k;
  const L one = lane::splat<L>(1.0);
  const L zero = lane::splat<L>(0.0);
  const L x = lane::load<L>(t.x + k);
  const L oldest = lane::load<L>(place);
  const L size = lane::load<L>(t.size + k);
  L count = lane::load<L>(t.count + k);
  const auto full = size == lane::splat<L>(t.window);
  const auto enters = lane::is_finite(x);
  // The -inf held but the oldest.
  const L held_lowest = lane::load<L>(t.lowest + k) - lane::where(lane::both(full, lowest<L>(oldest)), one, zero);
  count = lane::where(lane::both(full, lane::is_finite(oldest)), count - one, count);
  count = lane::where(enters, count + one, count);
  // The counts of the values held but the oldest (integers: exact as doubles).
  const L below_held = lane::exact_double(below_x) - lane::where(below<L>(oldest, x), one, zero);
  const L at_most_held = lane::exact_double(at_most_x) - lane::where(at_most<L>(oldest, x), one, zero);
  L first, last;
  positions<L>(enters, below_held, at_most_held, held_lowest, first, last);
  lane::store(x, place);
  lane::store(lane::where(full, size, size + one), t.size + k);
  lane::store(count, t.count + k);
  lane::store(first, t.first + k);
  lane::store(last, t.last + k);
  lane::store(held_lowest + lane::where(lowest<L>(x), one, zero), t.lowest + k);
  lane::store(output<L, M>(count < lane::splat<L>(t.min_periods), count, first, last), t.out + k);
}

// Adds to the counts of the V vectors of states from i on those of places [p0, p1).
template <class L, std::size_t V>
[[gnu::always_inline]] inline void count_places(const RankTick& t, std::size_t i, std::size_t p0, std::size_t p1,
                                                lane::Count<L>* below_x, lane::Count<L>* at_most_x) noexcept {
  constexpr std::size_t w = lane::width<L>;
  L key[V];
  lane::Count<L> b[V], a[V];
  for (std::size_t v = 0; v < V; ++v) {
    key[v] = lane::load<L>(t.x + i + v * w);
    b[v] = below_x[v];
    a[v] = at_most_x[v];
  }
  for (std::size_t p = p0; p < p1; ++p) {
    const double* const row = t.rows[p] + i;
    for (std::size_t v = 0; v < V; ++v) {
      const L held = lane::load<L>(row + v * w);
      b[v] = lane::count_where(below<L>(held, key[v]), b[v]);
      a[v] = lane::count_where(at_most<L>(held, key[v]), a[v]);
    }
  }
  for (std::size_t v = 0; v < V; ++v) {
    below_x[v] = b[v];
    at_most_x[v] = a[v];
  }
}

// The states are counted in chunks of kChunk, a few places at a time: each block of
// kBlock vectors keeps its counts in registers over kPlaces places, so that the pass
// reads kPlaces rows side by side, stretches the processor's prefetching follows. The
// longer the stretches the better it follows them: a chunk is 2,048 states with AVX2
// (16 KiB of each row), and its counts take 32 KiB.
inline constexpr std::size_t kBlock = 4;
inline constexpr std::size_t kPlaces = 8;
inline constexpr std::size_t kChunkVectors = 512;

// One tick of every state: chunks of whole blocks, then single vectors, then the rest
// one double at a time.
template <class L, RankMethod M>
inline void column_tick_with(const RankTick& t) noexcept {
  constexpr std::size_t w = lane::width<L>;
  constexpr std::size_t block = kBlock * w;
  lane::Count<L> below_x[kChunkVectors], at_most_x[kChunkVectors];
  std::size_t i = 0;
  while (i + block <= t.n) {
    const std::size_t vectors = std::min(kChunkVectors, (t.n - i) / block * kBlock);
    for (std::size_t v = 0; v < vectors; ++v) {
      below_x[v] = lane::no_count<L>();
      at_most_x[v] = lane::no_count<L>();
    }
    for (std::size_t p0 = 0; p0 < t.places; p0 += kPlaces) {
      const std::size_t p1 = std::min(t.places, p0 + kPlaces);
      for (std::size_t v = 0; v < vectors; v += kBlock) {
        count_places<L, kBlock>(t, i + v * w, p0, p1, below_x + v, at_most_x + v);
      }
    }
    for (std::size_t v = 0; v < vectors; ++v) column_step<L, M>(t, i + v * w, below_x[v], at_most_x[v]);
    i += vectors * w;
  }
  if constexpr (w > 1) {
    for (; i + w <= t.n; i += w) {
      lane::Count<L> b = lane::no_count<L>(), a = lane::no_count<L>();
      count_places<L, 1>(t, i, 0, t.places, &b, &a);
      column_step<L, M>(t, i, b, a);
    }
  }
  for (; i < t.n; ++i) {
    std::uint64_t b = 0, a = 0;
    count_places<lane::Scalar, 1>(t, i, 0, t.places, &b, &a);
    column_step<lane::Scalar, M>(t, i, b, a);
  }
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
