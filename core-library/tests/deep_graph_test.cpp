// Graphs a million levels deep: every walk (key, evaluation, reset, look-back, use
// counts, the engine's phases on its workers) and the release of the chain must run
// without exhausting any thread's machine stack.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "expect_failure.hpp"
#include "tarq/constructors.hpp"
#include "tarq/engine.hpp"
#include "tarq/kernels.hpp"
#include "tarq/sha1.hpp"
#include "test_operators.hpp"

namespace tarq {
namespace {

using testing::RecordingOperator;

constexpr std::size_t kDepth = 1'000'000;

NodeRef data(const std::string& ident, InstrumentList names, ValueVector values) {
  return NodeRef::wrap(Node::new_data("deep_graph_test/" + ident, share_instruments(std::move(names)),
                                      share_values(std::move(values))));
}

// Counts the operators released, so that a test sees a whole chain go.
std::atomic<int> released_operators{0};

class CountedOperator final : public RecordingOperator {
 public:
  using RecordingOperator::RecordingOperator;
  ~CountedOperator() override { ++released_operators; }
};

// A node built by hand and not registered: dropping its last handle releases it. Its
// key is empty unless given (a stand-in, unique among the nodes a test builds).
NodeRef unregistered(NodeType kind, std::vector<NodeRef> children, std::unique_ptr<RollingOperator> state = {},
                     std::string key = {}) {
  static const SharedValues empty = share_values({});
  Node node = Node::new_(std::move(kind), children[0].lock()->instruments, empty);
  node.children = std::move(children);
  node.state = std::move(state);
  node.key = std::move(key);
  return NodeRef::wrap(std::move(node));
}

// top = (...((bottom + one) + one)...) + one, kDepth additions over `bottom`. With a
// key prefix the additions get stand-in keys, so that nothing walks the chain for them.
struct Chain {
  NodeRef one;
  NodeRef bottom;
  NodeRef first;  // bottom + one
  NodeRef middle;
  NodeRef top;

  Chain(NodeRef below, NodeRef added, const std::string& key_prefix = {})
      : one(std::move(added)), bottom(std::move(below)) {
    NodeRef y = bottom;
    for (std::size_t level = 1; level <= kDepth; ++level) {
      std::string key = key_prefix.empty() ? std::string() : key_prefix + std::to_string(level);
      y = unregistered(NodeType(NodeTag::add, kernel_add), {y, one}, {}, std::move(key));
      if (level == 1) first = y;
      if (level == kDepth / 2) middle = y;
    }
    top = std::move(y);
  }
};

ValueVector eval(const NodeRef& n) { return *n.lock()->eval(); }
bool evaluated(const NodeRef& n) { return n.lock()->evaluated; }

// Below the additions, a counting streaming node over x with look-back 7: its output is
// the number of ticks it has been fed, so the top shows whether the bottom advanced.
Chain counting_chain(const std::string& tag, const NodeRef& x, bool keyed) {
  NodeRef bottom = unregistered(NodeType(NodeTag::shift, PeriodsPayload{7}), {x},
                                std::make_unique<CountedOperator>(true, 1, 7), keyed ? tag + "/bottom" : "");
  return Chain(std::move(bottom), data(tag + "/one", {"a", "b"}, {1, 1}), keyed ? tag + "/" : "");
}

TEST(DeepGraph, EveryWalkTakesAMillionLevelsAndTheChainIsReleased) {
  const NodeRef x = data("walks/x", {"a", "b"}, {5, 6});
  const int released_before = released_operators;
  {
    Chain chain = counting_chain("walks", x, false);
    const double depth = static_cast<double>(kDepth);

    // Keys: none is set yet; the walk computes them all, as the constructors would.
    EXPECT_EQ(chain.top.lock()->get_key().size(), 40u);
    const std::string bottom_key = chain.bottom.lock()->key;
    EXPECT_EQ(bottom_key, sha1_hex("shift(" + x.lock()->key + ")+7"));
    EXPECT_EQ(chain.first.lock()->key, sha1_hex("add(" + bottom_key + "," + chain.one.lock()->key + ")"));

    EXPECT_EQ(eval(chain.top), (ValueVector{1 + depth, 1 + depth}));
    EXPECT_EQ(eval(chain.top), (ValueVector{1 + depth, 1 + depth}));  // same tick: nothing moves
    chain.top.lock()->reset();
    EXPECT_FALSE(evaluated(chain.middle) || evaluated(chain.bottom) || evaluated(x));
    EXPECT_EQ(eval(chain.top), (ValueVector{2 + depth, 2 + depth}));  // the bottom's second tick

    EXPECT_EQ(chain.top.lock()->lookback(), 7);
    chain.top.lock()->count_uses();
    EXPECT_EQ(chain.top.lock()->use_count, 1u);
    EXPECT_EQ(chain.one.lock()->use_count, kDepth);
    EXPECT_EQ(chain.bottom.lock()->use_count, 1u);
    EXPECT_EQ(x.lock()->use_count, 1u);
  }
  EXPECT_EQ(released_operators, released_before + 1);
}

TEST(DeepGraph, FailureAtTheBottomPoisonsEveryLevelAndNothingEvaluatedBefore) {
  const NodeRef three = data("poison/three", {"a", "b", "c"}, {1, 2, 3});
  const NodeRef two = data("poison/two", {"a", "b"}, {1, 2});
  const Chain chain(unregistered(NodeType(NodeTag::add, kernel_add), {three, two}), data("poison/one", {"a"}, {1}));
  const NodeRef healthy = unregistered(NodeType(NodeTag::abs, kernel_abs), {three});
  const NodeRef top = unregistered(NodeType(NodeTag::add, kernel_add), {healthy, chain.top});

  EXPECT_FAILURE(Failure, eval(top), "Two vectors are not equal in length!");
  for (const NodeRef* n : {&top, &chain.top, &chain.middle, &chain.first, &chain.bottom}) {
    EXPECT_TRUE(n->poisoned());
  }
  for (const NodeRef* n : {&healthy, &chain.one, &three, &two}) EXPECT_FALSE(n->poisoned());
  EXPECT_TRUE(evaluated(healthy));      // evaluated before the failure, kept
  EXPECT_FALSE(evaluated(chain.one));   // every level failed before its second input
  EXPECT_FAILURE(PoisonedLockFailure, chain.middle.lock(), PoisonedLockFailure().what());
}

TEST(DeepGraph, EngineComputesAMillionLevelsOnEightWorkers) {
  const NodeRef x = data("engine/x", {"a", "b"}, {-2, 3});
  const int released_before = released_operators;
  {
    Chain chain = counting_chain("engine", x, true);
    const double depth = static_cast<double>(kDepth);
    std::vector<std::pair<std::string, NodeRef>> factors = {{"deep", chain.top}, {"x", x}};
    struct Small {
      const char* name;
      NodeTag tag;
      UnaryKernel kernel;
    };
    for (const Small& f : {Small{"abs", NodeTag::abs, kernel_abs}, Small{"sign", NodeTag::sign, kernel_sign},
                           Small{"log", NodeTag::log, kernel_log}, Small{"csdemean", NodeTag::csdemean, kernel_csdemean}}) {
      factors.emplace_back(f.name, unregistered(NodeType(f.tag, f.kernel), {x}));
    }
    FactorEngine engine(factors, 8);
    EXPECT_EQ(chain.one.lock()->use_count, kDepth);
    EXPECT_EQ(engine.factor_lookback()[0].lookback, 7);
    engine.update_factor_list(0, 0);
    ASSERT_EQ(engine.eval_list().size(), 5u);
    for (double tick = 1; tick <= 2; ++tick) {
      const std::vector<FactorValues> result = engine.compute();
      EXPECT_EQ(*result[0].values, (ValueVector{tick + depth, tick + depth}));
      EXPECT_EQ(*result[2].values, (ValueVector{2, 3}));
      EXPECT_FALSE(evaluated(chain.bottom) || evaluated(chain.middle));
    }
  }
  EXPECT_EQ(released_operators, released_before + 1);
}

}  // namespace
}  // namespace tarq
