#pragma once
// The saved form every extreme's state writes, whatever it keeps of its window: u64
// window, min_periods and count (the finite values held), the values as a queue, a
// cyclic position tag per value as a queue, and the tags of the candidates as a queue.
//
// A value's tag is its predecessor's plus one, back to 0 where it reaches the window;
// the candidates are the values that can still become the extreme as older ones leave
// (the newest, and every finite value that outranks the key of each newer one), oldest
// first, so the first names the extreme. Tags and candidates follow from the values and
// the oldest value's tag, so that is all a state keeps of them: it writes them from
// there, and reading takes the values and the oldest tag, has the state rebuild the rest
// and refuses tags that are not what the values give (positions that are not
// consecutive, a candidate tag that names no value, candidates other than the values'
// own). count is kept as read.
//
// A state type S gives: window, min_periods, count, values, front_tag (the oldest
// value's tag), candidate_offsets() (the candidates' offsets from the oldest value,
// oldest first) and rebuild(tag); its codec is `struct Codec<S> : ExtremeSavedForm<S> {}`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarq/binary_codec.hpp"
#include "tarq/operators/extremes_rule.hpp"
#include "tarq/ring.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

namespace detail {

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
  double best = extremes_rule::key_of<D, double>(values[i]);
  while (i-- > 0) {
    const double v = values[i];
    if (is_finite(v) && extremes_rule::beyond<D, double>(v, best)) {
      newest_first.push_back(i);
      best = v;
    }
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

// Twice the longer of the window and the values held, and two more: NaN feeds after
// which a rolling extreme's window holds only NaN and every block it keeps has come
// round once (saturating, for windows near the largest).
constexpr std::uint64_t extreme_quiet_after(std::uint64_t window, std::uint64_t held) noexcept {
  const std::uint64_t longer = window > held ? window : held;
  return longer > (UINT64_MAX - 2) / 2 ? UINT64_MAX : 2 * longer + 2;
}

// Tags are taken modulo the window; a window of 0 has no tag to give.
[[noreturn, gnu::cold, gnu::noinline]] void fail_remainder_by_zero();

}  // namespace detail

namespace codec {

template <class State>
struct ExtremeSavedForm {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 48;
  static constexpr bool plain = false;

  static std::size_t size(const State& s) {
    return 24 + encoded_size(s.values) + 8 + 8 * s.values.size() + 8 + 8 * s.candidate_offsets().size();
  }

  static void write(Writer& w, const State& s) {
    w.u64(s.window);
    w.u64(s.min_periods);
    w.u64(s.count);
    codec::write(w, s.values);
    const std::size_t n = s.values.size();
    const std::vector<std::size_t> candidates = s.candidate_offsets();
    w.u64(n);
    std::uint8_t* positions = w.claim(8 * n);
    w.u64(candidates.size());
    std::uint8_t* tags = w.claim(8 * candidates.size());
    std::uint64_t tag = s.front_tag;
    std::size_t next_candidate = 0;
    for (std::size_t i = 0; i < n; ++i) {
      store(positions, tag);
      if (next_candidate < candidates.size() && candidates[next_candidate] == i) {
        store(tags, tag);
        ++next_candidate;
      }
      tag = tarq::detail::next_tag(tag, s.window);
    }
  }

  static void read(Reader& r, State& s) {
    s.window = r.u64();
    s.min_periods = r.u64();
    s.count = r.u64();
    codec::read(r, s.values);
    const std::size_t n = s.values.size();

    const std::size_t positions_at = r.offset();
    const std::uint64_t position_count = r.u64();
    r.expect_elements(position_count, 8);
    if (position_count != n) {
      throw DecodeError("invalid value: " + std::to_string(position_count) + " position tags for " +
                        std::to_string(n) + " values", positions_at);
    }
    const std::size_t first_position = r.offset();
    const std::uint8_t* const positions = r.take(8 * n).data();
    const auto position = [&](std::size_t i) {
      const std::uint8_t* p = positions + 8 * i;
      std::uint64_t tag;
      load(p, tag);
      return tag;
    };
    const std::uint64_t front = n == 0 ? 0 : position(0);
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t expected = tarq::detail::next_tag(position(i - 1), s.window);
      if (position(i) != expected) {
        throw DecodeError("invalid value: position tag " + std::to_string(position(i)) + " after " +
                          std::to_string(position(i - 1)) + ", expected " + std::to_string(expected),
                          first_position + 8 * i);
      }
    }

    const std::size_t candidates_at = r.offset();
    const std::uint64_t candidate_count = r.u64();
    r.expect_elements(candidate_count, 8);
    const std::size_t first_candidate = r.offset();
    const std::uint8_t* p = r.take(static_cast<std::size_t>(candidate_count) * 8).data();
    std::vector<std::uint64_t> candidate_tags(static_cast<std::size_t>(candidate_count));
    for (std::size_t j = 0; j < candidate_tags.size(); ++j) {
      load(p, candidate_tags[j]);
      // The tag's distance from the oldest value's, cyclic over the window.
      const std::uint64_t g = candidate_tags[j];
      const std::uint64_t offset = g >= front ? g - front : g + (s.window - front);
      if (offset >= n) {
        throw DecodeError("index out of bounds: the len is " + std::to_string(n) + " but the index is " +
                          std::to_string(offset), first_candidate + 8 * j);
      }
    }

    s.rebuild(front);
    const std::vector<std::size_t> offsets = s.candidate_offsets();
    for (std::size_t j = 0; j < candidate_tags.size() && j < offsets.size(); ++j) {
      const std::uint64_t expected = position(offsets[j]);
      if (candidate_tags[j] != expected) {
        throw DecodeError("invalid value: candidate tag " + std::to_string(candidate_tags[j]) + ", the values give " +
                          std::to_string(expected), first_candidate + 8 * j);
      }
    }
    if (candidate_tags.size() != offsets.size()) {
      throw DecodeError("invalid value: " + std::to_string(candidate_tags.size()) +
                        " candidate tags where the values give " + std::to_string(offsets.size()), candidates_at);
    }
  }
};

}  // namespace codec
}  // namespace tarq
