#pragma once
// The table of the nineteen streaming operator types: for each, its identity, the node
// types whose nodes hold it, the slot it sits in and the factory that builds a fresh
// operator from a node type's parameters. The streaming constructors, the check of a
// node's operator against its type, and the restoring of saved states all read it.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tarq/node_type.hpp"
#include "tarq/rolling_operator.hpp"

namespace tarq {

// A node's operator, in the slot of its interface; the other slot stays empty.
struct OperatorStates {
  std::unique_ptr<RollingOperator> state;
  std::unique_ptr<RollingOperator2> state2;
};

enum class OperatorSlot : std::uint8_t { state, state2 };

struct OperatorKind {
  OperatorTypeId id;                   // &T::type_tag; id->name is the type's name
  OperatorSlot slot;
  std::span<const NodeTag> node_tags;  // the node types whose nodes hold this type
  // A fresh operator, fields set from the node type's parameters (its payload holds
  // them as the caller gave them). Throws Failure("attempt to divide by zero") for a
  // calc_freq of 0.
  OperatorStates (*make)(const NodeType& kind);
};

// All nineteen, in the order of their first node type in TARQ_NODE_TYPES (node_type.hpp),
// from which the table is built.
std::span<const OperatorKind> operator_kinds() noexcept;
// The kind of the operator that nodes of type `tag` hold; nullptr for a type that holds
// none.
const OperatorKind* operator_kind_for(NodeTag tag) noexcept;
// The kind with identity `id`; nullptr for a type outside the table.
const OperatorKind* operator_kind_of(OperatorTypeId id) noexcept;

}  // namespace tarq
