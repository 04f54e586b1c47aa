#pragma once
// The byte layout of every streaming operator: the structure of its fields in
// declaration order (field_list), its per-instrument map `rolling_window` written as a
// map from instrument name to the inner state's structure. Nothing here is written per
// type; the layouts follow from the field lists.
//
// encode_operator_state / decode_operator_state reach the concrete type through the
// operator table's kinds: the encoder checks the operator's identity before it reads
// it, the decoder builds a fresh operator of the kind's type and hands it back in the
// kind's slot. Decoding compares one field with another only where a state keeps less
// than it writes (the extremes' tags, which must be what their values give); otherwise
// the operator is used as the bytes describe it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brevant/skiplist.hpp"
#include "tarq/binary_codec.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/rolling_skeleton.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

namespace codec {

template <>
struct EnumVariants<RankMethod> {
  static constexpr std::uint32_t count = 3;
};

// The ordered list of a rank window: u64 count, then the values in ascending order.
// Reading inserts them one by one (the list draws its levels afresh). A NaN, which the
// list cannot order, is refused.
template <>
struct Codec<brevant::SkipList> {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;

  static std::size_t size(const brevant::SkipList& list) noexcept { return 8 + 8 * list.size(); }

  static void write(Writer& w, const brevant::SkipList& list) {
    w.u64(list.size());
    std::uint8_t* p = w.claim(8 * list.size());
    for (const double& v : list.values()) store(p, v);
  }

  static void read(Reader& r, brevant::SkipList& list) {
    const std::uint64_t count = r.u64();
    r.expect_elements(count, 8);
    const std::size_t start = r.offset();
    const std::uint8_t* p = r.take(static_cast<std::size_t>(count) * 8).data();
    brevant::SkipList decoded;
    for (std::uint64_t i = 0; i < count; ++i) {
      double v;
      load(p, v);
      if (v != v) throw DecodeError("invalid value: NaN in an ordered list", start + 8 * i);
      static_cast<void>(decoded.insert(v));
    }
    list = std::move(decoded);
  }
};

// A rank window's state: its fields in declaration order. A window short enough to be
// counted over keeps no ordered list; its `sorted` is written from the window's finite
// values with the signs of its zeros as recorded, and read back only for those signs
// (the rest is derived from `values`).
template <>
struct Codec<RollingRankState> {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = detail::fields_min_size<RollingRankState>(RollingRankState::field_list());
  static constexpr bool plain = false;

  static std::size_t size(const RollingRankState& s) {
    std::size_t n = 0;
    for_each_field(s, [&](const auto& field) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, brevant::SkipList>) {
        n += 8 + 8 * static_cast<std::size_t>(s.count_ordered());
      } else {
        n += encoded_size(field);
      }
    });
    return n;
  }

  static void write(Writer& w, const RollingRankState& s) {
    for_each_field(s, [&](const auto& field) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, brevant::SkipList>) {
        if (s.counted()) {
          const std::vector<double> ordered = s.ordered_values();
          w.u64(ordered.size());
          std::uint8_t* p = w.claim(8 * ordered.size());
          for (const double& v : ordered) store(p, v);
        } else {
          codec::write(w, field);
        }
      } else {
        codec::write(w, field);
      }
    });
  }

  static void read(Reader& r, RollingRankState& s) {
    for_each_field(s, [&](auto& field) { codec::read(r, field); });
    if (s.counted()) s.keep_zero_signs_of_sorted();
  }
};

// The window of an extreme (RollingMinMaxState, ExpandingMinMaxState): u64 window,
// min_periods and count, the values as a queue, the position tags as a queue and the
// candidates' tags as a queue. The tags are written from the oldest value's tag and the
// candidates from the values. Reading takes the values and the oldest tag and rebuilds
// the rest, and refuses tags that are not what the values give: positions that are not
// consecutive, a candidate tag that names no value, candidates other than the values'
// own. count is kept as read.
template <class State>
struct ExtremeStateCodec {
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

template <ExtremeDirection D, bool Position>
struct Codec<RollingMinMaxState<D, Position>> : ExtremeStateCodec<RollingMinMaxState<D, Position>> {};

template <ExtremeDirection D>
struct Codec<ExpandingMinMaxState<D>> : ExtremeStateCodec<ExpandingMinMaxState<D>> {};

// The per-instrument map: u64 entry count, then name and inner state per entry.
//
// Entries are written newest first and read back in reverse: inserting in reverse lets
// the last of several entries of one name win (a name read again replaces the earlier
// entry), and the two reversals give back the map's first-sight order, so a restored
// operator walks its states in the same memory order as the one that was saved.
template <class Inner>
struct Codec<InstrumentStates<Inner>> {
  using States = InstrumentStates<Inner>;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;

  static std::size_t size(const States& states) {
    std::size_t n = 8;
    states.for_each_entry([&](const std::string& name, const Inner& state) { n += 8 + name.size() + encoded_size(state); });
    return n;
  }

  static void write(Writer& w, const States& states) {
    w.u64(states.size());
    std::vector<std::pair<const std::string*, const Inner*>> entries;
    entries.reserve(states.size());
    states.for_each_entry([&](const std::string& name, const Inner& state) { entries.emplace_back(&name, &state); });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      w.text(*it->first);
      codec::write(w, *it->second);
    }
  }

  // Each inner state starts as make() (an empty state of the owning operator, so that
  // its windows get their growth bounds) and is then overwritten field by field.
  template <class Make>
  static void read_with(Reader& r, States& states, Make&& make) {
    const std::uint64_t count = r.u64();
    r.expect_elements(count, 8 + min_size_v<Inner>);
    std::vector<std::pair<std::string, Inner>> entries;
    entries.reserve(reserve_count<std::pair<std::string, Inner>>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string name = r.text();
      Inner state = make();
      codec::read(r, state);
      entries.emplace_back(std::move(name), std::move(state));
    }
    States decoded;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      static_cast<void>(decoded.insert(std::move(it->first), std::move(it->second)));
    }
    states = std::move(decoded);
  }

  static void read(Reader& r, States& states) {
    read_with(r, states, [] { return Inner{}; });
  }
};

}  // namespace codec

// The encoding of one operator: its fields in declaration order.
template <class Op>
codec::Bytes encode_operator(const Op& op) {
  return codec::encode(op);
}

// A new operator of type Op read from `bytes`; bytes after its end are ignored. Throws
// codec::DecodeError; nothing of a partly read operator survives the failure.
template <class Op>
std::unique_ptr<Op> decode_operator(std::span<const std::uint8_t> bytes) {
  auto op = std::make_unique<Op>();
  codec::Reader r(bytes);
  for_each_field(*op, [&](auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, typename Op::States>) {
      codec::Codec<Field>::read_with(r, field, [&] { return op->new_inner(); });
    } else {
      codec::read(r, field);
    }
  });
  return op;
}

// The encoding of the operator `op`, which must be of the type of `kind`: otherwise
// (an operator of another type in a node's slot) MissingValueFailure.
codec::Bytes encode_operator_state(const OperatorKind& kind, const RollingOperator& op);
codec::Bytes encode_operator_state(const OperatorKind& kind, const RollingOperator2& op);

// A new operator of the type of `kind`, in that kind's slot, read from `bytes`. Throws
// codec::DecodeError.
OperatorStates decode_operator_state(const OperatorKind& kind, std::span<const std::uint8_t> bytes);

// Whether the operator table's kind has an encoding (every kind, once all are built).
bool has_state_encoding(const OperatorKind& kind) noexcept;

// A value vector: u64 element count, then one double per element.
codec::Bytes encode_values(const ValueVector& values);
ValueVector decode_values(std::span<const std::uint8_t> bytes);

}  // namespace tarq
