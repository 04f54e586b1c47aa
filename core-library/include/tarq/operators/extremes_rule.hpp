#pragma once
// The rules of the rolling and expanding extremes, written once over a lane type L
// (lanes.hpp): the key an input is compared by, the order of two keys, a value joining
// the head of a window kept in blocks, the suffix scan that turns a completed block into
// the tail, and the output from the tail's and the head's extremes. The blocked and the
// expanding states run them on one double; the column form's scalar path and its vector
// path run column_tick on one double or on a vector of them.
//
// Keys: a finite value is its own key, a missing one (NaN or an infinity) takes the far
// end of the finite range, so that it never outranks a finite value. Ties go to the
// newer input. Keys are never NaN, so every comparison below is exact.
//
// Included by the vector units: this header holds lanes, rules and plain declarations
// only (see lanes.hpp).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tarq/operators/lanes.hpp"

namespace tarq {

enum class ExtremeDirection : std::uint8_t { max, min };

// One tick of the column form of the rolling extremes: the inputs and outputs, each
// state's figures, the rows of the windows' places and the tail entries, and what the
// states share (as doubles where the lanes compute with them: all exact).
//
// States go in groups of kExtremeGroup, one head per group: a group's blocks complete on
// the same tick. Until the windows are cut (`cut` false) every value held is in the head
// and no value has left a window; once cut, the tail entries of place p are at
// tail_key[p * n + i] (and tail_best, for the arg types).
struct ExtremeTick {
  const double* x;
  double* out;
  double* count;
  double* size;
  double* head_key;
  double* head_best;    // the head's extreme: its value, or (arg types) its index in the head
  double* row;          // the place the tick writes: a full window's oldest value
  double* const* rows;  // every place's row, oldest value first from `next` on (cut only)
  double* tail_key;
  double* tail_best;    // the position of the tail's extreme, counted back from its block's end
  std::size_t* heads;   // per group: the inputs in the head
  std::size_t n;
  std::size_t next;     // the place of `row`
  std::size_t window;
  double min_periods;
  bool cut;
};

inline constexpr std::size_t kExtremeGroup = 4;

namespace vector_paths {
// column_tick on vector lanes; built with the vector paths only.
template <ExtremeDirection D, bool Position>
void rolling_extreme_tick(const ExtremeTick& tick) noexcept;
}  // namespace vector_paths

inline namespace TARQ_LANE_TARGET {
namespace extremes_rule {

// The key of a missing input: the far end of the finite range.
template <ExtremeDirection D>
constexpr double missing_key() noexcept {
  return D == ExtremeDirection::max ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
}

// a where the mask holds, else b. On one double without a branch: the choices follow the
// data, which a branch would mispredict about as often as not.
template <class L>
[[gnu::always_inline]] inline L choose(lane::Mask<L> mask, L a, L b) noexcept {
  if constexpr (std::is_same_v<L, lane::Scalar>) {
    const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(mask);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) | (std::bit_cast<std::uint64_t>(b) & ~m));
  } else {
    return lane::where(mask, a, b);
  }
}

// A missing input is rare: on one double the choice is left to a branch, on the bit
// test of tarq::is_finite, which the per-state counts make of the same input.
template <ExtremeDirection D, class L>
[[gnu::always_inline]] inline L key_of(L x) noexcept {
  if constexpr (std::is_same_v<L, lane::Scalar>) {
    const bool finite = (std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL) < 0x7ff0000000000000ULL;
    if (finite) [[likely]] return x;
    return missing_key<D>();
  } else {
    return lane::where(lane::is_finite(x), x, lane::splat<L>(missing_key<D>()));
  }
}

// Whether key a is strictly beyond key b (greater for max, less for min).
template <ExtremeDirection D, class L>
[[gnu::always_inline]] inline lane::Mask<L> beyond(L a, L b) noexcept {
  if constexpr (D == ExtremeDirection::max) {
    return b < a;
  } else {
    return a < b;
  }
}
// Whether key a ties or beats key b (b is not beyond a): the newer of the two wins.
template <ExtremeDirection D, class L>
[[gnu::always_inline]] inline lane::Mask<L> ties_or_beats(L a, L b) noexcept {
  if constexpr (std::is_same_v<L, lane::Scalar>) {
    return !beyond<D, L>(b, a);
  } else if constexpr (D == ExtremeDirection::max) {
    return b <= a;
  } else {
    return a <= b;
  }
}

// The newest input with `key` joins the head: it becomes the head's extreme when its key
// ties or beats the head's. `best`: its value, or its index in the head.
template <ExtremeDirection D, class L>
[[gnu::always_inline]] inline void join_head(L key, L best, L& head_key, L& head_best) noexcept {
  const auto newest = ties_or_beats<D, L>(key, head_key);
  head_key = choose<L>(newest, key, head_key);
  head_best = choose<L>(newest, best, head_best);
}

// One step of the scan of a completed block, from its newest value back to its oldest:
// `best` and `at` become the best key from the value with `key` (at `position`) to the
// block's end and the position of the newest value with it. An older value takes over
// only with a key strictly beyond.
template <ExtremeDirection D, class L>
[[gnu::always_inline]] inline void scan_back(L key, L position, L& best, L& at) noexcept {
  const auto newer_loses = beyond<D, L>(key, best);
  best = choose<L>(newer_loses, key, best);
  at = choose<L>(newer_loses, position, at);
}

// The window's extreme: the tail's if its key is strictly beyond the head's, otherwise
// the head's. The tail wins only with a key beyond the far end: a finite value, its own
// key. For the arg types, the offset from the window's oldest value, which lies
// `tail_length` values before the head (positions in the tail count back from the end
// of its block, which the head follows).
template <ExtremeDirection D, bool Position, class L>
[[gnu::always_inline]] inline L extreme(L tail_key, L tail_best, L head_key, L head_best, L tail_length) noexcept {
  const auto in_tail = beyond<D, L>(tail_key, head_key);
  if constexpr (Position) {
    return choose<L>(in_tail, tail_best, head_best) + tail_length;
  } else {
    static_cast<void>(tail_best);
    static_cast<void>(tail_length);
    return choose<L>(in_tail, tail_key, head_best);
  }
}

// ---- the column form ----

// A count of the column form (at most the window) as a double.
[[gnu::always_inline]] inline double as_double(std::size_t count) noexcept {
  return static_cast<double>(static_cast<std::int64_t>(count));
}

// The block of the group of states lo .. lo + m - 1 whose oldest value is at place
// `first` (every place, in order from there) becomes the tail: the entry of each place,
// the best key from it to the block's end and the position of the newest value with it.
// The entry of the block's oldest value, which no window reads, is the empty tail
// instead: a window wholly in the head reads it.
template <ExtremeDirection D, bool Position, class L>
[[gnu::always_inline]] inline void complete_lanes(const ExtremeTick& t, std::size_t i, std::size_t first) noexcept {
  const std::size_t w = t.window;
  const L missing = lane::splat<L>(missing_key<D>());
  L best = missing;
  L at = lane::splat<L>(-1.0);
  std::size_t place = first == 0 ? w - 1 : first - 1;
  for (std::size_t q = w; q-- > 0;) {
    const std::size_t k = place * t.n + i;
    const L key = key_of<D, L>(lane::load<L>(t.rows[place] + i));
    scan_back<D, L>(key, lane::splat<L>(static_cast<double>(q) - static_cast<double>(w)), best, at);
    lane::store(q == 0 ? missing : best, t.tail_key + k);
    if constexpr (Position) lane::store(q == 0 ? lane::splat<L>(0.0) : at, t.tail_best + k);
    place = place == 0 ? w - 1 : place - 1;
  }
}

// The tick of the states at i (one, or a vector of them) of a group whose head held `h`
// inputs: x takes the place of a full window's oldest value (the row holds NaN where a
// window is not full: the far end's key, older than every value held, and no count to
// drop) and joins the head. `tail_key` and `tail_best`: the tail entries of the place
// that holds a full window's oldest value after the tick.
template <ExtremeDirection D, bool Position, bool kCut, class L>
[[gnu::always_inline]] inline void column_step(const ExtremeTick& t, std::size_t i, std::size_t h,
                                               const double* tail_keys, const double* tail_bests) noexcept {
  const L one = lane::splat<L>(1.0);
  const L zero = lane::splat<L>(0.0);
  const L x = lane::load<L>(t.x + i);
  const L left = lane::load<L>(t.row + i);
  L count = lane::load<L>(t.count + i);
  count = count - choose<L>(lane::is_finite(left), one, zero);
  count = count + choose<L>(lane::is_finite(x), one, zero);
  lane::store(x, t.row + i);
  lane::store(count, t.count + i);
  L size = lane::load<L>(t.size + i);
  size = choose<L>(size == lane::splat<L>(as_double(t.window)), size, size + one);
  lane::store(size, t.size + i);
  L head_key = lane::load<L>(t.head_key + i);
  L head_best = lane::load<L>(t.head_best + i);
  join_head<D, L>(key_of<D, L>(x), Position ? lane::splat<L>(as_double(h)) : x, head_key, head_best);
  lane::store(head_key, t.head_key + i);
  lane::store(head_best, t.head_best + i);
  L tail_key = lane::splat<L>(missing_key<D>());
  L tail_best = zero;
  if constexpr (kCut) {
    tail_key = lane::load<L>(tail_keys + i);
    if constexpr (Position) tail_best = lane::load<L>(tail_bests + i);
  }
  // The head holds h + 1 inputs now; the window's oldest value lies size - (h + 1)
  // values before it (fewer than none where a window is shorter than the head).
  const L out = extreme<D, Position, L>(tail_key, tail_best, head_key, head_best,
                                        size - lane::splat<L>(as_double(h + 1)));
  lane::store(choose<L>(count < lane::splat<L>(t.min_periods),
                        lane::splat<L>(std::numeric_limits<double>::quiet_NaN()), out),
              t.out + i);
}

// The tick of the group of m states from lo on, the g-th.
template <ExtremeDirection D, bool Position, bool kCut, class L>
[[gnu::always_inline]] inline void column_group(const ExtremeTick& t, std::size_t g, std::size_t lo, std::size_t m,
                                                const double* tail_keys, const double* tail_bests) noexcept {
  std::size_t h = t.heads[g];
  if constexpr (kCut) {
    // A head that has reached the window's length is the whole window: it becomes the
    // tail before the oldest value leaves, and a new block starts.
    if (h == t.window) [[unlikely]] {
      lane::for_each_lane<L>(m, [&](auto l, std::size_t k) __attribute__((always_inline)) {
        using Lanes = decltype(l);
        complete_lanes<D, Position, Lanes>(t, lo + k, t.next);
        lane::store(lane::splat<Lanes>(missing_key<D>()), t.head_key + lo + k);
      });
      h = 0;
    }
  }
  lane::for_each_lane<L>(m, [&](auto l, std::size_t k) __attribute__((always_inline)) {
    column_step<D, Position, kCut, decltype(l)>(t, lo + k, h, tail_keys, tail_bests);
  });
  t.heads[g] = h + 1;
}

template <ExtremeDirection D, bool Position, bool kCut, class L>
[[gnu::always_inline]] inline void column_groups(const ExtremeTick& t) noexcept {
  const std::size_t oldest = t.next + 1 == t.window ? 0 : t.next + 1;
  const double* const tail_keys = kCut ? t.tail_key + oldest * t.n : nullptr;
  const double* const tail_bests = kCut && Position ? t.tail_best + oldest * t.n : nullptr;
  // Whole groups with their length known here, so that their lanes' loop unrolls.
  const std::size_t whole = t.n / kExtremeGroup;
  for (std::size_t g = 0; g < whole; ++g) {
    column_group<D, Position, kCut, L>(t, g, g * kExtremeGroup, kExtremeGroup, tail_keys, tail_bests);
  }
  if (whole * kExtremeGroup < t.n) {
    column_group<D, Position, kCut, L>(t, whole, whole * kExtremeGroup, t.n - whole * kExtremeGroup, tail_keys,
                                       tail_bests);
  }
}

// One tick of every state: whole vectors of L, then the rest one double at a time. The
// tick's settings are copied first, so that no store through the figures' pointers can
// make the loop read them again, and whether the windows are cut is chosen once.
template <ExtremeDirection D, bool Position, class L>
inline void column_tick(const ExtremeTick& tick) noexcept {
  const ExtremeTick t = tick;
  if (t.cut) {
    column_groups<D, Position, true, L>(t);
  } else {
    column_groups<D, Position, false, L>(t);
  }
}

}  // namespace extremes_rule
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
