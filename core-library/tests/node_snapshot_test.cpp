// Cache records: what a snapshot holds for each kind of node, which records a node
// accepts, and that a record that cannot be applied leaves the node exactly as it was.

#include "tarq/node_snapshot.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "byte_builder.hpp"
#include "expect_failure.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {
namespace {

using codec::Bytes;
using testing::ByteBuilder;

// A node of `type` with its fresh operator, outside the registry, so that a test may
// look at it after a failure.
Node plain_node(const NodeType& type, InstrumentList names = {"a", "b"}, ValueVector values = {1.0, 2.0}) {
  // The key is set by hand because plain_node bypasses the registry. The failure messages below
  // quote it as "key-of-" followed by the type name.
  Node node = Node::new_(type, share_instruments(std::move(names)), share_values(std::move(values)));
  node.key = "key-of-" + std::string(type.name());
  // Types without an operator kind, such as add, keep both slots empty. Otherwise the kind's make
  // fills the slots it uses: the regression types use only state2.
  if (const OperatorKind* kind = operator_kind_for(type.tag())) {
    OperatorStates ops = kind->make(type);
    node.state = std::move(ops.state);
    node.state2 = std::move(ops.state2);
  }
  return node;
}

// The record of a node made for it alone.
Cache snapshot_of(Node&& node) { return snapshot_node_state(node); }

// Sum and mean use equal parameters, and so do residual and orthogonal, so their records can be
// compared byte for byte and restored into each other.
const NodeType kSum(NodeTag::rolling_sum, WindowFreqPayload{4, 1, 1});
const NodeType kMean(NodeTag::rolling_mean, WindowFreqPayload{4, 1, 1});
const NodeType kMax(NodeTag::rolling_max, WindowPayload{3, 1});
const NodeType kMin(NodeTag::rolling_min, WindowPayload{3, 1});
const NodeType kResidual(NodeTag::rolling_single_variate_regression, WindowPayload{5, 2});
const NodeType kOrthogonal(NodeTag::rolling_single_variate_orthogonal, WindowPayload{5, 2});
const NodeType kCorr(NodeTag::rolling_corr, WindowDdofPayload{5, 2, 1});
const NodeType kAdd(NodeTag::add, BinaryKernel{&kernel_add});

TEST(NodeSnapshot, RecordOfAnElementWiseNodeHoldsOnlyValuesAndInstruments) {
  Node add = plain_node(kAdd, {"x", "y"}, {0.5, kNaN});
  const Cache record = snapshot_node_state(add);
  EXPECT_EQ(record.kind_name, "");
  // An element-wise node has no kind name and no operator bytes. Its values are stored as a u64
  // count followed by one f64 per value.
  EXPECT_FALSE(record.state);
  EXPECT_FALSE(record.state2);
  EXPECT_EQ(record.values, ByteBuilder().u64(2).f64(0.5).f64(kNaN).bytes());
  EXPECT_EQ(record.instruments, (InstrumentList{"x", "y"}));

  // The record's own encoding: kind name, two presence bytes, values, instruments.
  EXPECT_EQ(codec::encode(record), ByteBuilder()
                                       .text("")
                                       .u8(0)
                                       .u8(0)
                                       .byte_string(record.values)
                                       .u64(2)
                                       .text("x")
                                       .text("y")
                                       .bytes());

  Node empty = plain_node(kAdd, {}, {});
  const Cache none = snapshot_node_state(empty);
  // An empty vector still writes its count of zero.
  EXPECT_EQ(none.values, ByteBuilder().u64(0).bytes());
  EXPECT_TRUE(none.instruments.empty());
}

TEST(NodeSnapshot, RecordOfAStreamingNodeNamesItsTypeAndEncodesItsSlot) {
  Node sum = plain_node(kSum);
  Node mean = plain_node(kMean);
  const Cache sum_record = snapshot_node_state(sum);
  const Cache mean_record = snapshot_node_state(mean);
  EXPECT_EQ(sum_record.kind_name, "rolling_sum");
  EXPECT_EQ(mean_record.kind_name, "rolling_mean");
  ASSERT_TRUE(sum_record.state && mean_record.state);
  EXPECT_FALSE(sum_record.state2);
  // Equal parameters: the bytes differ only in the calc_mean flag.
  ASSERT_EQ(sum_record.state->size(), mean_record.state->size());
  for (std::size_t i = 0; i < sum_record.state->size(); ++i) {
    // Byte 16 must differ and every other byte must be equal.
    EXPECT_EQ((*sum_record.state)[i] != (*mean_record.state)[i], i == 16) << "byte " << i;
  }

  const Cache residual = snapshot_of(plain_node(kResidual));
  EXPECT_EQ(residual.kind_name, "rolling_single_variate_regression");
  EXPECT_FALSE(residual.state);
  ASSERT_TRUE(residual.state2);
  // The last byte of state2 holds the residual flag: 1 for the regression node and 0 for the
  // orthogonal one.
  EXPECT_EQ(residual.state2->back(), 1);  // the residual flag
  EXPECT_EQ(snapshot_of(plain_node(kOrthogonal)).state2->back(), 0);
}

TEST(NodeSnapshot, SnapshotRefusesAnOperatorThatTheNodeTypeDoesNotHold) {
  Node add = plain_node(kAdd);
  // add has no operator kind, so the snapshot names the node type as unknown. A max node holding a
  // RollingMin throws MissingValueFailure instead.
  add.state = std::make_unique<RollingMin>(3, 1);
  EXPECT_FAILURE(Failure, snapshot_node_state(add), "unknown node type: add");

  Node max = plain_node(kMax);
  max.state = std::make_unique<RollingMin>(3, 1);
  EXPECT_THROW(snapshot_node_state(max), MissingValueFailure);
}

TEST(NodeRestore, SharedOperatorTypesTakeEitherNameAndKeepTheFlagsOfTheirBytes) {
  struct Case {
    NodeType from, into;
  };
  // Each pair shares one operator type. A record from either name is accepted by the other, and
  // the flag comes from the record's bytes, not from the type of the receiving node.
  for (const Case& c : {Case{kMean, kSum}, Case{kSum, kMean}, Case{kResidual, kOrthogonal}, Case{kOrthogonal, kResidual}}) {
    SCOPED_TRACE(std::string(c.from.name()) + " into " + std::string(c.into.name()));
    const Cache record = snapshot_of(plain_node(c.from));
    Node node = plain_node(c.into);
    restore_node_state(node, record);
    if (node.state) {
      EXPECT_EQ(node.state->as_any<RollingMeanSum>()->calc_mean, c.from.tag() == NodeTag::rolling_mean);
    } else {
      EXPECT_EQ(node.state2->as_any<RollingSingleVariateRegressor>()->residual,
                c.from.tag() == NodeTag::rolling_single_variate_regression);
    }
    // Snapshotting the restored node gives back the record's exact bytes in both slots.
    EXPECT_EQ(snapshot_node_state(node).state2, record.state2);
    EXPECT_EQ(snapshot_node_state(node).state, record.state);
  }
}

TEST(NodeRestore, ReplacesOperatorsAndValuesButNotInstrumentsOrTheEvaluatedMark) {
  Node source = plain_node(kMax, {"p"}, {7.0});
  // The entry for "p" makes the record carry window state that is not in a fresh operator.
  ASSERT_TRUE(source.state->as_any_mut<RollingMax>()->rolling_window.insert("p", RollingMax::InnerState::empty(3, 1)));
  const Cache record = snapshot_node_state(source);

  Node node = plain_node(kMax, {"q", "r"}, {1.0, 2.0});
  node.evaluated = true;
  const SharedInstruments list = node.instruments;
  const SharedValues old_values = node.values;
  // restore gives the node a new values vector instead of writing into the old one. It leaves the
  // node's instruments and its evaluated mark as they were.
  restore_node_state(node, record);
  EXPECT_EQ(*node.values, ValueVector{7.0});
  EXPECT_EQ(*old_values, (ValueVector{1.0, 2.0}));  // holders of the old vector see it unchanged
  EXPECT_EQ(node.instruments, list);
  EXPECT_TRUE(node.evaluated);
  EXPECT_TRUE(node.state->as_any<RollingMax>()->rolling_window.contains("p"));

  // A record without operators restores only its values, whatever its kind name says.
  Cache values_only = snapshot_of(plain_node(kAdd, {"z"}, {-3.0}));
  values_only.kind_name = "no such type";
  const RollingOperator* op = node.state.get();
  restore_node_state(node, values_only);
  EXPECT_EQ(node.state.get(), op);
  EXPECT_EQ(*node.values, ValueVector{-3.0});
}

TEST(NodeRestore, ARecordThatCannotBeAppliedChangesNothing) {
  // max has only a first slot and corr only a second, so renaming them tests that each slot
  // accepts only names of its own arity.
  const Cache max = snapshot_of(plain_node(kMax));
  const Cache corr = snapshot_of(plain_node(kCorr));
  auto edited = [](Cache record, auto change) {
    change(record);
    return record;
  };
  struct Case {
    const char* name;
    NodeType node;
    Cache record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a two-input name for the first slot", kCorr,
       edited(max, [](Cache& r) { r.kind_name = "rolling_corr"; }), "unknown node type: rolling_corr"},
      {"a one-input name for the second slot", kMean,
       edited(corr, [](Cache& r) { r.kind_name = "rolling_mean"; }), "unknown node type: rolling_mean"},
      {"a name of no type", kMax, edited(max, [](Cache& r) { r.kind_name = "rolling_maximum"; }),
       "unknown node type: rolling_maximum"},
      {"a name that differs in case", kMax, edited(max, [](Cache& r) { r.kind_name = "Rolling_max"; }),
       "unknown node type: Rolling_max"},
      {"another operator type than the node's", kMin, max,
       "cache record of type rolling_max does not fit node key-of-rolling_min of type rolling_min"},
      {"an operator for a node without one", kAdd, max,
       "cache record of type rolling_max does not fit node key-of-add of type add"},
      {"operator bytes cut short", kMax, edited(max, [](Cache& r) { r.state->pop_back(); }),
       "operation failed: unexpected end of input: 8 bytes needed, 7 left at offset 16"},
      {"values of fewer than 8 bytes", kMax, edited(max, [](Cache& r) { r.values = {1, 0, 0}; }),
       "operation failed: unexpected end of input: 8 bytes needed, 3 left at offset 0"},
      {"values counting more doubles than follow", kMax,
       edited(max, [](Cache& r) { r.values = ByteBuilder().u64(2).f64(1).bytes(); }),
       "operation failed: unexpected end of input: 2 elements of at least 8 bytes each cannot fit in the 8 bytes "
       "left at offset 8"},
  };
  // Each case checks that the operator slots and the values still point at the objects they held
  // before. restore must therefore decode and check the whole record before it replaces any part
  // of the node.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node = plain_node(c.node);
    const RollingOperator* state = node.state.get();
    const RollingOperator2* state2 = node.state2.get();
    const SharedValues values = node.values;
    EXPECT_FAILURE(Failure, restore_node_state(node, c.record), c.message);
    EXPECT_EQ(node.state.get(), state);
    EXPECT_EQ(node.state2.get(), state2);
    EXPECT_EQ(node.values, values);
  }
}

}  // namespace
}  // namespace tarq
