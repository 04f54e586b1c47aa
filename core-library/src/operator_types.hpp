#pragma once
// The streaming operator types, as the node type list names them: which type the nodes
// of each node type hold, the types each once (in the order of their first node type),
// and the node types of each. The operator table and the state codecs are both built
// from StreamingOperators, so neither can list a type that the other lacks.

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "tarq/node_type.hpp"
#include "tarq/operators/covariance.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/variance.hpp"
#include "tarq/rolling_operator.hpp"

namespace tarq::operator_types {

template <class... Ops>
struct TypeList {
  static constexpr std::size_t size = sizeof...(Ops);
};

// The operator type and the payload of the nodes of type Tag (void: they hold none).
template <NodeTag Tag>
struct NodeTypeRow;

#define TARQ_OPERATOR_ROW(tag_, name, family_, payload_, op) \
  template <>                                                 \
  struct NodeTypeRow<NodeTag::tag_> {                         \
    using Operator = op;                                      \
    using Payload = payload_;                                 \
    static constexpr NodeFamily family = NodeFamily::family_; \
  };
TARQ_NODE_TYPES(TARQ_OPERATOR_ROW)
#undef TARQ_OPERATOR_ROW

// The number of node types of the streaming families.
#define TARQ_STREAMING_ROW(tag, name, family, payload, op) \
  +(NodeFamily::family == NodeFamily::streaming1 || NodeFamily::family == NodeFamily::streaming2 ? 1 : 0)
inline constexpr std::size_t kStreamingNodeTypeCount = 0 TARQ_NODE_TYPES(TARQ_STREAMING_ROW);
#undef TARQ_STREAMING_ROW

template <std::size_t I>
using Row = NodeTypeRow<static_cast<NodeTag>(I)>;
template <std::size_t I>
using OperatorAt = typename Row<I>::Operator;

// Op, appended to the list unless it is void or in it already.
template <class List, class Op>
struct AppendNew;
template <class... Ops, class Op>
struct AppendNew<TypeList<Ops...>, Op> {
  using type = std::conditional_t<std::is_void_v<Op> || (std::is_same_v<Op, Ops> || ...), TypeList<Ops...>,
                                  TypeList<Ops..., Op>>;
};

template <class List, class Indices>
struct Collect;
template <class List>
struct Collect<List, std::index_sequence<>> {
  using type = List;
};
template <class List, std::size_t I, std::size_t... Rest>
struct Collect<List, std::index_sequence<I, Rest...>>
    : Collect<typename AppendNew<List, OperatorAt<I>>::type, std::index_sequence<Rest...>> {};

using StreamingOperators = typename Collect<TypeList<>, std::make_index_sequence<kNodeTagCount>>::type;

// Whether the nodes of each type hold Op, in tag order.
template <class Op, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> holders(std::index_sequence<I...>) {
  return {std::is_same_v<OperatorAt<I>, Op>...};
}

// The node types whose nodes hold Op, in tag order.
template <class Op>
inline constexpr auto kNodeTagsOf = [] {
  constexpr auto holds = holders<Op>(std::make_index_sequence<kNodeTagCount>{});
  constexpr std::size_t count = [&] {
    std::size_t n = 0;
    for (bool h : holds) n += h ? 1 : 0;
    return n;
  }();
  std::array<NodeTag, count> tags{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < holds.size(); ++i) {
    if (holds[i]) tags[k++] = static_cast<NodeTag>(i);
  }
  return tags;
}();

// The payload that the nodes holding Op carry.
template <class Op>
using PayloadOf = typename NodeTypeRow<kNodeTagsOf<Op>[0]>::Payload;

// Every row agrees with itself: a streaming family names an operator of its interface,
// any other family none, and the node types that share an operator share its payload.
template <std::size_t I>
constexpr bool row_fits() {
  using Op = OperatorAt<I>;
  constexpr NodeFamily family = Row<I>::family;
  if constexpr (family == NodeFamily::streaming1 || family == NodeFamily::streaming2) {
    using Interface = std::conditional_t<family == NodeFamily::streaming1, RollingOperator, RollingOperator2>;
    static_assert(std::is_base_of_v<Interface, Op>, "a streaming node type names an operator of its interface");
    static_assert(std::is_same_v<typename Row<I>::Payload, PayloadOf<Op>>,
                  "the node types that hold one operator type carry one payload");
  } else {
    static_assert(std::is_void_v<Op>, "a node type outside the streaming families holds no operator");
  }
  return true;
}
template <std::size_t... I>
constexpr bool rows_fit(std::index_sequence<I...>) {
  return (row_fits<I>() && ...);
}
static_assert(rows_fit(std::make_index_sequence<kNodeTagCount>{}));

}  // namespace tarq::operator_types
