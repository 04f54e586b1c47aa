/*
 * Encodes and decodes the saved state of streaming operators by looking up a codec by the kind's
 * type id. The codecs are built at compile time, one for each type of the operator list. Each
 * codec pairs an encoder for one-input operators, an encoder for two-input operators, and a
 * decoder that fills whichever slot of OperatorStates the type belongs to. Encoding first checks
 * the operator's actual type against the kind, and a kind outside the list throws. Plain value
 * vectors go straight through codec.
 */
#include "tarq/state_encoding.hpp"

#include <array>
#include <string>

#include "operator_types.hpp"
#include "tarq/failure.hpp"

namespace tarq {

namespace {

// The encoder and decoder of one operator type, reached from its kind by identity.
struct StateCodec {
  OperatorTypeId id;
  codec::Bytes (*encode1)(const RollingOperator&);
  codec::Bytes (*encode2)(const RollingOperator2&);
  OperatorStates (*decode)(std::span<const std::uint8_t>);
};

[[noreturn]] void wrong_type(OperatorTypeId expected, OperatorTypeId found) {
  throw MissingValueFailure("an operator of type " + std::string(expected->name) + " in a slot that holds " +
                            std::string(found->name));
}

template <class T, class Interface>
codec::Bytes encode_checked(const Interface& op) {
  const T* typed = op.template as_any<T>();
  // A null result means the operator is not a T, so the kind and the operator disagree; this
  // throws instead of encoding with the wrong layout.
  if (typed == nullptr) wrong_type(&T::type_tag, op.type_id());
  return encode_operator(*typed);
}

template <class T>
OperatorStates decode_into_slot(std::span<const std::uint8_t> bytes) {
  OperatorStates states;
  // T's interface, known at compile time, picks the slot; the other slot stays default.
  if constexpr (std::is_base_of_v<RollingOperator, T>) {
    states.state = decode_operator<T>(bytes);
  } else {
    states.state2 = decode_operator<T>(bytes);
  }
  return states;
}

template <class T>
constexpr StateCodec codec_of() {
  return {&T::type_tag, &encode_checked<T, RollingOperator>, &encode_checked<T, RollingOperator2>,
          &decode_into_slot<T>};
}

template <class... Ops>
constexpr std::array<StateCodec, sizeof...(Ops)> codecs_of(operator_types::TypeList<Ops...>) {
  return {codec_of<Ops>()...};
}

// One codec per operator type of the operator table, from the same list.
constexpr auto kCodecs = codecs_of(operator_types::StreamingOperators{});

const StateCodec* find_codec(const OperatorKind& kind) noexcept {
  // Linear scan over the table; ids are pointers, so they match by identity, not by name.
  for (const StateCodec& c : kCodecs) {
    if (c.id == kind.id) return &c;
  }
  return nullptr;
}

const StateCodec& codec_for(const OperatorKind& kind) {
  const StateCodec* c = find_codec(kind);
  // Unlike has_state_encoding, an unknown kind throws here, so a caller that must not fail checks
  // first.
  if (c == nullptr) throw Failure("no state encoding for " + std::string(kind.id->name));
  return *c;
}

}  // namespace

codec::Bytes encode_operator_state(const OperatorKind& kind, const RollingOperator& op) {
  return codec_for(kind).encode1(op);
}

codec::Bytes encode_operator_state(const OperatorKind& kind, const RollingOperator2& op) {
  return codec_for(kind).encode2(op);
}

OperatorStates decode_operator_state(const OperatorKind& kind, std::span<const std::uint8_t> bytes) {
  return codec_for(kind).decode(bytes);
}

bool has_state_encoding(const OperatorKind& kind) noexcept { return find_codec(kind) != nullptr; }

codec::Bytes encode_values(const ValueVector& values) { return codec::encode(values); }

ValueVector decode_values(std::span<const std::uint8_t> bytes) {
  codec::Reader r(bytes);
  ValueVector values;
  codec::read(r, values);
  return values;
}

}  // namespace tarq
