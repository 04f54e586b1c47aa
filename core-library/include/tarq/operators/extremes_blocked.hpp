#pragma once
// The window of a rolling extreme kept in blocks, for windows up to kBlockedExtremeWindow
// long, for a value type or (`Position`) an arg type.
//
// The inputs are cut into blocks of `window` consecutive ones, so that a full window is
// the tail of the previous block and the head of the current one (its newest `head`
// inputs). The head's extreme is kept as the head grows; the tail's, for every length the
// tail can have, is computed once, when its block completes. The window's extreme is the
// tail's if it outranks the head's, otherwise the head's: O(1) per input, whatever the
// data. Full windows are updated without a branch on the data where that can be done,
// since on a random walk any such branch goes either way about as often.
//
// A state's first block is shortened by its instrument's index (modulo the window), and a
// restored window is split where a hash of its newest value says, so that the states of
// one operator do not all complete a block on the same tick. The rules are those of
// extremes_rule.hpp, which the column form runs too.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarq/operators/extremes_rule.hpp"
#include "tarq/operators/extremes_saved.hpp"
#include "tarq/ring.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// The longest window kept in blocks: its tail costs an entry per value (for the arg types
// two doubles), and completing a block walks the whole window. Longer windows keep a
// queue of candidates (extremes_queued.hpp).
inline constexpr std::uint64_t kBlockedExtremeWindow = 256;

template <ExtremeDirection D, bool Position>
struct BlockedExtremeState {
  // A tail entry: the best key from the entry's input to its block's end, and for the arg
  // types the position of the newest input with it, counted back from the block's end.
  struct TailExtreme {
    double key;
    double best;
  };
  using TailEntry = std::conditional_t<Position, TailExtreme, double>;

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;      // finite values in `values`
  Ring<double> values;          // the window, oldest first
  std::uint64_t front_tag = 0;  // the position tag of values.front()
  // The values are the newest of the previous block (the tail) and the current block so
  // far (the newest `head` values), which completes at `block` values.
  std::uint64_t head = 0;
  std::uint64_t block = 1;
  std::uint64_t tail_block = 0;  // the previous block's length
  double head_key = extremes_rule::missing_key<D>();
  double head_best = kNaN;  // the head's extreme: its value, or its index in the head
  // Entry j for the previous block's inputs j and after.
  std::vector<TailEntry> tail;

  // The figures the column form takes as they are (its heads and tails it cuts anew).
  static constexpr auto figure_fields() { return std::tuple{&BlockedExtremeState::count}; }

  // A new state of an operator with these parameters: no input yet. `index`: the
  // instrument's index in its operator, which shortens the first block. The tail takes
  // its buffer when the first block completes.
  static BlockedExtremeState empty(std::uint64_t window, std::uint64_t min_periods, std::uint64_t index = 0) {
    BlockedExtremeState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.block = window == 0 ? 1 : 1 + index % window;
    return s;
  }

  // The window's front, which the next slide replaces, and the tail entry its result reads.
  [[gnu::always_inline]] void prefetch() const noexcept {
    values.prefetch(0);
    const std::size_t j = tail_block + head + 1 - values.size();
    __builtin_prefetch(tail.data() + (j < tail.size() ? j : 0));
  }

  // NaN feeds after which more of them only go round with period quiet_period(): the
  // window then holds only NaN and its blocks are the window long, and what still moves
  // is the position tag, which goes round the window.
  std::uint64_t quiet_after() const noexcept { return detail::extreme_quiet_after(window, values.size()); }
  std::uint64_t quiet_period() const noexcept { return window; }
  // Only a window of 0 has a NaN feed fail (its tags are remainders by the window).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  // The updates are defined in this header so that the loops over the instruments
  // inline them.
  // The rolling update: the oldest values leave until there is room, then x enters.
  [[gnu::always_inline]] void slide(double x) {
    if (values.size() != window || window == 0) [[unlikely]] {
      slide_slowly(x);
      return;
    }
    // A full window: x takes the place of the oldest value. A head that has reached its
    // block's length is the whole window: it becomes the tail before its oldest value
    // leaves.
    const double key = extremes_rule::key_of<D, double>(x);
    if (head == block) [[unlikely]] complete_head();
    const double oldest = values.rotate(x);
    count = count - (is_finite(oldest) ? 1 : 0) + (is_finite(x) ? 1 : 0);
    front_tag = detail::next_tag(front_tag, window);
    join_head(key, x);
  }
  // NaN when too few finite values or no input; otherwise the extreme's value, or for
  // the arg types its offset from the oldest input as a double.
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || values.empty()) return kNaN;
    if (window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    const std::size_t tail_length = values.size() - head;
    if (tail_length == 0) return head_best;
    const TailEntry& entry = tail[tail_block - tail_length];
    if constexpr (Position) {
      return extremes_rule::extreme<D, true, double>(entry.key, entry.best, head_key, head_best,
                                                     static_cast<double>(tail_length));
    } else {
      return extremes_rule::extreme<D, false, double>(entry, 0.0, head_key, head_best, 0.0);
    }
  }

  // Rebuilds the rest from `values`, whose oldest value is tagged `tag` (a saved window
  // being restored); window, min_periods and count stay as they are. Allocates nothing
  // when the tail has room for the window.
  void rebuild(std::uint64_t tag) {
    front_tag = values.empty() ? 0 : tag;
    split();
  }
  // The offsets of the candidates from the oldest value, oldest first.
  std::vector<std::size_t> candidate_offsets() const { return detail::candidate_offsets_of<D>(values); }

 private:
  // Everything but a full window: the first inputs, a window of 0, a restored window
  // longer than its window.
  [[gnu::noinline]] void slide_slowly(double x) {
    bool dropped = false;
    while (values.size() >= window && !values.empty()) {
      count -= is_finite(values.front()) ? 1 : 0;
      values.pop_front();
      front_tag = detail::next_tag(front_tag, window);
      dropped = true;
    }
    const double key = extremes_rule::key_of<D, double>(x);
    count += is_finite(x) ? 1 : 0;
    // An emptied window starts its tags again at 0.
    if (values.empty()) front_tag = 0;
    if (dropped) {
      values.push_back(x);
      split();
    } else {
      if (head == block) complete_head();
      values.push_back(x);
      join_head(key, x);
    }
  }
  [[gnu::always_inline]] void join_head(double key, double x) {
    extremes_rule::join_head<D, double>(key, Position ? static_cast<double>(head) : x, head_key, head_best);
    ++head;
  }
  // The head has reached its block's length and becomes the tail; a new block starts.
  [[gnu::noinline]] void complete_head() {
    complete_block(values.size() - head, head);
    head = 0;
    head_key = extremes_rule::missing_key<D>();
    block = window;
  }
  // The values from `first` on, `length` of them, become the tail's block.
  void complete_block(std::size_t first, std::size_t length) {
    tail_block = length;
    // Every entry is written below, so a longer block takes a new buffer, with room for
    // the blocks to come (a block is at most the window long, unless a restored window
    // is longer).
    if (tail.size() < length) tail = std::vector<TailEntry>(std::max<std::size_t>(length, window));
    double best = extremes_rule::missing_key<D>();
    double at = -1.0;
    for (std::size_t j = length; j-- > 0;) {
      const double key = extremes_rule::key_of<D, double>(values[first + j]);
      extremes_rule::scan_back<D, double>(key, static_cast<double>(j) - static_cast<double>(length), best, at);
      if constexpr (Position) {
        tail[j] = {best, at};
      } else {
        tail[j] = best;
      }
    }
  }
  // The window cut anew into a tail and a head (after a restore, or after values left
  // the head): a head of 1 to `window` values, as a hash of the newest value says.
  void split() {
    const std::size_t n = values.size();
    block = window == 0 ? 1 : window;
    std::size_t length = n;
    if (n != 0 && n <= window) {
      std::uint64_t h = std::bit_cast<std::uint64_t>(values.back()) * 0x9E3779B97F4A7C15ULL;
      h ^= h >> 29;
      length = 1 + static_cast<std::size_t>(h % n);
      complete_block(0, n - length);
    } else {
      // An empty window, or one longer than its window, which its next update shortens:
      // all head.
      tail_block = 0;
      block = n == 0 ? block : n;
    }
    head = 0;
    head_key = extremes_rule::missing_key<D>();
    head_best = kNaN;
    for (std::size_t i = n - length; i < n; ++i) join_head(extremes_rule::key_of<D, double>(values[i]), values[i]);
  }
};

namespace codec {
template <ExtremeDirection D, bool Position>
struct Codec<BlockedExtremeState<D, Position>> : ExtremeSavedForm<BlockedExtremeState<D, Position>> {};
}  // namespace codec

}  // namespace tarq
