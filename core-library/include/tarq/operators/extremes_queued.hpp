#pragma once
// The window of a rolling extreme kept as a monotonic queue, for windows longer than
// kBlockedExtremeWindow (and as long as 2^64 - 1), for a value type or (`Position`) an
// arg type: the candidates' keys with their sequence numbers (inputs counted from the
// first the state held, or from its restore). Pushing drops the candidates the new key
// ties or beats, so that the keys run strictly from the best at the front to the newest
// at the back; the oldest value's leaving drops the front when it is that value. The
// rings grow with what the window holds, never to the window's nominal size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarq/operators/extremes_rule.hpp"
#include "tarq/operators/extremes_saved.hpp"
#include "tarq/ring.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

template <ExtremeDirection D, bool Position>
struct QueuedExtremeState {
  struct Candidate {
    double key;
    std::uint64_t seq;
  };

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;      // finite values in `values`
  Ring<double> values;          // the window, oldest first
  std::uint64_t front_tag = 0;  // the position tag of values.front()
  std::uint64_t oldest_seq = 0;  // the sequence number of values.front()
  Ring<Candidate> candidates;

  // A new state of an operator with these parameters: no input yet, queues that grow up
  // to the window.
  static QueuedExtremeState empty(std::uint64_t window, std::uint64_t min_periods) {
    QueuedExtremeState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    s.candidates = Ring<Candidate>(window);
    return s;
  }

  // The window's front, which the next slide replaces, and the front candidate.
  [[gnu::always_inline]] void prefetch() const noexcept {
    values.prefetch(0);
    candidates.prefetch(0);
  }

  // NaN feeds after which more of them only go round with period quiet_period(): the
  // window then holds only NaN, and what still moves
  // is the position tag, which goes round the window.
  std::uint64_t quiet_after() const noexcept { return detail::extreme_quiet_after(window, values.size()); }
  std::uint64_t quiet_period() const noexcept { return window; }
  // Only a window of 0 has a NaN feed fail (its tags are remainders by the window).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  // The rolling update: the oldest values leave until there is room, then x enters.
  [[gnu::always_inline]] void slide(double x) {
    if (values.size() != window || window == 0) [[unlikely]] {
      slide_slowly(x);
      return;
    }
    // A full window: x takes the place of the oldest value.
    const double key = extremes_rule::key_of<D, double>(x);
    const double oldest = values.rotate(x);
    count = count - (is_finite(oldest) ? 1 : 0) + (is_finite(x) ? 1 : 0);
    front_tag = detail::next_tag(front_tag, window);
    if (candidates.front().seq == oldest_seq) candidates.pop_front();
    ++oldest_seq;
    enter_candidate(key, oldest_seq + window - 1);
  }
  // NaN when too few finite values or no input; otherwise the extreme's value, or for
  // the arg types its offset from the oldest input as a double.
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || values.empty()) return kNaN;
    if (window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    const Candidate& front = candidates.front();
    if constexpr (Position) {
      return static_cast<double>(front.seq - oldest_seq);
    } else {
      // Only a window without a finite value beyond the far end has the far end as its
      // best key, and then the newest input is the extreme.
      return front.key != extremes_rule::missing_key<D>() ? front.key : values.back();
    }
  }

  // Rebuilds the queue from `values`, whose oldest value is tagged `tag` (a saved window
  // being restored); window, min_periods and count stay as they are.
  void rebuild(std::uint64_t tag) {
    front_tag = values.empty() ? 0 : tag;
    oldest_seq = 0;
    candidates.clear();
    for (std::size_t i = 0; i < values.size(); ++i) enter_candidate(extremes_rule::key_of<D, double>(values[i]), i);
  }
  // The offsets of the candidates from the oldest value, oldest first.
  std::vector<std::size_t> candidate_offsets() const {
    std::vector<std::size_t> out;
    out.reserve(candidates.size());
    candidates.for_each([&](const Candidate& c) { out.push_back(static_cast<std::size_t>(c.seq - oldest_seq)); });
    return out;
  }

 private:
  // Everything but a full window: the first inputs, a window of 0, a restored window
  // longer than its window.
  [[gnu::noinline]] void slide_slowly(double x) {
    while (values.size() >= window && !values.empty()) {
      count -= is_finite(values.front()) ? 1 : 0;
      values.pop_front();
      front_tag = detail::next_tag(front_tag, window);
      if (candidates.front().seq == oldest_seq) candidates.pop_front();
      ++oldest_seq;
    }
    const double key = extremes_rule::key_of<D, double>(x);
    count += is_finite(x) ? 1 : 0;
    // An emptied window starts its tags again at 0.
    if (values.empty()) front_tag = 0;
    const std::uint64_t seq = oldest_seq + values.size();
    values.push_back(x);
    enter_candidate(key, seq);
  }
  // Candidates the new key ties or beats can never be the extreme again.
  [[gnu::always_inline]] void enter_candidate(double key, std::uint64_t seq) {
    while (!candidates.empty() && !extremes_rule::beyond<D, double>(candidates.back().key, key)) candidates.pop_back();
    candidates.push_back({key, seq});
  }
};

namespace codec {
template <ExtremeDirection D, bool Position>
struct Codec<QueuedExtremeState<D, Position>> : ExtremeSavedForm<QueuedExtremeState<D, Position>> {};
}  // namespace codec

}  // namespace tarq
