#pragma once
// The byte layout of every streaming operator: the structure of its fields in
// declaration order (field_list), its per-instrument map `rolling_window` written as a
// map from instrument name to the inner state's structure. Nothing here is written per
// type; the layouts follow from the field lists.
//
// encode_operator_state / decode_operator_state reach the concrete type through the
// operator table's kinds: the encoder checks the operator's identity before it reads
// it, the decoder builds a fresh operator of the kind's type and hands it back in the
// kind's slot. The layout of a state that keeps less than it writes (the extremes, whose
// saved tags must be what their values give) is that state's own codec, beside it;
// otherwise the operator is used as the bytes describe it.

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
