#pragma once
// Capturing a node's streaming state into a Cache record and applying a record back.
//
// A record owns all its data (it shares nothing with the node it came from): the node
// type name of the operator it holds, the encoded operators of both slots, the encoded
// value vector and a copy of the instrument list. The operator type that a record's
// bytes are read as comes from its kind_name, never from the bytes.
//
// Restoring is all-or-nothing per node: prepare_node_restore decodes everything a
// record carries and checks it against the node's type without touching the node;
// apply_node_restore then installs the result and cannot fail. A caller restoring many
// nodes prepares them all before it applies any.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tarq/binary_codec.hpp"
#include "tarq/node.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

struct Cache {
  std::string kind_name;               // node type name; empty for a node without operator
  std::optional<codec::Bytes> state;   // the operator of Node::state, encoded
  std::optional<codec::Bytes> state2;  // the operator of Node::state2, encoded
  codec::Bytes values;                 // the value vector, encoded
  InstrumentList instruments;          // the node's list at snapshot time; not restored

  static constexpr auto field_list() {
    return std::tuple{&Cache::kind_name, &Cache::state, &Cache::state2, &Cache::values, &Cache::instruments};
  }
};

// The record of `node`; the caller holds its lock. Nothing an observer of the node can
// see changes, but its operators' states leave their column form (which is why the node
// is not const). Failures: an operator in a slot that the node's type does not fill
// ("unknown node type: " and the type's name); an operator of another type than the
// node's (MissingValueFailure); no memory to write a column form back (Failure).
Cache snapshot_node_state(Node& node);

// What a record will install into a node: decoded and checked, not yet applied.
struct PreparedRestore {
  OperatorStates operators;  // a slot is filled where the record carries that state
  SharedValues values;
};

// Decodes `record` for a node of type `node_tag` whose key is `node_key` (for
// messages). Failures, none of which touches any node:
// - a state whose kind_name has no operator type in that slot: "unknown node type: "
//   followed by kind_name;
// - an operator type that is not the one the node's type holds (rolling_sum and
//   rolling_mean share theirs, as do the two regression types);
// - bytes that do not decode: codec::DecodeError, an OperationFailure.
// A record with neither state carries only its values, whatever its kind_name.
PreparedRestore prepare_node_restore(NodeTag node_tag, std::string_view node_key, const Cache& record);

// Installs a prepared record: replaces the operators it carries and the value vector.
// The instrument list, the evaluated mark and everything else stay.
void apply_node_restore(Node& node, PreparedRestore prepared) noexcept;

// Both steps on one node; the caller holds its lock. A failure leaves the node as it was.
void restore_node_state(Node& node, const Cache& record);

}  // namespace tarq
