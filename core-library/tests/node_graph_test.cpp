/*
 * Tests for the node graph: building nodes through the constructors and build_operator_node, keys
 * that are the SHA-1 of each node's expression text, the registry that hands equal expressions one
 * shared node, locking between threads, evaluation that runs once per tick until reset, lookback
 * and use-count walks, and poisoning after a failed evaluation. The registry keeps its nodes
 * across tests, so data nodes get unique idents through the data helper. Streaming nodes wrap the
 * testing recording and pair operators, so a test can look at what the operator received. Several
 * tests compare registered_node_count before and after a call to show that a failed construction
 * registers nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "expect_failure.hpp"
#include "tarq/constructors.hpp"
#include "tarq/kernels.hpp"
#include "tarq/node_registry.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/sha1.hpp"
#include "test_operators.hpp"

namespace tarq {
namespace {

using testing::PairOperator;
using testing::RecordingOperator;
using testing::pair_states;
using testing::recording_states;

// Data nodes get idents no other test uses: the registry outlives every test.
NodeRef data(const std::string& ident, InstrumentList names, ValueVector values) {
  // The prefix keeps these idents apart from data nodes that other test files register. The key is
  // derived from the whole prefixed string, as the DataKeyIsTheDigestOfItsIdent test shows.
  return NodeRef::wrap(Node::new_data("node_graph_test/" + ident, share_instruments(std::move(names)),
                                      share_values(std::move(values))));
}

// Each helper takes the node's lock only for the length of one call. eval copies the shared
// vector, so a later evaluation does not change the result a test already holds.
std::string key(const NodeRef& n) { return n.lock()->key; }
ValueVector eval(const NodeRef& n) { return *n.lock()->eval(); }
void reset(const NodeRef& n) { n.lock()->reset(); }

// A one-input streaming node around a recording operator, with the given look-back.
NodeRef recorded(const NodeRef& x, std::uint64_t lookback, std::uint64_t periods) {
  // The operator comes from the factory, not from the shift tag, so periods only has to differ
  // between calls. The tests give each recorder over the same input its own periods value, so
  // their key texts differ and the registry keeps them as separate nodes.
  return build_operator_node(NodeType(NodeTag::shift, PeriodsPayload{periods}), {x}, 0, {}, {},
                             [&](const NodeType&) { return recording_states(true, 1, lookback); });
}

// This downcasts the first operator slot and dereferences it, so it is only meant for nodes built
// by recorded.
RecordingOperator& recorder_of(const NodeLock& lock) { return *lock->state->as_any_mut<RecordingOperator>(); }

TEST(NodeRecord, NewRefusesTheDataKind) {
  // Data nodes are created only through Node::new_data, which takes an ident. new_ with the data
  // tag fails.
  EXPECT_FAILURE(Failure, Node::new_(NodeType(NodeTag::data, NoPayload{}), share_instruments({}), share_values({})), "pleas use Node::new_data");
}

TEST(NodeRecord, ConstructionRefusesInputsOrOperatorsThatDoNotFitTheType) {
  const NodeRef x = data("shape/x", {"a"}, {1});
  const std::size_t before = registered_node_count();
  // A recording operator has the wrong shape both for an element-wise log node and for a two-input
  // covariance node.
  const OperatorFactory recorder = [](const NodeType&) { return recording_states(); };
  // The operator of another node type from the table: a rolling_mean node must not hold
  // a rolling maximum.
  const OperatorFactory maximum = [](const NodeType&) {
    return operator_kind_for(NodeTag::rolling_max)->make(NodeType(NodeTag::rolling_max, WindowPayload{3, 1}));
  };
  // Each row breaks one fit rule. inputs is how many children are passed, list_source is the index
  // of the child whose list is used, and an empty make means the node gets no operator. For
  // example, add gets one input, cumsum gets no operator, and log gets a list_source of 1 when
  // only index 0 exists.
  const struct {
    NodeType kind;
    std::size_t inputs;
    std::size_t list_source;
    OperatorFactory make;
  } cases[] = {
      {NodeType(NodeTag::add, kernel_add), 1, 0, {}},
      {NodeType(NodeTag::cumsum, NoPayload{}), 1, 0, {}},
      {NodeType(NodeTag::log, kernel_log), 1, 0, recorder},
      {NodeType(NodeTag::log, kernel_log), 1, 1, {}},
      {NodeType(NodeTag::rolling_mean, WindowFreqPayload{3, 1, 1}), 1, 0, maximum},
      {NodeType(NodeTag::rolling_cov, WindowDdofPayload{3, 1, 1}), 2, 0, recorder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name()));
    const std::string message = "inputs or operator do not fit node type " + std::string(c.kind.name());
    if (c.inputs == 1) {
      EXPECT_FAILURE(Failure, build_operator_node(c.kind, {x}, c.list_source, {}, {}, c.make), message);
    } else {
      EXPECT_FAILURE(Failure, build_operator_node(c.kind, {x, x}, c.list_source, {}, {}, c.make), message);
    }
  }
  // An unchanged count shows that none of the refused builds left a node in the registry.
  EXPECT_EQ(registered_node_count(), before);
}

TEST(NodeKeys, DataKeyIsTheDigestOfItsIdent) {
  // The empty ident is hashed like any other. The three values against two instruments are kept as
  // given.
  Node empty = Node::new_data("", share_instruments({"a", "b"}), share_values({1, 2, 3}));
  EXPECT_EQ(empty.key, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(empty.values->size(), 3u);  // lengths are never reconciled
}

TEST(NodeKeys, ExpressionTextOfEveryNodeType) {
  const NodeRef x = data("keys/x", {"a"}, {1});
  const NodeRef y = data("keys/y", {"a"}, {2});
  const NodeRef z = data("keys/z", {"a"}, {3});
  const std::string X = key(x), Y = key(y), Z = key(z);
  // make_add_scalar and make_filter_default build their constant as a separate node over X. These
  // are the keys of those constants, which then appear as children in the expected texts below.
  const std::string one = sha1_hex("Const_1(" + X + ")");
  const std::string nan = sha1_hex("Const_NaN(" + X + ")");

  // Two-input types get the pair operator and the others get the recorder. Only the tag, payload
  // and children enter the key, so the operator choice does not show in the expected text.
  auto streaming = [&](NodeTag tag, Payload payload, bool two) {
    if (two) {
      return build_operator_node(NodeType(tag, std::move(payload)), {x, y}, 0, {}, {}, [](const NodeType&) { return pair_states(); });
    }
    return build_operator_node(NodeType(tag, std::move(payload)), {x}, 0, {}, {}, [](const NodeType&) { return recording_states(); });
  };

  struct Case {
    std::string text;
    std::function<NodeRef()> build;
  };
  // Kernel nodes are written as name(child keys joined by commas). Parameters follow the closing
  // parenthesis, each after a '+'. Numbers use their shortest decimal form: -2.0 becomes "-2",
  // -0.0 becomes "-0", 1e21 is written out in full, 1e-7 becomes "0.0000001", and UINT64_MAX is
  // written in full. -kNaN is written as plain "NaN".
  const std::vector<Case> cases = {
      {"add(" + X + "," + Y + ")", [&] { return make_add(x, y); }},
      {"sub(" + Y + "," + X + ")", [&] { return make_sub(y, x); }},
      {"mul(" + X + "," + Y + ")", [&] { return make_mul(x, y); }},
      {"div(" + X + "," + Y + ")", [&] { return make_div(x, y); }},
      {"gt(" + X + "," + Y + ")", [&] { return make_gt(x, y); }},
      {"ge(" + X + "," + Y + ")", [&] { return make_ge(x, y); }},
      {"lt(" + X + "," + Y + ")", [&] { return make_lt(x, y); }},
      {"le(" + X + "," + Y + ")", [&] { return make_le(x, y); }},
      {"eq(" + X + "," + Y + ")", [&] { return make_eq(x, y); }},
      {"ne(" + X + "," + Y + ")", [&] { return make_ne(x, y); }},
      {"and(" + X + "," + Y + ")", [&] { return make_and(x, y); }},
      {"or(" + X + "," + Y + ")", [&] { return make_or(x, y); }},
      {"fillna(" + X + "," + Y + ")", [&] { return make_fillna(x, y); }},
      {"add(" + X + "," + X + ")", [&] { return make_add(x, x); }},
      {"log(" + X + ")", [&] { return make_log(x); }},
      {"abs(" + X + ")", [&] { return make_abs(x); }},
      {"sign(" + X + ")", [&] { return make_sign(x); }},
      {"csdemean(" + X + ")", [&] { return make_csdemean(x); }},
      {"csstd(" + X + ")", [&] { return make_csstd(x); }},
      {"pow(" + X + ")+-2", [&] { return make_pow(x, -2); }},
      {"replace(" + X + ")+NaN+0.5", [&] { return make_replace(x, -kNaN, 0.5); }},
      {"replace(" + X + ")+-0+1000000000000000000000", [&] { return make_replace(x, -0.0, 1e21); }},
      {"filter(" + X + "," + Y + "," + Z + ")", [&] { return make_filter(x, y, z); }},
      {"clip(" + X + "," + Y + "," + Z + ")", [&] { return make_clip(x, y, z); }},
      {"Const_-2.5(" + X + ")", [&] { return make_constant(x, -2.5); }},
      {"Const_0.0000001(" + X + ")", [&] { return make_constant(x, 1e-7); }},
      {"Const_-inf(" + X + ")", [&] { return make_constant(x, -INFINITY); }},
      {"add(" + X + "," + one + ")", [&] { return make_add_scalar(x, 1.0); }},
      {"filter(" + X + "," + Y + "," + nan + ")", [&] { return make_filter_default(x, y); }},
      {"rolling_mean(" + X + ")+5+1+1", [&] { return streaming(NodeTag::rolling_mean, WindowFreqPayload{5, 1, 1}, false); }},
      {"rolling_sum(" + X + ")+10+1+2", [&] { return streaming(NodeTag::rolling_sum, WindowFreqPayload{10, 1, 2}, false); }},
      {"rolling_rank(" + X + ")+10+3", [&] { return streaming(NodeTag::rolling_rank, WindowPayload{10, 3}, false); }},
      {"rolling_std(" + X + ")+20+2+-1+1", [&] { return streaming(NodeTag::rolling_std, StdPayload{20, 2, -1, 1}, false); }},
      {"rolling_var(" + X + ")+20+2+1", [&] { return streaming(NodeTag::rolling_var, WindowDdofPayload{20, 2, 1}, false); }},
      {"rolling_corr(" + X + "," + Y + ")+7+2+0", [&] { return streaming(NodeTag::rolling_corr, WindowDdofPayload{7, 2, 0}, true); }},
      {"expanding_max(" + X + ")+255", [&] { return streaming(NodeTag::expanding_max, ResetFreqPayload{255}, false); }},
      {"shift(" + X + ")+18446744073709551615", [&] { return streaming(NodeTag::shift, PeriodsPayload{UINT64_MAX}, false); }},
      {"rolling_single_variate_orthogonal(" + X + "," + Y + ")+10+2",
       [&] { return streaming(NodeTag::rolling_single_variate_orthogonal, WindowPayload{10, 2}, true); }},
      {"cumprod(" + X + ")", [&] { return streaming(NodeTag::cumprod, NoPayload{}, false); }},
  };
  // The texts are matched through their digests, so a key built from different text fails the
  // comparison. Every digest is 40 hex characters long.
  for (const Case& c : cases) {
    const std::string k = key(c.build());
    EXPECT_EQ(k, sha1_hex(c.text)) << c.text;
    EXPECT_EQ(k.size(), 40u);
  }
}

TEST(NodeRegistry, EqualExpressionsShareOneNode) {
  const NodeRef x = data("dedup/x", {"a"}, {1});
  const std::size_t before = registered_node_count();
  // The second call finds the first node by key instead of building another one.
  const NodeRef s1 = make_add_scalar(x, 1.0);
  const NodeRef s2 = make_add_scalar(x, 1.0);
  EXPECT_TRUE(s1.same_node(s2));
  // The scalar add registers two nodes: the add itself and its Const_1 child over x.
  EXPECT_EQ(registered_node_count(), before + 2);  // the sum and its one constant

  // Constant keys keep the sign of zero, so 0.0 and -0.0 give two nodes. The NaN below is built
  // from different bits than kNaN and still gives one node.
  EXPECT_FALSE(make_constant(x, 0.0).same_node(make_constant(x, -0.0)));
  const double other_nan = std::bit_cast<double>(0xfff8000000000123ULL);
  EXPECT_TRUE(make_constant(x, kNaN).same_node(make_constant(x, other_nan)));
  // Children are keyed in their written order, so a commutative add over swapped inputs is still a
  // second node.
  EXPECT_FALSE(make_add(x, s1).same_node(make_add(s1, x)));
}

// Every parameter of every payload kind tells nodes apart, in the key and in the memo of
// repeated constructions alike. In each pair the first call runs first, so that a
// parameter missing from the memo's key would hand the second call the first's node,
// and one missing from the key text would let the registry find it.
TEST(NodeRegistry, CallsOneParameterApartGiveTwoNodesAndEqualCallsOne) {
  const NodeRef x = data("apart/x", {"a"}, {1});
  const NodeRef y = data("apart/y", {"a"}, {2});
  const NodeRef z = data("apart/z", {"a"}, {3});
  struct Case {
    const char* what;
    std::function<NodeRef()> first, second;
  };
  const Case cases[] = {
      {"unary kernel", [&] { return make_abs(x); }, [&] { return make_sign(x); }},
      {"binary kernel", [&] { return make_sub(x, y); }, [&] { return make_mul(x, y); }},
      {"ternary kernel", [&] { return make_filter(x, y, z); }, [&] { return make_clip(x, y, z); }},
      {"no parameters", [&] { return make_ffill(x); }, [&] { return make_cumsum(x); }},
      {"pow n", [&] { return make_pow(x, 2); }, [&] { return make_pow(x, -2); }},
      {"replace to_replace", [&] { return make_replace(x, 1.0, 5.0); }, [&] { return make_replace(x, 2.0, 5.0); }},
      {"replace to_replace's sign", [&] { return make_replace(x, 0.0, 5.0); }, [&] { return make_replace(x, -0.0, 5.0); }},
      {"replace value", [&] { return make_replace(x, 1.0, 5.0); }, [&] { return make_replace(x, 1.0, 6.0); }},
      {"window", [&] { return make_rolling_max(x, 5, 1); }, [&] { return make_rolling_max(x, 6, 1); }},
      {"window min_periods", [&] { return make_rolling_rank(x, 5, 1); }, [&] { return make_rolling_rank(x, 5, 2); }},
      {"two-input window", [&] { return make_rolling_single_variate(x, y, 5, 1, true); },
       [&] { return make_rolling_single_variate(x, y, 5, 2, true); }},
      {"freq window", [&] { return make_rolling_mean(x, 10, 1, 1); }, [&] { return make_rolling_mean(x, 11, 1, 1); }},
      {"freq min_periods", [&] { return make_rolling_sum(x, 10, 1, 1); }, [&] { return make_rolling_sum(x, 10, 2, 1); }},
      {"freq calc_freq", [&] { return make_rolling_mean(x, 10, 1, 1); }, [&] { return make_rolling_mean(x, 10, 1, 2); }},
      {"ddof window", [&] { return make_rolling_var(x, 5, 1, 1); }, [&] { return make_rolling_var(x, 6, 1, 1); }},
      {"ddof min_periods", [&] { return make_rolling_cov(x, y, 5, 1, 1); }, [&] { return make_rolling_cov(x, y, 5, 2, 1); }},
      {"ddof", [&] { return make_rolling_corr(x, y, 5, 1, 1); }, [&] { return make_rolling_corr(x, y, 5, 1, -1); }},
      {"std window", [&] { return make_rolling_std(x, 10, 2, 1, 1); }, [&] { return make_rolling_std(x, 12, 2, 1, 1); }},
      {"std min_periods", [&] { return make_rolling_std(x, 10, 2, 1, 1); }, [&] { return make_rolling_std(x, 10, 3, 1, 1); }},
      {"std ddof", [&] { return make_rolling_std(x, 10, 2, 1, 1); }, [&] { return make_rolling_std(x, 10, 2, 0, 1); }},
      {"std calc_freq", [&] { return make_rolling_std(x, 10, 2, 1, 1); }, [&] { return make_rolling_std(x, 10, 2, 1, 2); }},
      {"reset_freq", [&] { return make_expanding_min(x, 3); }, [&] { return make_expanding_min(x, 4); }},
      {"periods", [&] { return make_shift(x, 1); }, [&] { return make_shift(x, 2); }},
  };
  for (const Case& c : cases) {
    const NodeRef first = c.first();
    // A repeated first call must return the very same node, and so must a repeated second call. In
    // between, the second call must get a node with a different key.
    EXPECT_TRUE(c.first().same_node(first)) << c.what;
    const NodeRef second = c.second();
    EXPECT_FALSE(second.same_node(first)) << c.what;
    EXPECT_NE(key(second), key(first)) << c.what;
    EXPECT_TRUE(c.second().same_node(second)) << c.what;
  }
}

TEST(NodeRegistry, ConstantsArePerReferenceNode) {
  const NodeRef x = data("perref/x", {"a"}, {1});
  const NodeRef y = data("perref/y", {"a"}, {1});
  // A constant's key includes its reference node's key. Equal values over two data nodes therefore
  // give two nodes, while both show the same name, in which 2.0 is written as "2".
  const NodeRef cx = make_constant(x, 2.0);
  const NodeRef cy = make_constant(y, 2.0);
  EXPECT_FALSE(cx.same_node(cy));
  EXPECT_EQ(cx.lock()->name, "Const_2");
  EXPECT_EQ(cy.lock()->name, "Const_2");
}

TEST(NodeRegistry, SecondDataNodeWithSameIdentFindsTheFirstsOperator) {
  const NodeRef a = data("sameident", {"a"}, {1});
  // Data nodes are not deduplicated: two objects exist, but they have equal keys.
  const NodeRef b = data("sameident", {"a"}, {5});
  EXPECT_FALSE(a.same_node(b));
  EXPECT_EQ(key(a), key(b));
  // The first scalar add registers its node with a's key in the expression text. The second call
  // over b produces the same text, finds that node and so keeps a as its child. It evaluates to
  // a's 1 + 1 = 2, not to b's 5 + 1 = 6.
  make_add_scalar(a, 1.0);
  const NodeRef over_b = make_add_scalar(b, 1.0);
  EXPECT_TRUE(over_b.lock()->children[0].same_node(a));
  EXPECT_EQ(eval(over_b), ValueVector{2});
}

// A thread that finds a node locked waits however long the holder keeps it, briefly
// (the holder is done within the waiter's first tries) or well past any spinning, and
// then sees what the holder wrote.
TEST(NodeLocking, AWaiterGetsTheNodeOnlyOnceTheHolderReleasesIt) {
  // Each hold time gets its own data node, so the two rounds never contend for one lock.
  for (const auto hold : {std::chrono::microseconds(20), std::chrono::microseconds(50'000)}) {
    const NodeRef x = data("locking/x" + std::to_string(hold.count()), {"a"}, {1});
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    double seen = 0;
    std::thread waiter;
    {
      auto held = x.lock();
      // The waiter sets waiting before it blocks on lock(). The main thread spins until it sees
      // that flag, then sleeps for the hold time, so the waiter is most likely already blocked.
      waiter = std::thread([&] {
        waiting = true;
        const auto lock = x.lock();
        // released is stored before held goes out of scope at the closing brace. A waiter that got
        // the lock before the release would therefore read false here.
        EXPECT_TRUE(released.load()) << hold.count();
        // seen is written by the waiter while it holds the lock, and it is read only after join.
        seen = (*lock->values)[0];
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(hold);
      held->set_value(share_values({2}));
      released = true;
    }
    waiter.join();
    EXPECT_EQ(seen, 2.0) << hold.count();
  }
}

TEST(NodeEval, EvaluatesOncePerTickUntilReset) {
  const NodeRef x = data("eval/x", {"a", "b", "c"}, {1, 2, 3});
  const NodeRef sum = make_add_scalar(x, 1.0);
  EXPECT_EQ(eval(sum), (ValueVector{2, 3, 4}));
  // children[1] is the Const_1 node. It takes x's three instruments and so is three values wide.
  EXPECT_EQ(eval(sum.lock()->children[1]), (ValueVector{1, 1, 1}));
  // This keeps the shared vector of the first tick, to check below that re-evaluating allocates a
  // new one instead of writing into it.
  const SharedValues first = sum.lock()->eval();

  x.lock()->set_value(share_values({10, 20, 30}));
  EXPECT_EQ(eval(x), (ValueVector{10, 20, 30}));  // a data node always shows what it holds
  // evaluated is still set, so eval returns the cached vector without reading x's new values.
  EXPECT_EQ(eval(sum), (ValueVector{2, 3, 4}));    // still this tick's value
  // reset clears the evaluated marks of sum and of its children. The next eval then recomputes
  // 10+1, 20+1 and 30+1.
  reset(sum);
  EXPECT_FALSE(sum.lock()->evaluated);
  EXPECT_EQ(eval(sum), (ValueVector{11, 21, 31}));
  EXPECT_EQ(*first, (ValueVector{2, 3, 4}));  // holders of the old vector keep it
  // An element-wise node shares its input's instrument list object rather than copying it.
  EXPECT_EQ(sum.lock()->instruments.get(), x.lock()->instruments.get());
}

TEST(NodeEval, StreamingNodeAdvancesOncePerTick) {
  const NodeRef x = data("stream/x", {"a"}, {1});
  const NodeRef s = recorded(x, 0, 1);
  eval(s);
  eval(s);
  // The second eval in the same tick was served from the cache, so the operator received "a" only
  // once.
  EXPECT_EQ(recorder_of(s.lock()).seen("a").size(), 1u);
  reset(s);
  // After reset, the next eval advances the operator a second time.
  EXPECT_EQ(eval(s), ValueVector{2});
}

TEST(NodeEval, TwoInputStreamingGetsFirstInputsListAndBothVectorsInOrder) {
  const NodeRef x = data("stream2/x", {"a", "b"}, {1, 2});
  const NodeRef y = data("stream2/y", {"q"}, {10, 20});
  // list_source 0 makes x's names {a, b} the node's instruments, even though y names only q. The
  // vectors are paired by index: the expected 11 and 22 equal x[i] + y[i].
  const NodeRef p = build_operator_node(NodeType(NodeTag::rolling_cov, WindowDdofPayload{3, 1, 1}), {x, y}, 0, {},
                                        {}, [](const NodeType&) { return pair_states(); });
  EXPECT_EQ(eval(p), (ValueVector{11, 22}));
  // The window for "b" received x's second value and y's second value, in that order.
  const auto& seen = p.lock()->state2->as_any<PairOperator>()->rolling_window.at("b").seen;
  EXPECT_EQ(seen.front(), std::make_pair(2.0, 20.0));
  EXPECT_EQ(p.lock()->instruments.get(), x.lock()->instruments.get());
}

TEST(NodeEval, ConstantKeepsItsValueOverAnEmptyReference) {
  const NodeRef x = data("emptyref/x", {}, {});
  const NodeRef c = make_constant(x, 7.0);
  // The constant is as wide as the reference's list, which here is empty.
  EXPECT_TRUE(eval(c).empty());
  reset(c);
  // A new list on the data node alone changes the constant's width after the reset, from 0 to 2.
  x.lock()->set_instrument_list(share_instruments({"a", "b"}));
  EXPECT_EQ(eval(c), (ValueVector{7, 7}));
}

// A caller that builds a new list of the same names every tick: the data node keeps the
// list it has, so the operators downstream see one list object and take the column form
// of a stable universe. A list with other names replaces it.
TEST(NodeEval, AnEqualListKeepsTheNodesOwnSoOperatorsSeeAStableUniverse) {
  const NodeRef x = data("equal_lists/x", {"a", "b"}, {1, 2});
  const NodeRef mean = make_rolling_mean(x, 3, 1, 1);
  const SharedInstruments first = x.lock()->instruments;
  // With a window of 3, the values for "a" over the ticks are 1, 2, 3, so the means are 1, 1.5 and
  // 2, that is 1 + tick/2. "b" stays at 2.
  for (int tick = 0; tick < 3; ++tick) {
    x.lock()->set_instrument_list(share_instruments({"a", "b"}));
    x.lock()->set_value(share_values({1.0 + tick, 2.0}));
    EXPECT_EQ(eval(mean), (ValueVector{1.0 + tick / 2.0, 2.0})) << "tick " << tick;
    reset(mean);
  }
  // Pointer equality: every equal list handed in was dropped in favour of the first one.
  EXPECT_EQ(x.lock()->instruments, first);
  EXPECT_TRUE(mean.lock()->state->as_any<RollingMeanSum>()->in_columns());

  // Same names in another order count as a different list and replace the node's own.
  x.lock()->set_instrument_list(share_instruments({"b", "a"}));
  EXPECT_NE(x.lock()->instruments, first);
  EXPECT_EQ(*x.lock()->instruments, (InstrumentList{"b", "a"}));
}

TEST(NodeEval, ConstantFollowsInstrumentCountNotValueCount) {
  // x lists three names but holds two values. The constant follows the three names, so the add
  // compares 2 values against 3 and fails.
  const NodeRef x = data("constlen/x", {"a", "b", "c"}, {1, 2});
  const NodeRef one = make_constant(x, 1.0);
  const NodeRef sum = make_add(x, one);
  EXPECT_FAILURE(Failure, eval(sum), "Two vectors are not equal in length!");
  EXPECT_EQ(eval(one), (ValueVector{1, 1, 1}));  // evaluated before the failure, kept
}

TEST(NodeLookback, LongestPathOfOperatorLookbacks) {
  const NodeRef x = data("lookback/x", {"a"}, {1});
  // Data nodes and element-wise nodes add nothing to the lookback.
  EXPECT_EQ(x.lock()->lookback(), 0);
  EXPECT_EQ(make_csstd(make_add_scalar(x, 1.0)).lock()->lookback(), 0);
  // The chain is 5 + 3 = 8 deep and the side is 2 deep. A parent takes the largest of its
  // children's lookbacks in either argument order, and a constant takes its reference's lookback.
  const NodeRef chain = recorded(recorded(x, 5, 1), 3, 2);
  const NodeRef side = recorded(x, 2, 3);
  EXPECT_EQ(make_add(chain, side).lock()->lookback(), 8);
  EXPECT_EQ(make_add(side, chain).lock()->lookback(), 8);
  EXPECT_EQ(make_constant(chain, 1.0).lock()->lookback(), 8);
}

TEST(NodeUseCounts, CountsPathsOnADiamond) {
  const NodeRef x = data("uses/x", {"a"}, {1});
  const NodeRef y = recorded(x, 5, 11);
  const NodeRef twice = make_add(y, y);
  // In make_add(y, y) the child y is reached through two slots, so y counts 2. x, below y, is
  // reached along both of those paths and also counts 2.
  twice.lock()->count_uses();
  EXPECT_EQ(twice.lock()->use_count, 1u);
  EXPECT_EQ(y.lock()->use_count, 2u);
  EXPECT_EQ(x.lock()->use_count, 2u);

  const NodeRef left = make_log(x);
  const NodeRef right = make_abs(x);
  const NodeRef diamond = make_mul(left, right);
  // Each call adds: the diamond and left count 1 per call. x is reached through left and through
  // right, so it gains 2 per call, which adds 4 on top of the 2 it already had.
  diamond.lock()->count_uses();
  diamond.lock()->count_uses();  // counts add up over calls
  EXPECT_EQ(diamond.lock()->use_count, 2u);
  EXPECT_EQ(left.lock()->use_count, 2u);
  EXPECT_EQ(x.lock()->use_count, 2u + 4u);
}

// Walking every path of this graph would take 2^40 steps.
TEST(NodeUseCounts, DeepSharedChainIsLinear) {
  const NodeRef x = data("deep/x", {"a"}, {1});
  NodeRef y = recorded(x, 1, 40);
  const NodeRef bottom = y;
  for (int i = 0; i < 40; ++i) y = make_add(y, y);
  y.lock()->count_uses();
  EXPECT_EQ(y.lock()->lookback(), 1);
  EXPECT_EQ(bottom.lock()->use_count, 1ULL << 40);
  EXPECT_EQ(x.lock()->use_count, 1ULL << 40);
  EXPECT_EQ(eval(y), ValueVector{1ULL << 40});
}

// reset passes through a parent whose own mark is not set and still clears evaluated children
// below it.
TEST(NodeReset, DescendsOnlyIntoMarkedChildren) {
  const NodeRef x = data("reset/x", {"a"}, {1});
  const NodeRef inner = make_abs(x);
  const NodeRef outer = make_log(inner);
  eval(inner);
  reset(outer);  // outer was never evaluated: its child's mark is cleared through it
  EXPECT_FALSE(inner.lock()->evaluated);
  eval(outer);
  reset(outer);
  EXPECT_FALSE(inner.lock()->evaluated);
  EXPECT_FALSE(outer.lock()->evaluated);
}

TEST(NodePoisoning, FailedEvaluationPoisonsTheNodeAndItsLockedAncestors) {
  const NodeRef three = data("poison/three", {"a", "b", "c"}, {1, 2, 3});
  const NodeRef two = data("poison/two", {"a", "b"}, {1, 2});
  const NodeRef bad = make_sub(three, two);
  const NodeRef healthy = make_abs(three);
  const NodeRef root = make_mul(healthy, bad);
  const NodeRef top = make_log(root);
  // bad subtracts a 2-wide vector from a 3-wide vector. The failure is raised while top, root and
  // bad hold their locks on the evaluation path.
  EXPECT_FAILURE(Failure, eval(top), "Two vectors are not equal in length! 3 2");
  for (const NodeRef* n : {&top, &root, &bad}) EXPECT_TRUE(n->poisoned());
  // healthy finished before bad failed, so it and the data nodes are not poisoned.
  for (const NodeRef* n : {&healthy, &three, &two}) EXPECT_FALSE(n->poisoned());
  EXPECT_TRUE(healthy.lock()->evaluated);  // done before the failure, kept
  // Any later lock on a poisoned node throws instead of returning a node.
  EXPECT_THROW(root.lock(), PoisonedLockFailure);

  // Constructors over a poisoned input fail and register nothing.
  const std::size_t before = registered_node_count();
  EXPECT_THROW(make_add(bad, three), PoisonedLockFailure);  // locks its first input
  EXPECT_THROW(make_add(three, bad), PoisonedLockFailure);  // reads the second's key
  EXPECT_THROW(make_add_scalar(bad, 1.0), PoisonedLockFailure);
  EXPECT_EQ(registered_node_count(), before);
}

// Only the streaming node and its caller are poisoned. Its input was evaluated before the operator
// failed and stays marked.
TEST(NodePoisoning, StreamingFailurePoisonsAndKeepsEarlierInputs) {
  const NodeRef x = data("poison/stream", {"a"}, {13});
  const NodeRef s = recorded(x, 0, 99);
  const NodeRef top = make_abs(s);
  EXPECT_THROW(eval(top), Failure);
  EXPECT_TRUE(s.poisoned() && top.poisoned());
  EXPECT_TRUE(x.lock()->evaluated);
}

}  // namespace
}  // namespace tarq
