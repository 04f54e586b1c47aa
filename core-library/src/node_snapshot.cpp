/*
 * Converts a node's operator states and values to a Cache record and back. Snapshotting looks up
 * the node's operator kind for each filled slot, settles the operator and encodes it, and records
 * the kind name only when some slot was filled. Restoring runs in two steps. prepare_node_restore
 * decodes everything and throws Failure on an unknown or mismatched kind. The noexcept
 * apply_node_restore then only moves the decoded parts in, so a restore that fails leaves the node
 * untouched.
 */
#include "tarq/node_snapshot.hpp"

#include <utility>

#include "tarq/failure.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {

namespace {

[[noreturn]] void unknown_node_type(std::string_view name) {
  throw Failure("unknown node type: " + std::string(name));
}

// The operator kind that a record's kind_name names for one slot, or nullptr.
const OperatorKind* kind_named(std::string_view kind_name, OperatorSlot slot) noexcept {
  const std::optional<NodeTag> tag = node_tag_from_name(kind_name);
  if (!tag) return nullptr;
  const OperatorKind* kind = operator_kind_for(*tag);
  return kind != nullptr && kind->slot == slot ? kind : nullptr;
}

template <class Interface>
codec::Bytes snapshot_slot(const Node& node, Interface& op, OperatorSlot slot) {
  const OperatorKind* kind = operator_kind_for(node.kind.tag());
  if (kind == nullptr || kind->slot != slot) unknown_node_type(node.kind.name());
  // The operator is settled before its state is encoded, which is why the node is taken by
  // non-const reference.
  op.settle();
  return encode_operator_state(*kind, op);
}

}  // namespace

Cache snapshot_node_state(Node& node) {
  Cache record;
  if (node.state) record.state = snapshot_slot(node, *node.state, OperatorSlot::state);
  if (node.state2) record.state2 = snapshot_slot(node, *node.state2, OperatorSlot::state2);
  if (node.state || node.state2) record.kind_name = std::string(node.kind.name());
  // A node without values still gets an encoded empty list, so every record carries values to
  // decode.
  record.values = node.values ? encode_values(*node.values) : encode_values({});
  if (node.instruments) record.instruments = *node.instruments;
  return record;
}

PreparedRestore prepare_node_restore(NodeTag node_tag, std::string_view node_key, const Cache& record) {
  const OperatorKind* node_kind = operator_kind_for(node_tag);
  auto decode_slot = [&](const codec::Bytes& bytes, OperatorSlot slot) {
    const OperatorKind* kind = kind_named(record.kind_name, slot);
    if (kind == nullptr) unknown_node_type(record.kind_name);
    // Table entries are compared by address: the record's kind must be the very entry that the
    // node's tag maps to.
    if (kind != node_kind) {
      throw Failure("cache record of type " + record.kind_name + " does not fit node " + std::string(node_key) +
                    " of type " + std::string(node_type_name(node_tag)));
    }
    return decode_operator_state(*kind, bytes);
  };

  PreparedRestore prepared;
  if (record.state) prepared.operators.state = decode_slot(*record.state, OperatorSlot::state).state;
  if (record.state2) prepared.operators.state2 = decode_slot(*record.state2, OperatorSlot::state2).state2;
  prepared.values = share_values(decode_values(record.values));
  return prepared;
}

void apply_node_restore(Node& node, PreparedRestore prepared) noexcept {
  // A slot the record did not carry keeps the node's current operator, while values are always
  // replaced.
  if (prepared.operators.state) node.state = std::move(prepared.operators.state);
  if (prepared.operators.state2) node.state2 = std::move(prepared.operators.state2);
  node.values = std::move(prepared.values);
}

void restore_node_state(Node& node, const Cache& record) {
  apply_node_restore(node, prepare_node_restore(node.kind.tag(), node.key, record));
}

}  // namespace tarq
