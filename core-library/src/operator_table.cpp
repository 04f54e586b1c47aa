#include "tarq/operator_table.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "operator_types.hpp"
#include "tarq/failure.hpp"

namespace tarq {

namespace {

using operator_types::kNodeTagsOf;
using operator_types::PayloadOf;

// The window that a sampling operator keeps: the requested window in fed ticks.
std::uint64_t sampled_window(std::uint64_t window, std::uint64_t calc_freq) {
  if (calc_freq == 0) throw Failure("attempt to divide by zero");
  return window / calc_freq;
}

// A fresh operator from its node type's parameters (its payload holds them as the
// caller gave them). By default the operator's constructor takes the payload's
// parameters in key order; the operators whose fields are not those say how.
template <class Op>
struct Factory {
  static std::unique_ptr<Op> make(const NodeType& kind) {
    using P = PayloadOf<Op>;
    const P& p = kind.get<P>();
    return std::apply([&p](auto... member) { return std::make_unique<Op>(p.*member...); }, P::parameter_list());
  }
};

template <>
struct Factory<RollingMeanSum> {
  static std::unique_ptr<RollingMeanSum> make(const NodeType& kind) {
    const auto& p = kind.get<WindowFreqPayload>();
    return std::make_unique<RollingMeanSum>(sampled_window(p.window, p.calc_freq), p.min_periods,
                                            kind.tag() == NodeTag::rolling_mean, p.calc_freq);
  }
};

template <>
struct Factory<RollingStd> {
  static std::unique_ptr<RollingStd> make(const NodeType& kind) {
    const auto& p = kind.get<StdPayload>();
    return std::make_unique<RollingStd>(sampled_window(p.window, p.calc_freq), p.min_periods, p.ddof, p.calc_freq);
  }
};

template <>
struct Factory<RollingSingleVariateRegressor> {
  static std::unique_ptr<RollingSingleVariateRegressor> make(const NodeType& kind) {
    const auto& p = kind.get<WindowPayload>();
    return std::make_unique<RollingSingleVariateRegressor>(
        p.window, p.min_periods, kind.tag() == NodeTag::rolling_single_variate_regression);
  }
};

template <class Op>
constexpr OperatorSlot slot_of = std::is_base_of_v<RollingOperator, Op> ? OperatorSlot::state : OperatorSlot::state2;

template <class Op>
OperatorStates make_in_slot(const NodeType& kind) {
  OperatorStates s;
  if constexpr (slot_of<Op> == OperatorSlot::state) {
    s.state = Factory<Op>::make(kind);
  } else {
    s.state2 = Factory<Op>::make(kind);
  }
  return s;
}

template <class... Ops>
constexpr std::array<OperatorKind, sizeof...(Ops)> kinds_of(operator_types::TypeList<Ops...>) {
  return {{OperatorKind{&Ops::type_tag, slot_of<Ops>, kNodeTagsOf<Ops>, &make_in_slot<Ops>}...}};
}

constexpr auto kKinds = kinds_of(operator_types::StreamingOperators{});

// Node tag -> index into kKinds (kNone: the type holds no operator).
constexpr std::size_t kNone = kKinds.size();

template <class... Ops>
constexpr std::array<std::size_t, kNodeTagCount> index_by_tag(operator_types::TypeList<Ops...>) {
  std::array<std::size_t, kNodeTagCount> index{};
  index.fill(kNone);
  std::size_t k = 0;
  (
      [&] {
        for (NodeTag tag : kNodeTagsOf<Ops>) index[static_cast<std::size_t>(tag)] = k;
        ++k;
      }(),
      ...);
  return index;
}

constexpr auto kKindByTag = index_by_tag(operator_types::StreamingOperators{});

// The kinds hold every streaming node type, one kind per operator type.
static_assert([] {
  std::size_t held = 0;
  for (const OperatorKind& kind : kKinds) held += kind.node_tags.size();
  return held;
}() == operator_types::kStreamingNodeTypeCount);
static_assert(kKinds.size() == operator_types::StreamingOperators::size);

}  // namespace

std::span<const OperatorKind> operator_kinds() noexcept { return kKinds; }

const OperatorKind* operator_kind_for(NodeTag tag) noexcept {
  const auto i = static_cast<std::size_t>(tag);
  return i < kKindByTag.size() && kKindByTag[i] != kNone ? &kKinds[kKindByTag[i]] : nullptr;
}

const OperatorKind* operator_kind_of(OperatorTypeId id) noexcept {
  for (const OperatorKind& kind : kKinds) {
    if (kind.id == id) return &kind;
  }
  return nullptr;
}

}  // namespace tarq
