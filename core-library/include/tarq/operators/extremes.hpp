#pragma once
// Rolling and expanding extremes: RollingMax, RollingMin, RollingArgMax, RollingArgMin
// over the last `window` inputs of each instrument, ExpandingMax and ExpandingMin over
// the inputs since the last reset.
//
// Inputs are compared by key: a finite value is its own key, a missing one (NaN or an
// infinity) takes the far end of the finite range, so that it never outranks a finite
// value. The extreme of a window is the newest input whose key is the best of the
// window, unless that key is the far end itself: then it is the newest input (a NaN or
// an infinity is then the output, when min_periods lets one through). The arg types
// give the extreme's offset from the window's oldest input.
//
// Both state types write one saved form: window, min_periods, count (the finite values
// held), the values oldest first, a cyclic position tag per value and the tags of the
// candidates. A value's tag is its predecessor's plus one, back to 0 where it reaches
// the window; the candidates are the values that can still become the extreme as older
// ones leave (the newest, and every finite value that outranks the key of each newer
// one), oldest first, so the first names the extreme. Tags and candidates follow from
// the values and the oldest value's tag, so that is all a state keeps of them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarq/operators/extremes_columns.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

enum class ExtremeDirection : std::uint8_t { max, min };

namespace detail {

// The key of a missing input: the far end of the finite range, so that it never
// outranks a finite value (and a finite value other than the far end outranks it).
template <ExtremeDirection D>
constexpr double missing_key() noexcept {
  return D == ExtremeDirection::max ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
}

template <ExtremeDirection D>
constexpr double extreme_key(double x) noexcept {
  return is_finite(x) ? x : missing_key<D>();
}

// Whether key a is strictly beyond key b (greater for max, less for min).
template <ExtremeDirection D>
constexpr bool outranks(double a, double b) noexcept {
  if constexpr (D == ExtremeDirection::max) {
    return b < a;
  } else {
    return b > a;
  }
}

// a when p, else b, without a branch: for choices that follow the data, which a branch
// would mispredict about as often as not.
template <class T>
[[gnu::always_inline]] inline T pick(bool p, T a, T b) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(p);
  return static_cast<T>((static_cast<std::uint64_t>(a) & mask) | (static_cast<std::uint64_t>(b) & ~mask));
}
[[gnu::always_inline]] inline double pick(bool p, double a, double b) noexcept {
  return std::bit_cast<double>(pick(p, std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)));
}

// The position tag after `tag`: one more, back to 0 where it reaches the window.
constexpr std::uint64_t next_tag(std::uint64_t tag, std::uint64_t window) noexcept {
  const std::uint64_t next = tag + 1;
  return next == window ? 0 : next;
}

// The offsets of the candidates of `values` (oldest first), oldest first.
template <ExtremeDirection D>
std::vector<std::size_t> candidate_offsets_of(const Ring<double>& values) {
  std::vector<std::size_t> newest_first;
  if (values.empty()) return newest_first;
  std::size_t i = values.size() - 1;
  newest_first.push_back(i);
  double best = extreme_key<D>(values[i]);
  while (i-- > 0) {
    const double v = values[i];
    if (is_finite(v) && outranks<D>(v, best)) {
      newest_first.push_back(i);
      best = v;
    }
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

// Tags are taken modulo the window; a window of 0 has no tag to give.
[[noreturn, gnu::cold, gnu::noinline]] void fail_remainder_by_zero();

}  // namespace detail

// The window of a rolling extreme, for a value type or (`Position`) an arg type. Full
// windows are updated without a branch on the data where that can be done, since on a
// random walk any such branch goes either way about as often.
//
// Windows up to kBlockedWindow long are kept in blocks: the inputs are cut into blocks of
// `window` consecutive ones, so that a full window is the tail of the previous block and
// the head of the current one (its newest `head` inputs). The head's extreme is kept as
// the head grows; the tail's, for every length the tail can have, is computed once, when
// its block completes. The window's extreme is the tail's if it outranks the head's,
// otherwise the head's: O(1) per input, whatever the data. A state's first block is
// shortened by its instrument's index (modulo the window), and a restored window is
// split where a hash of its newest value says, so that the states of one operator do not
// all complete a block on the same tick.
//
// Longer windows keep a monotonic queue of the candidates' keys with their sequence
// numbers (inputs counted from the first the state held, or from its restore). Pushing
// drops the candidates the new key ties or beats, so that the keys run strictly from the
// best at the front to the newest at the back; the oldest value's leaving drops the
// front when it is that value.
template <ExtremeDirection D, bool Position>
struct RollingMinMaxState {
  struct Candidate {
    double key;
    std::uint64_t seq;
  };
  static constexpr std::uint64_t kBlockedWindow = 256;
  // A tail entry of the arg types: the best key, and how far the newest input with it
  // lies after the entry's own input.
  struct TailExtreme {
    double key;
    std::uint64_t distance;
  };
  using TailEntry = std::conditional_t<Position, TailExtreme, double>;

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;       // finite values in `values`
  Ring<double> values;           // the window, oldest first
  std::uint64_t front_tag = 0;   // the position tag of values.front()

  // Blocked windows: the values are the newest of the previous block (the tail) and the
  // current block so far (the newest `head` values), which completes at `block` values.
  std::uint64_t head = 0;
  std::uint64_t block = 1;
  std::uint64_t tail_block = 0;  // the previous block's length
  double head_key = detail::missing_key<D>();
  double head_value = kNaN;      // the value of the head's extreme (kept for the value types)
  std::uint64_t head_index = 0;  // its index within the head (kept for the arg types)
  // Entry j for the previous block's inputs j and after: their best key (and for the arg
  // types the distance to the newest input with it).
  std::vector<TailEntry> tail;

  // Queued windows.
  std::uint64_t oldest_seq = 0;  // the sequence number of values.front()
  Ring<Candidate> candidates;

  // The form a stable universe's ticks run in.
  using Columns = RollingMinMaxColumns<D, Position>;

  // A new state of an operator with these parameters: no input yet, queues that grow
  // up to the window. `index`: the instrument's index in its operator, which shortens
  // the first block.
  static RollingMinMaxState empty(std::uint64_t window, std::uint64_t min_periods, std::uint64_t index = 0) {
    RollingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.block = window == 0 ? 1 : 1 + index % window;
    // A blocked window's tail has its buffer from the start: allocated with the state,
    // in the order the instruments arrive, the buffers lie in the order the states are
    // walked.
    if (s.blocked()) s.tail = std::vector<TailEntry>(window);
    s.candidates = Ring<Candidate>(window);
    return s;
  }

  bool blocked() const noexcept { return window <= kBlockedWindow; }

  // The window's front, which the next slide replaces, and the tail entry its result
  // reads (or the front candidate of a queued window).
  [[gnu::always_inline]] void prefetch() const noexcept {
    values.prefetch(0);
    if (blocked()) {
      const std::size_t j = tail_block + head + 1 - values.size();
      __builtin_prefetch(tail.data() + (j < tail.size() ? j : 0));
    } else {
      candidates.prefetch(0);
    }
  }

  // The updates are defined in this header so that the loops over the instruments
  // inline them.
  // The rolling update: the oldest values leave until there is room, then x enters.
  [[gnu::always_inline]] void slide(double x) {
    if (values.size() != window || window == 0) [[unlikely]] {
      slide_slowly(x);
      return;
    }
    // A full window: x takes the place of the oldest value.
    const double key = detail::extreme_key<D>(x);
    if (blocked()) {
      // A head that has reached its block's length is the whole window: it becomes the
      // tail before its oldest value leaves.
      if (head == block) [[unlikely]] complete_head();
    }
    const double oldest = values.rotate(x);
    count = count - (is_finite(oldest) ? 1 : 0) + (is_finite(x) ? 1 : 0);
    front_tag = detail::next_tag(front_tag, window);
    if (blocked()) {
      extend_head(key, x);
    } else {
      if (candidates.front().seq == oldest_seq) candidates.pop_front();
      ++oldest_seq;
      enter_candidate(key, oldest_seq + window - 1);
    }
  }
  // NaN when too few finite values or no input; otherwise the extreme's value, or for
  // the arg types its offset from the oldest input as a double.
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || values.empty()) return kNaN;
    if (window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    if (blocked()) {
      const std::size_t tail_length = values.size() - head;
      if constexpr (Position) {
        if (tail_length == 0) return static_cast<double>(head_index);
        const TailExtreme& entry = tail[tail_block - tail_length];
        const bool in_tail = detail::outranks<D>(entry.key, head_key);
        return static_cast<double>(detail::pick(in_tail, entry.distance, tail_length + head_index));
      } else {
        if (tail_length == 0) return head_value;
        const double tail_key = tail[tail_block - tail_length];
        return detail::pick(detail::outranks<D>(tail_key, head_key), tail_key, head_value);
      }
    }
    const Candidate& front = candidates.front();
    if constexpr (Position) {
      return static_cast<double>(front.seq - oldest_seq);
    } else {
      // Only a window without a finite value beyond the far end has the far end as its
      // best key, and then the newest input is the extreme.
      return front.key != detail::missing_key<D>() ? front.key : values.back();
    }
  }

  // Rebuilds the rest from `values`, whose oldest value is tagged `tag` (a saved window
  // being restored); window, min_periods and count stay as they are.
  void rebuild(std::uint64_t tag) {
    front_tag = values.empty() ? 0 : tag;
    oldest_seq = 0;
    candidates.clear();
    if (blocked()) {
      split();
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) enter_candidate(detail::extreme_key<D>(values[i]), i);
    }
  }
  // The offsets of the candidates from the oldest value, oldest first.
  std::vector<std::size_t> candidate_offsets() const {
    if (blocked()) return detail::candidate_offsets_of<D>(values);
    std::vector<std::size_t> out;
    out.reserve(candidates.size());
    candidates.for_each([&](const Candidate& c) { out.push_back(static_cast<std::size_t>(c.seq - oldest_seq)); });
    return out;
  }

 private:
  // Everything but a full window: the first inputs, a window of 0, a restored window
  // longer than its window.
  [[gnu::noinline]] void slide_slowly(double x) {
    bool dropped = false;
    while (values.size() >= window && !values.empty()) {
      count -= is_finite(values.front()) ? 1 : 0;
      values.pop_front();
      front_tag = detail::next_tag(front_tag, window);
      if (!blocked()) {
        if (candidates.front().seq == oldest_seq) candidates.pop_front();
        ++oldest_seq;
      }
      dropped = true;
    }
    const double key = detail::extreme_key<D>(x);
    count += is_finite(x) ? 1 : 0;
    // An emptied window starts its tags again at 0.
    if (values.empty()) front_tag = 0;
    const std::uint64_t seq = oldest_seq + values.size();
    if (!blocked()) {
      values.push_back(x);
      enter_candidate(key, seq);
    } else if (dropped) {
      values.push_back(x);
      split();
    } else {
      if (head == block) complete_head();
      values.push_back(x);
      extend_head(key, x);
    }
  }
  [[gnu::always_inline]] void extend_head(double key, double x) {
    const bool newest = !detail::outranks<D>(head_key, key);
    head_key = detail::pick(newest, key, head_key);
    if constexpr (Position) {
      head_index = detail::pick(newest, head, head_index);
    } else {
      head_value = detail::pick(newest, x, head_value);
    }
    ++head;
  }
  // The head has reached its block's length and becomes the tail; a new block starts.
  [[gnu::noinline]] void complete_head() {
    complete_block(values.size() - head, head);
    head = 0;
    head_key = detail::missing_key<D>();
    block = window;
  }
  // The values from `first` on, `length` of them, become the tail's block.
  void complete_block(std::size_t first, std::size_t length) {
    tail_block = length;
    // Every entry is written below, so a longer block takes a new buffer of its size.
    if (tail.size() < length) tail = std::vector<TailEntry>(length);
    double best = detail::missing_key<D>();
    std::size_t at = length - 1;
    for (std::size_t j = length; j-- > 0;) {
      const double key = detail::extreme_key<D>(values[first + j]);
      // Ties stay with the newer input.
      const bool newer_loses = detail::outranks<D>(key, best);
      best = detail::pick(newer_loses, key, best);
      if constexpr (Position) {
        at = detail::pick(newer_loses, j, at);
        tail[j] = {best, at - j};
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
    head_key = detail::missing_key<D>();
    head_value = kNaN;
    head_index = 0;
    for (std::size_t i = n - length; i < n; ++i) extend_head(detail::extreme_key<D>(values[i]), values[i]);
  }
  // Candidates the new key ties or beats can never be the extreme again.
  [[gnu::always_inline]] void enter_candidate(double key, std::uint64_t seq) {
    while (!candidates.empty() && !detail::outranks<D>(candidates.back().key, key)) candidates.pop_back();
    candidates.push_back({key, seq});
  }
};

// The inputs of an expanding extreme since its segment started. With no input leaving,
// the extreme only changes when a new key ties or beats the best so far, so the state
// keeps that key and the extreme's value instead of a queue; `values` is kept for the
// saved form.
template <ExtremeDirection D>
struct ExpandingMinMaxState {
  std::uint64_t window = 0;  // the modulus of the position tags (the operator's reset_freq)
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;       // finite values in `values`
  Ring<double> values;           // every input since the segment started, oldest first
  std::uint64_t front_tag = 0;   // the position tag of values.front()
  double best_key = detail::missing_key<D>();
  double extreme = kNaN;         // the newest input that reached best_key

  // A new state of an operator with these parameters: no input yet, a queue that grows
  // up to the window.
  static ExpandingMinMaxState empty(std::uint64_t window, std::uint64_t min_periods) {
    ExpandingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    return s;
  }

  // The place of the next input.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(values.size()); }

  // Appends x; x becomes the extreme when its key ties or beats the best so far.
  [[gnu::always_inline]] void push(double x) {
    const double key = detail::extreme_key<D>(x);
    count += is_finite(x) ? 1 : 0;
    // x would take the tag after the newest's, a remainder by the window.
    if (!values.empty() && window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    values.push_back(x);
    enter(key, x);
  }
  // NaN when too few finite values or no input; otherwise the extreme's value.
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || values.empty()) return kNaN;
    if (window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    return extreme;
  }
  // Empties the segment (count 0); window and min_periods stay.
  void clear() noexcept {
    count = 0;
    values.clear();
    front_tag = 0;
    best_key = detail::missing_key<D>();
    extreme = kNaN;
  }

  // Recomputes the extreme from `values`, whose oldest value is tagged `tag` (a saved
  // segment being restored); window, min_periods and count stay as they are.
  void rebuild(std::uint64_t tag) {
    front_tag = values.empty() ? 0 : tag;
    best_key = detail::missing_key<D>();
    extreme = kNaN;
    values.for_each([&](double v) { enter(detail::extreme_key<D>(v), v); });
  }
  // The offsets of the candidates from the oldest value, oldest first.
  std::vector<std::size_t> candidate_offsets() const { return detail::candidate_offsets_of<D>(values); }

 private:
  [[gnu::always_inline]] void enter(double key, double x) {
    const bool newest = !detail::outranks<D>(best_key, key);
    best_key = detail::pick(newest, key, best_key);
    extreme = detail::pick(newest, x, extreme);
  }
};

// RollingMax, RollingMin, RollingArgMax, RollingArgMin.
template <ExtremeDirection D, bool Position>
class RollingExtreme final
    : public PerInstrumentOperator<RollingExtreme<D, Position>, RollingMinMaxState<D, Position>, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? (Position ? "RollingArgMax" : "RollingMax")
                                                                        : (Position ? "RollingArgMin" : "RollingMin")};

  RollingExtreme() = default;
  RollingExtreme(std::uint64_t window_, std::uint64_t min_periods_) : window(window_), min_periods(min_periods_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;

  static constexpr auto field_list() {
    using T = RollingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window};
  }

  RollingMinMaxState<D, Position> new_inner() const {
    return RollingMinMaxState<D, Position>::empty(window, min_periods, this->rolling_window.size());
  }
  static double feed(RollingMinMaxState<D, Position>& state, double x) {
    state.slide(x);
    return state.result();
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

using RollingMax = RollingExtreme<ExtremeDirection::max, false>;
using RollingMin = RollingExtreme<ExtremeDirection::min, false>;
using RollingArgMax = RollingExtreme<ExtremeDirection::max, true>;
using RollingArgMin = RollingExtreme<ExtremeDirection::min, true>;

// ExpandingMax, ExpandingMin: the extreme since the last reset, every reset_freq ticks.
template <ExtremeDirection D>
class ExpandingExtreme final
    : public PerInstrumentOperator<ExpandingExtreme<D>, ExpandingMinMaxState<D>, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? "ExpandingMax" : "ExpandingMin"};

  ExpandingExtreme() = default;
  explicit ExpandingExtreme(std::uint8_t reset_freq_) : window(reset_freq_), reset_freq(reset_freq_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  // rolling_window (inherited) comes here in declaration order.
  std::uint8_t obs_count = 0;
  std::uint8_t reset_freq = 0;

  static constexpr auto field_list() {
    using T = ExpandingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window, &T::obs_count, &T::reset_freq};
  }

  ExpandingMinMaxState<D> new_inner() const { return ExpandingMinMaxState<D>::empty(window, min_periods); }
  // The reset tick: once reset_freq ticks have passed, every state is emptied (its
  // entry stays) and a new segment starts.
  void before_feed();
  static double feed(ExpandingMinMaxState<D>& state, double x) {
    state.push(x);
    return state.result();
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return reset_freq; }
};

using ExpandingMax = ExpandingExtreme<ExtremeDirection::max>;
using ExpandingMin = ExpandingExtreme<ExtremeDirection::min>;

extern template class RollingExtreme<ExtremeDirection::max, false>;
extern template class RollingExtreme<ExtremeDirection::min, false>;
extern template class RollingExtreme<ExtremeDirection::max, true>;
extern template class RollingExtreme<ExtremeDirection::min, true>;
extern template class ExpandingExtreme<ExtremeDirection::max>;
extern template class ExpandingExtreme<ExtremeDirection::min>;

}  // namespace tarq
