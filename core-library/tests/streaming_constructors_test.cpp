/*
 * Checks the tag-to-operator table and the streaming node constructors. One test walks every node
 * tag and checks that each streaming family gets an operator kind in its matching slot. The others
 * build nodes over small data inputs and read the resulting operator state and payload through the
 * node lock. They also check failures: a calc_freq of zero registers no node, and a poisoned input
 * fails before any operator is built.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expect_failure.hpp"
#include "tarq/constructors.hpp"
#include "tarq/node_registry.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/operators/variance.hpp"

namespace tarq {
namespace {

// The prefix keeps these data nodes' names apart from those built by other test files in the same
// registry.
NodeRef data(const std::string& ident, InstrumentList names, ValueVector values) {
  return NodeRef::wrap(Node::new_data("streaming_ctor_test/" + ident, share_instruments(std::move(names)),
                                      share_values(std::move(values))));
}

// Non-streaming tags must have no operator kind at all.
TEST(OperatorTable, EveryStreamingNodeTypeHasOneOperatorTypeInTheSlotOfItsInterface) {
  int streaming = 0;
  for (int t = 0; t < kNodeTagCount; ++t) {
    const auto tag = static_cast<NodeTag>(t);
    const OperatorKind* kind = operator_kind_for(tag);
    const NodeFamily family = node_family(tag);
    if (family != NodeFamily::streaming1 && family != NodeFamily::streaming2) {
      EXPECT_EQ(kind, nullptr) << node_type_name(tag);
      continue;
    }
    ++streaming;
    ASSERT_NE(kind, nullptr) << node_type_name(tag);
    // A two-input family must use state2, and a one-input family must not.
    EXPECT_EQ(kind->slot == OperatorSlot::state2, family == NodeFamily::streaming2) << node_type_name(tag);
    // Looking a kind up again by its id must give back the same table entry.
    EXPECT_EQ(operator_kind_of(kind->id), kind);
  }
  // There are 21 streaming tags but only 19 kinds, so some kinds serve more than one tag;
  // rolling_mean and rolling_sum, for instance, both build RollingMeanSum.
  EXPECT_EQ(streaming, 21);
  EXPECT_EQ(operator_kinds().size(), 19u);
}

TEST(StreamingConstructors, OperatorFieldsComeFromTheParametersAndThePayloadKeepsThemAsGiven) {
  const NodeRef x = data("fields/x", {"a"}, {1});
  const NodeRef y = data("fields/y", {"b", "c"}, {1, 2});

  const NodeRef mean = make_rolling_mean(x, 10, 1, 3);
  {
    auto lock = mean.lock();
    const auto* op = lock->state->as_any<RollingMeanSum>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->window, 3u);  // 10 / 3 fed ticks
    EXPECT_TRUE(op->calc_mean);
    EXPECT_EQ(op->lookback(), 3u);
    EXPECT_EQ(lock->kind.get<WindowFreqPayload>().window, 10u);
  }
  // rolling_sum differs from rolling_mean only by calc_mean being false.
  EXPECT_FALSE(make_rolling_sum(x, 10, 1, 3).lock()->state->as_any<RollingMeanSum>()->calc_mean);
  // The operator window is window / calc_freq in integer division, so 2 / 5 gives 0 rather than
  // failing.
  EXPECT_EQ(make_rolling_std(x, 2, 1, 1, 5).lock()->state->as_any<RollingStd>()->window, 0u);
  // Windows 10 and 11 give the same operator window (10 / 2 = 11 / 2 = 5), yet the payloads
  // differ, so the nodes stay distinct.
  EXPECT_FALSE(make_rolling_mean(x, 10, 1, 2).same_node(make_rolling_mean(x, 11, 1, 2)));
  // Identical arguments give back the one already registered node.
  EXPECT_TRUE(make_rolling_mean(x, 20, 1, 1).same_node(make_rolling_mean(x, 20, 1, 1)));

  const NodeRef expanding = make_expanding_max(x, 48);
  {
    auto lock = expanding.lock();
    const auto* op = lock->state->as_any<ExpandingMax>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->window, 48u);
    EXPECT_EQ(op->min_periods, 0u);
    // For an expanding node, the one argument sets both window and reset_freq, and min_periods
    // stays at 0.
    EXPECT_EQ(op->reset_freq, 48u);
  }

  // The regressions take their second input's list until first evaluated; cov keeps x's.
  const NodeRef slope = make_rolling_single_variate(x, y, 20, 1, false);
  const NodeRef residual = make_rolling_single_variate(x, y, 20, 1, true);
  EXPECT_EQ(slope.lock()->kind.tag(), NodeTag::rolling_single_variate_orthogonal);
  EXPECT_EQ(residual.lock()->kind.tag(), NodeTag::rolling_single_variate_regression);
  EXPECT_TRUE(residual.lock()->state2->as_any<RollingSingleVariateRegressor>()->residual);
  EXPECT_EQ(slope.lock()->instruments->size(), 2u);
  EXPECT_EQ(make_rolling_cov(x, y, 20, 1, 1).lock()->instruments->size(), 1u);
}

TEST(StreamingConstructors, CalcFreqZeroFailsAfterTheInputLockAndRegistersNothing) {
  const NodeRef x = data("calc_freq/x", {"a"}, {1});
  const std::size_t before = registered_node_count();
  const std::function<NodeRef()> calls[] = {
      [&] { return make_rolling_mean(x, 10, 1, 0); },
      [&] { return make_rolling_sum(x, 10, 1, 0); },
      [&] { return make_rolling_std(x, 10, 1, 1, 0); },
  };
  // Each of these divides the window by calc_freq, so 0 raises this failure.
  for (const auto& call : calls) EXPECT_FAILURE(Failure, call(), "attempt to divide by zero");
  // An unchanged count shows that a failed call registers nothing.
  EXPECT_EQ(registered_node_count(), before);
  make_rolling_max(x, 10, 1);  // no such check

  // A poisoned input fails first, before the operator is built.
  const NodeRef long_x = data("calc_freq/long", {"a", "b"}, {1, 2});
  const NodeRef bad = make_add(x, long_x);
  EXPECT_THROW(bad.lock()->eval(), Failure);
  ASSERT_TRUE(bad.poisoned());
  // The poisoned lock throws before the calc_freq of 0 is ever checked.
  EXPECT_THROW(make_rolling_mean(bad, 10, 1, 0), PoisonedLockFailure);
}

}  // namespace
}  // namespace tarq
