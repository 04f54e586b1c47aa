#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "expect_failure.hpp"
#include "tarq/constructors.hpp"
#include "tarq/engine.hpp"
#include "tarq/kernels.hpp"
#include "operator_streams.hpp"
#include "test_operators.hpp"

namespace tarq {
namespace {

using testing::RecordingOperator;
using Factors = std::vector<std::pair<std::string, NodeRef>>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Data nodes get idents no other test uses: the registry outlives every test, and an
// operator over a reused ident would be the registered node, state and all.
NodeRef data(const std::string& ident, InstrumentList names, ValueVector values) {
  return NodeRef::wrap(Node::new_data("engine_test/" + ident, share_instruments(std::move(names)),
                                      share_values(std::move(values))));
}

// A streaming node whose output, per instrument, is the number of ticks it was fed: a
// node evaluated twice in one tick shows it at once.
NodeRef counter(const NodeRef& x, std::uint64_t lookback) {
  return build_operator_node(NodeType(NodeTag::shift, PeriodsPayload{lookback}), {x}, 0, {}, {},
                             [&](const NodeType&) { return testing::recording_states(true, 1, lookback); });
}

std::uint64_t use_count(const NodeRef& n) { return n.lock()->use_count; }

const ValueVector& values_of(const std::vector<FactorValues>& result, std::string_view name) {
  auto it = std::find_if(result.begin(), result.end(), [&](const FactorValues& f) { return f.name == name; });
  if (it == result.end()) throw std::runtime_error("no result for " + std::string(name));
  return *it->values;
}

std::vector<std::string> names_of(const std::vector<FactorValues>& result) {
  std::vector<std::string> names;
  for (const FactorValues& f : result) names.emplace_back(f.name);
  return names;
}

using testing::same_bits;

// Every node reachable from `n` whose evaluated mark is still set.
void collect_marked(const NodeRef& n, std::vector<std::string>& marked) {
  std::vector<NodeRef> children;
  {
    auto lock = n.lock();
    if (lock->evaluated) marked.push_back(lock->key);
    children = lock->children;
  }
  for (const NodeRef& c : children) collect_marked(c, marked);
}

std::vector<std::string> marked_below(const Factors& factors) {
  std::vector<std::string> marked;
  for (const auto& [name, root] : factors) collect_marked(root, marked);
  return marked;
}

// ---- threads -----------------------------------------------------------------------

std::size_t processors() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once no thread has come or gone for 50 ms: workers of engines
// dropped earlier exit in their own time.
std::size_t settled_thread_count() {
  std::size_t last = thread_count();
  for (int stable = 0, rounds = 0; stable < 10 && rounds < 2000; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t now = thread_count();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// Waits up to 10 s for the thread count to fall to `target`; returns the last count.
std::size_t thread_count_once_down_to(std::size_t target) {
  std::size_t now = thread_count();
  for (int rounds = 0; now > target && rounds < 2000; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = thread_count();
  }
  return now;
}

// Records which threads run spy_kernel; each call waits (up to 10 s) until `wanted`
// distinct threads have made one.
struct ThreadSpy {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::thread::id> calls;
  std::size_t wanted = 0;
  bool timed_out = false;

  void start(std::size_t distinct_threads) {
    const std::lock_guard lock(mutex);
    calls.clear();
    wanted = distinct_threads;
    timed_out = false;
  }
};

ThreadSpy& spy() {
  static ThreadSpy instance;
  return instance;
}

std::size_t distinct(std::vector<std::thread::id> ids) {
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

ValueVector spy_kernel(Span x) {
  ThreadSpy& s = spy();
  std::unique_lock lock(s.mutex);
  s.calls.push_back(std::this_thread::get_id());
  s.arrived.notify_all();
  if (!s.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return distinct(s.calls) >= s.wanted; })) {
    s.timed_out = true;
  }
  return kernel_abs(x);
}

// abs(x) through spy_kernel; not registered, so that it cannot meet a real abs node.
NodeRef spy_node(const NodeRef& x) {
  Node node = Node::new_(NodeType(NodeTag::abs, &spy_kernel), x.lock()->instruments, share_values({}));
  node.children.push_back(x);
  return NodeRef::wrap(std::move(node));
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(FactorEngineConstruction, RefusesAnEmptySetAndNullRoots) {
  EXPECT_THROW(FactorEngine({}, 1), MissingValueFailure);
  EXPECT_FAILURE(Failure, FactorEngine({{"x", NodeRef()}}, 1), "FactorEngine: null root for factor 'x'");
}

TEST(FactorEngineConstruction, CountsPathsRecordsLookbacksAndAddsUpOverEngines) {
  const NodeRef x = data("counts/x", {"a"}, {1});
  const NodeRef y = counter(x, 5);
  const NodeRef sum = make_add(y, y);
  const NodeRef chain = counter(y, 3);
  const Factors factors = {{"sum", sum}, {"y", y}, {"chain", chain}, {"x", x}};

  FactorEngine first(factors, 1);
  // Paths from the roots: sum 1; y 2 (through sum) + 1 + 1 (through chain); x one per
  // path to y, plus its own factor.
  EXPECT_EQ(use_count(sum), 1u);
  EXPECT_EQ(use_count(chain), 1u);
  EXPECT_EQ(use_count(y), 4u);
  EXPECT_EQ(use_count(x), 5u);

  std::vector<std::pair<std::string, std::int64_t>> lookbacks;
  for (const FactorLookback& f : first.factor_lookback()) lookbacks.emplace_back(f.name, f.lookback);
  std::sort(lookbacks.begin(), lookbacks.end());
  EXPECT_EQ(lookbacks, (std::vector<std::pair<std::string, std::int64_t>>{
                           {"chain", 8}, {"sum", 5}, {"x", 0}, {"y", 5}}));

  FactorEngine second(factors, 1);
  EXPECT_EQ(use_count(y), 8u);
  EXPECT_EQ(use_count(x), 10u);
}

TEST(FactorEngineConstruction, RepeatedNameKeepsOnePlaceAndTheLastRoot) {
  const NodeRef x = data("repeated/x", {"a"}, {-3});
  const NodeRef first = make_abs(x);
  const NodeRef last = make_sign(x);
  FactorEngine engine({{"f", first}, {"g", x}, {"f", last}}, 1);
  EXPECT_EQ(use_count(first), 0u);
  EXPECT_EQ(use_count(last), 1u);
  const std::vector<FactorValues> result = engine.compute();
  EXPECT_EQ(names_of(result), (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(values_of(result, "f"), ValueVector{-1});
}

TEST(FactorEngineConstruction, StartsTheRequestedWorkersUpToTheLimitAndStopsThemWhenDropped) {
  struct Case {
    std::uint64_t requested;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, std::min<std::size_t>(processors(), 256)},
      {1, 1},
      {2, 2},
      {8, 8},
      {256, 256},
      {257, 256},
      {std::uint64_t{1} << 31, 256},
      {std::numeric_limits<std::uint64_t>::max(), 256},
  };
  for (const Case& c : cases) {
    const std::string tag = "threads/" + std::to_string(c.requested);
    const NodeRef x = data(tag + "/x", {"a", "b"}, {1, 2});
    const NodeRef y = data(tag + "/y", {"a", "b"}, {10, 20});
    const std::size_t before = settled_thread_count();
    {
      FactorEngine engine({{"sum", make_add(x, y)}, {"product", make_mul(x, y)}}, c.requested);
      EXPECT_EQ(engine.worker_count(), c.expected) << c.requested;
      EXPECT_EQ(thread_count(), before + c.expected) << c.requested;
      engine.update_factor_list(0, 0);
      const std::vector<FactorValues> result = engine.compute();
      EXPECT_EQ(values_of(result, "sum"), (ValueVector{11, 22})) << c.requested;
      EXPECT_EQ(values_of(result, "product"), (ValueVector{10, 40})) << c.requested;
    }
    EXPECT_EQ(thread_count_once_down_to(before), before) << c.requested;
  }
}

// Each root's kernel waits until as many distinct threads as can run at once have
// arrived: with n workers, n roots are only evaluated if n threads take them together.
TEST(FactorEngineConstruction, WorkersEvaluateTheRootsAndTheCallerNone) {
  struct Case {
    std::uint64_t workers;
    std::size_t roots;
  };
  for (const Case c : {Case{1, 3}, Case{3, 3}, Case{8, 8}, Case{4, 9}}) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.roots) + " roots");
    const std::string tag = "spy/" + std::to_string(c.workers) + "/" + std::to_string(c.roots);
    Factors factors;
    for (std::size_t i = 0; i < c.roots; ++i) {
      factors.emplace_back(std::to_string(i) + "f", spy_node(data(tag + "/" + std::to_string(i), {"a"}, {-1.0 * i})));
    }
    FactorEngine engine(factors, c.workers);
    engine.update_factor_list(0, 0);
    ThreadSpy& s = spy();
    s.start(std::min<std::size_t>(c.workers, c.roots));
    const std::vector<FactorValues> result = engine.compute();
    for (std::size_t i = 0; i < c.roots; ++i) {
      EXPECT_EQ(values_of(result, std::to_string(i) + "f"), ValueVector{1.0 * i});
    }
    const std::lock_guard lock(s.mutex);
    EXPECT_FALSE(s.timed_out);
    EXPECT_EQ(s.calls.size(), c.roots);
    EXPECT_EQ(distinct(s.calls), std::min<std::size_t>(c.workers, c.roots));
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), std::this_thread::get_id()), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Selection

TEST(FactorEngineSelection, LookbackPlusChunkAgainstCurrentWithWrapping) {
  const NodeRef x = data("select/x", {"a"}, {1});
  // Look-backs 0, 5 and 8; the selection keeps factor order.
  FactorEngine engine({{"zero", make_abs(x)}, {"five", counter(x, 5)}, {"eight", counter(x, 8)}}, 1);
  using Names = std::vector<std::string>;
  struct Case {
    std::int64_t current;
    std::int64_t chunk;
    Names selected;
  };
  const Case cases[] = {
      {8, 0, {"eight"}},                  // equal is selected
      {10, 4, {"eight"}},                 // five is short by one
      {9, 4, {"five", "eight"}},
      {-3, -3, {"zero", "five", "eight"}},  // negative arguments
      {-3, -4, {"five", "eight"}},
      {0, kMax, {"zero"}},                // 5 + max wraps below zero
      {kMax, kMax, {"zero"}},
      {kMin, kMin, {"zero", "five", "eight"}},
      {kMin + 1, kMin, {"five", "eight"}},
      {9, 0, {}},
  };
  for (const Case& c : cases) {
    engine.update_factor_list(c.current, c.chunk);
    EXPECT_EQ(engine.factor_list(), c.selected) << c.current << " " << c.chunk;
    EXPECT_EQ(engine.eval_list().size(), c.selected.size()) << c.current << " " << c.chunk;
  }
}

TEST(FactorEngineSelection, DataFactorIsListedButNotEvaluatedByThePool) {
  const NodeRef price = data("datafactor/price", {"a", "b"}, {1, 2});
  const NodeRef doubled = make_mul_scalar(price, 2.0);
  FactorEngine engine({{"price", price}, {"doubled", doubled}}, 4);
  engine.update_factor_list(0, 0);
  EXPECT_EQ(engine.factor_list().size(), 2u);
  ASSERT_EQ(engine.eval_list().size(), 1u);
  EXPECT_TRUE(engine.eval_list()[0].same_node(doubled));

  std::vector<FactorValues> result = engine.compute();
  EXPECT_EQ(values_of(result, "price"), (ValueVector{1, 2}));
  price.lock()->set_value(share_values({5, 6}));
  result = engine.compute();
  EXPECT_EQ(values_of(result, "price"), (ValueVector{5, 6}));
  EXPECT_EQ(values_of(result, "doubled"), (ValueVector{10, 12}));
}

TEST(FactorEngineSelection, SameNodeUnderTwoNamesIsEvaluatedOncePerTick) {
  const NodeRef x = data("twonames/x", {"a", "b"}, {1, 2});
  const NodeRef n = counter(x, 0);
  FactorEngine engine({{"first", n}, {"second", n}}, 8);
  EXPECT_EQ(use_count(n), 2u);
  engine.update_factor_list(0, 0);
  EXPECT_EQ(engine.eval_list().size(), 1u);
  for (double tick = 1; tick <= 3; ++tick) {
    const std::vector<FactorValues> result = engine.compute();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(values_of(result, "first"), (ValueVector{tick, tick}));
    EXPECT_EQ(values_of(result, "second"), (ValueVector{tick, tick}));
  }
}

TEST(FactorEngineSelection, SubExpressionFirstThenEqualCountsInFactorOrder) {
  const NodeRef x = data("order/x", {"a"}, {4});
  const NodeRef y = data("order/y", {"a"}, {-1});
  const NodeRef inner = make_abs(x);
  const NodeRef outer = make_log(inner);
  const NodeRef other = make_sign(y);
  FactorEngine engine({{"outer", outer}, {"other", other}, {"inner", inner}, {"y", y}}, 2);
  engine.update_factor_list(0, 0);

  std::vector<NodeRef> expected = {inner};
  for (const std::string& name : engine.factor_list()) {
    if (name == "outer") expected.push_back(outer);
    if (name == "other") expected.push_back(other);
  }
  ASSERT_EQ(engine.eval_list().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(engine.eval_list()[i].same_node(expected[i])) << i;
  }
}

TEST(FactorEngineSelection, PoisonedRootKeepsTheNewNamesAndEmptiesTheEvaluationList) {
  const NodeRef three = data("poisonselect/three", {"a", "b", "c"}, {1, 2, 3});
  const NodeRef two = data("poisonselect/two", {"a", "b"}, {1, 2});
  const NodeRef good = make_abs(three);
  const NodeRef bad = make_sub(three, two);
  FactorEngine engine({{"good", good}, {"bad", bad}}, 2);
  engine.update_factor_list(0, 0);
  ASSERT_EQ(engine.eval_list().size(), 2u);

  EXPECT_THROW(bad.lock()->eval(), Failure);
  ASSERT_TRUE(bad.poisoned());
  EXPECT_THROW(engine.update_factor_list(-1, 0), PoisonedLockFailure);
  EXPECT_EQ(engine.factor_list().size(), 2u);
  EXPECT_TRUE(engine.eval_list().empty());
}

// ---------------------------------------------------------------------------------------
// Evaluation

// A few dozen element-wise factors over three data nodes, most of them sharing
// sub-expressions, a shared streaming counter among them. Built once per prefix, so
// that two engines can run the same graphs without sharing nodes.
// Cross-sections of values drawn uniformly from [0.5, 2), from a fixed seed.
class RandomCrossSections {
 public:
  RandomCrossSections(std::uint64_t seed, std::size_t instruments) : rng_(seed), instruments_(instruments) {}
  ValueVector operator()() {
    ValueVector v(instruments_);
    for (double& x : v) x = value_(rng_);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> value_{0.5, 2.0};
  std::size_t instruments_;
};

struct SharedGraph {
  NodeRef a, b, c, count;
  Factors factors;

  SharedGraph(const std::string& prefix, std::size_t instruments) {
    InstrumentList names;
    for (std::size_t i = 0; i < instruments; ++i) names.push_back(std::to_string(i) + "i");
    a = data(prefix + "/a", names, {});
    b = data(prefix + "/b", names, {});
    c = data(prefix + "/c", names, {});
    const NodeRef ab = make_add(a, b);
    count = counter(ab, 2);
    std::vector<NodeRef> pool = {a, b, c, ab, make_mul(ab, c), count};
    for (std::size_t i = 0; i < 48; ++i) {
      const NodeRef& u = pool[(i * 5 + 1) % pool.size()];
      const NodeRef& v = pool[(i * 7 + 3) % pool.size()];
      NodeRef f;
      switch (i % 6) {
        case 0: f = make_add(u, v); break;
        case 1: f = make_sub(u, v); break;
        case 2: f = make_mul(u, v); break;
        case 3: f = make_div(u, make_add_scalar(v, 1.0)); break;
        case 4: f = make_csdemean(make_sub(u, v)); break;
        default: f = make_fillna(make_gt(u, v), u); break;
      }
      pool.push_back(f);
      factors.emplace_back(std::to_string(i) + "f", f);
    }
    factors.emplace_back("count", count);
    factors.emplace_back("a", a);
  }

  void store(const ValueVector& va, const ValueVector& vb, const ValueVector& vc) const {
    a.lock()->set_value(share_values(va));
    b.lock()->set_value(share_values(vb));
    c.lock()->set_value(share_values(vc));
  }
};

TEST(FactorEngineCompute, ParallelTicksMatchASingleThreadAndEvaluateSharedNodesOnce) {
  constexpr std::size_t kInstruments = 64;
  const SharedGraph serial_graph("parallel/serial", kInstruments);
  const SharedGraph parallel_graph("parallel/parallel", kInstruments);
  FactorEngine serial(serial_graph.factors, 1);
  FactorEngine parallel(parallel_graph.factors, 8);

  RandomCrossSections draw(20240611, kInstruments);
  for (int tick = 1; tick <= 24; ++tick) {
    // No selection at first (everything on the calling thread), then only the factors
    // that use the counter (look-back 2), then all of them.
    if (tick == 2) {
      serial.update_factor_list(2, 0);
      parallel.update_factor_list(2, 0);
      ASSERT_FALSE(parallel.eval_list().empty());
      ASSERT_LT(parallel.factor_list().size(), parallel.factor_count());
    }
    if (tick == 3) {
      serial.update_factor_list(0, 0);
      parallel.update_factor_list(0, 0);
    }
    const ValueVector va = draw(), vb = draw(), vc = draw();
    serial_graph.store(va, vb, vc);
    parallel_graph.store(va, vb, vc);

    const std::vector<FactorValues> want = serial.compute();
    const std::vector<FactorValues> got = parallel.compute();
    ASSERT_EQ(got.size(), parallel_graph.factors.size());
    ASSERT_EQ(names_of(got), names_of(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_bits(*got[i].values, *want[i].values)) << "tick " << tick << " " << got[i].name;
    }
    EXPECT_EQ(values_of(got, "count"), ValueVector(kInstruments, tick)) << "tick " << tick;
    EXPECT_EQ(values_of(got, "a"), va);
    EXPECT_EQ(marked_below(parallel_graph.factors), std::vector<std::string>{}) << "tick " << tick;
  }
}

TEST(FactorEngineCompute, EveryFactorHasAResultAndUnselectedOnesStillAdvance) {
  const NodeRef x = data("unselected/x", {"a", "b"}, {1, 2});
  const NodeRef slow = counter(x, 1);
  const NodeRef deep = counter(x, 4);
  FactorEngine engine({{"slow", slow}, {"deep", deep}, {"x", x}}, 4);
  std::vector<std::string> order;
  for (const FactorLookback& f : engine.factor_lookback()) order.emplace_back(f.name);

  for (double tick = 1; tick <= 3; ++tick) {
    if (tick == 2) engine.update_factor_list(4, 0);  // deep only
    const std::vector<FactorValues> result = engine.compute();
    EXPECT_EQ(names_of(result), order);
    EXPECT_EQ(values_of(result, "slow"), (ValueVector{tick, tick}));
    EXPECT_EQ(values_of(result, "deep"), (ValueVector{tick, tick}));
    EXPECT_EQ(values_of(result, "x"), (ValueVector{1, 2}));
  }
  EXPECT_EQ(engine.factor_list(), std::vector<std::string>{"deep"});
}

TEST(FactorEngineCompute, NodeFailureReachesTheCallerAndEndsTheTick) {
  // How the tick is asked for: compute(), or compute(on_ready) with a receiver that
  // takes the values, or one that throws at its first call (the node failure wins).
  enum class Receiver { none, quiet, throwing };
  struct Case {
    std::uint64_t n_threads;
    bool in_pool;  // the failing factor is selected, so it fails in the parallel phase
    Receiver receiver;
  };
  const Case cases[] = {
      {1, true, Receiver::none},     {8, true, Receiver::none},     {1, false, Receiver::none},
      {8, false, Receiver::none},    {1, true, Receiver::quiet},    {8, true, Receiver::quiet},
      {1, false, Receiver::quiet},   {8, false, Receiver::quiet},   {1, true, Receiver::throwing},
      {8, true, Receiver::throwing},
  };
  for (const Case c : cases) {
    const std::string tag = "failure/" + std::to_string(c.n_threads) + (c.in_pool ? "/pool/" : "/caller/") +
                            std::to_string(static_cast<int>(c.receiver));
    SCOPED_TRACE(tag);
    const NodeRef three = data(tag + "/three", {"a", "b", "c"}, {1, 2, 3});
    const NodeRef two = data(tag + "/two", {"a", "b"}, {1, 2});
    const NodeRef good = counter(make_abs(three), 2);    // look-back 2
    const NodeRef inner = counter(three, 1);
    const NodeRef bad = make_add(inner, two);            // look-back 1, lengths 3 and 2
    const NodeRef idle = counter(make_sign(three), 0);   // look-back 0, never selected
    FactorEngine engine({{"idle", idle}, {"good", good}, {"bad", bad}}, c.n_threads);
    engine.update_factor_list(c.in_pool ? 1 : 2, 0);
    auto tick = [&] {
      if (c.receiver == Receiver::none) {
        static_cast<void>(engine.compute());
        return;
      }
      engine.compute([&](std::size_t, const SharedValues&) {
        if (c.receiver == Receiver::throwing) throw std::runtime_error("receiver full");
      });
    };

    EXPECT_FAILURE(Failure, tick(), "Two vectors are not equal in length!");
    EXPECT_TRUE(bad.poisoned());
    EXPECT_FALSE(inner.poisoned() || good.poisoned() || idle.poisoned() || three.poisoned());
    // No reset ran: what was evaluated before the failure keeps its mark.
    EXPECT_TRUE(inner.lock()->evaluated);
    if (c.in_pool) {
      // The collection phase did not run either: the unselected counter was never fed.
      EXPECT_TRUE(idle.lock()->state->as_any<RecordingOperator>()->rolling_window.empty());
    } else {
      EXPECT_TRUE(good.lock()->evaluated);
    }
    EXPECT_THROW(tick(), PoisonedLockFailure);
  }
}

// The only root fails, on whichever worker takes it, as the last call of every job: the
// caller must see the failure every time, never an empty success, whether it waits
// (compute()) or polls (compute(on_ready)).
TEST(FactorEngineCompute, FailureOfTheLastRootReachesTheCallerEveryTime) {
  const NodeRef three = data("lastfailure/three", {"a", "b", "c"}, {1, 2, 3});
  const NodeRef two = data("lastfailure/two", {"a", "b"}, {1, 2});
  FactorEngine engine({{"bad", make_add(three, two)}}, 8);
  engine.update_factor_list(0, 0);
  EXPECT_FAILURE(Failure, engine.compute(), "Two vectors are not equal in length!");
  std::size_t handed = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      EXPECT_FAILURE(PoisonedLockFailure, engine.compute(), PoisonedLockFailure().what()) << i;
    } else {
      EXPECT_FAILURE(PoisonedLockFailure, engine.compute([&](std::size_t, const SharedValues&) { ++handed; }),
                     PoisonedLockFailure().what())
          << i;
    }
  }
  EXPECT_EQ(handed, 0u);
}

// ---------------------------------------------------------------------------------------
// Values handed over during the tick

// compute(on_ready) collected by factor: the values each factor was handed, and how
// often it was. Every call must come from the calling thread.
struct Handed {
  std::vector<SharedValues> values;
  std::vector<int> calls;
};

Handed compute_handing_over(FactorEngine& engine) {
  Handed out{std::vector<SharedValues>(engine.factor_count()), std::vector<int>(engine.factor_count(), 0)};
  const std::thread::id caller = std::this_thread::get_id();
  engine.compute([&](std::size_t factor, const SharedValues& values) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++out.calls.at(factor);
    out.values.at(factor) = values;
  });
  return out;
}

void expect_same_tick(const Handed& got, const std::vector<FactorValues>& want, const std::string& where) {
  ASSERT_EQ(got.values.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.calls[i], 1) << where << " " << want[i].name;
    ASSERT_TRUE(got.values[i]) << where << " " << want[i].name;
    EXPECT_TRUE(same_bits(*got.values[i], *want[i].values)) << where << " " << want[i].name;
  }
}

// abs(x) as a node of its own, left out of the registry: the key of make_abs(x), but
// another node.
NodeRef unregistered_abs(const NodeRef& x) {
  Node node = Node::new_(NodeType(NodeTag::abs, &kernel_abs), x.lock()->instruments, share_values({}));
  node.children.push_back(x);
  return NodeRef::wrap(std::move(node));
}

// The shared graph of the evaluation tests, and besides it the counter under a second
// name (a root shared by two factors), abs of the counter, and abs of the counter as a
// node of its own (same key: evaluated after the parallel phase, as a factor outside the
// evaluation list).
Factors with_shared_roots(const SharedGraph& g) {
  Factors factors = g.factors;
  factors.emplace_back("count again", g.count);
  factors.emplace_back("abs count", make_abs(g.count));
  factors.emplace_back("abs count, own node", unregistered_abs(g.count));
  return factors;
}

TEST(FactorEngineOnReady, EveryFactorOnceOnTheCallingThreadWithTheValuesOfCompute) {
  constexpr std::size_t kInstruments = 64;
  for (const std::uint64_t n_threads : {1u, 8u}) {
    const std::string prefix = "onready/" + std::to_string(n_threads);
    SCOPED_TRACE(prefix);
    const SharedGraph reference_graph(prefix + "/reference", kInstruments);
    const SharedGraph graph(prefix + "/handed", kInstruments);
    const Factors factors = with_shared_roots(graph);
    FactorEngine reference(with_shared_roots(reference_graph), n_threads);
    FactorEngine engine(factors, n_threads);

    RandomCrossSections draw(20240612, kInstruments);
    for (int tick = 1; tick <= 12; ++tick) {
      // Nothing selected at first (every factor after the parallel phase), then the
      // factors over the counter, then all.
      if (tick == 2 || tick == 3) {
        reference.update_factor_list(tick == 2 ? 2 : 0, 0);
        engine.update_factor_list(tick == 2 ? 2 : 0, 0);
        ASSERT_FALSE(engine.eval_list().empty());
        ASSERT_EQ(engine.factor_list().size() < engine.factor_count(), tick == 2);
        for (const NodeRef& root : engine.eval_list()) ASSERT_FALSE(root.same_node(factors.back().second));
      }
      const ValueVector va = draw(), vb = draw(), vc = draw();
      reference_graph.store(va, vb, vc);
      graph.store(va, vb, vc);

      const std::vector<FactorValues> want = reference.compute();
      const Handed got = compute_handing_over(engine);
      expect_same_tick(got, want, "tick " + std::to_string(tick));
      // "count again": fed once per tick, although two factors have it.
      EXPECT_EQ(*got.values[engine.factor_count() - 3], ValueVector(kInstruments, tick)) << "tick " << tick;
      EXPECT_EQ(marked_below(factors), std::vector<std::string>{}) << "tick " << tick;
    }
  }
}

// A kernel that waits (up to 10 s) until the gate is opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  bool timed_out = false;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

ValueVector gated_kernel(Span x) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (!g.opened.wait_for(lock, std::chrono::seconds(10), [&] { return g.open; })) g.timed_out = true;
  return kernel_abs(x);
}

// sign(x), slow enough that a caller waiting for it has stopped spinning and sleeps.
ValueVector slow_kernel(Span x) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return kernel_sign(x);
}

NodeRef node_of_its_own(NodeTag tag, UnaryKernel kernel, const NodeRef& x) {
  Node node = Node::new_(NodeType(tag, kernel), x.lock()->instruments, share_values({}));
  node.children.push_back(x);
  return NodeRef::wrap(std::move(node));
}

// The second root cannot finish before the caller has been handed the first: on one
// worker it runs after the first, on eight beside it, and in both the caller must take
// the first root's values while the pool is still busy. The first is slow, so that the
// caller is asleep when it ends and must be woken for it.
TEST(FactorEngineOnReady, ARootIsHandedOverWhileTheWorkersStillRun) {
  for (const std::uint64_t n_threads : {1u, 8u}) {
    const std::string tag = "onready/gate/" + std::to_string(n_threads);
    SCOPED_TRACE(tag);
    const NodeRef x = data(tag + "/x", {"a", "b"}, {-1, 2});
    const NodeRef first = node_of_its_own(NodeTag::sign, &slow_kernel, x);
    const NodeRef second = node_of_its_own(NodeTag::abs, &gated_kernel, x);
    FactorEngine engine({{"first", first}, {"second", second}, {"x", x}}, n_threads);
    engine.update_factor_list(0, 0);
    ASSERT_EQ(engine.eval_list().size(), 2u);
    ASSERT_TRUE(engine.eval_list()[0].same_node(first));
    {
      const std::lock_guard lock(gate().mutex);
      gate().open = false;
      gate().timed_out = false;
    }
    std::vector<std::size_t> order;
    engine.compute([&](std::size_t factor, const SharedValues& values) {
      order.push_back(factor);
      if (factor == 0) {
        EXPECT_EQ(*values, (ValueVector{-1, 1}));
        {
          const std::lock_guard lock(gate().mutex);
          gate().open = true;
        }
        gate().opened.notify_all();
      }
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    const std::lock_guard lock(gate().mutex);
    EXPECT_FALSE(gate().timed_out);
  }
}

struct ReceiverFull {};

// A receiver that throws, at its first call (during the parallel phase) or its last (the
// data factor, after it): it hears nothing more, its exception reaches the caller, and
// the marks are cleared, so that the next tick gives what an engine that never saw the
// failure gives. With nothing selected every factor is read after the parallel phase:
// those read after the failure must still be evaluated, or the counter misses a tick.
TEST(FactorEngineOnReady, ThrowingReceiverIsNotCalledAgainAndTheNextTickIsRight) {
  constexpr std::size_t kInstruments = 16;
  struct Case {
    std::uint64_t n_threads;
    bool first;  // throws at its first call, else at its last
    std::int64_t current_lookback;  // 0 selects every factor, 100 none
  };
  for (const Case c : {Case{1, true, 0}, Case{8, true, 0}, Case{1, false, 0}, Case{8, false, 0}, Case{1, true, 100},
                       Case{8, true, 100}}) {
    const std::string prefix = "onready/throwing/" + std::to_string(c.n_threads) + (c.first ? "/first" : "/last") +
                               "/" + std::to_string(c.current_lookback);
    SCOPED_TRACE(prefix);
    const SharedGraph reference_graph(prefix + "/reference", kInstruments);
    const SharedGraph graph(prefix + "/handed", kInstruments);
    FactorEngine reference(reference_graph.factors, c.n_threads);
    FactorEngine engine(graph.factors, c.n_threads);
    reference.update_factor_list(c.current_lookback, 0);
    engine.update_factor_list(c.current_lookback, 0);
    const std::size_t throw_at = c.first ? 0 : engine.factor_count() - 1;

    ValueVector va(kInstruments), vb(kInstruments), vc(kInstruments);
    for (int tick = 1; tick <= 3; ++tick) {
      for (std::size_t i = 0; i < kInstruments; ++i) {
        va[i] = 1.5 + 0.1 * i + tick;  // a + b never 13, which the counter refuses
        vb[i] = 0.5 * i - tick;
        vc[i] = 2.0 - 0.25 * i * tick;
      }
      reference_graph.store(va, vb, vc);
      graph.store(va, vb, vc);
      const std::vector<FactorValues> want = reference.compute();
      if (tick == 2) {
        std::size_t calls = 0;
        EXPECT_THROW(engine.compute([&](std::size_t, const SharedValues&) {
          if (calls++ == throw_at) throw ReceiverFull{};
        }),
                     ReceiverFull);
        EXPECT_EQ(calls, throw_at + 1);
        EXPECT_EQ(marked_below(graph.factors), std::vector<std::string>{});
      } else {
        expect_same_tick(compute_handing_over(engine), want, "tick " + std::to_string(tick));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Fork (kept apart from the FactorEngine suites: ThreadSanitizer refuses a child that
// starts threads after a fork of a process with threads)

// The threads of this process, waited for (up to ten seconds) until there are `n`: the
// workers of engines dropped by earlier tests may still be on their way out, and a fork
// that copies a thread inside the allocator leaves the child with that lock taken for
// ever under an allocator that does not reset it (AddressSanitizer's).
std::size_t threads_after_waiting_for(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    const auto count = static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
    if (count == n || std::chrono::steady_clock::now() > deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The parent's workers are at every stage of finishing a tick when it forks: the child
// must neither wait for them nor touch what they held, and must still compute.
TEST(EngineInForkedChild, InheritedAndNewEnginesComputeInEveryChild) {
  const NodeRef x = data("fork/x", {"a", "b", "c"}, {1, -2, 3});
  const NodeRef y = data("fork/y", {"a", "b", "c"}, {4, 5, -6});
  Factors factors;
  for (std::size_t i = 0; i < 8; ++i) {
    factors.emplace_back(std::to_string(i) + "f", make_add(make_mul_scalar(x, 1.0 + i), i % 2 ? y : x));
  }
  FactorEngine engine(factors, 4);
  engine.update_factor_list(0, 0);
  const std::vector<FactorValues> expected = engine.compute();
  ASSERT_EQ(threads_after_waiting_for(1 + 4), 1 + 4);
  auto same = [&](const std::vector<FactorValues>& got) {
    if (got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].name != expected[i].name || !same_bits(*got[i].values, *expected[i].values)) return false;
    }
    return true;
  };

  int hung = 0, wrong = 0;
  for (int trial = 0; trial < 50; ++trial) {
    static_cast<void>(engine.compute());
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      bool ok = same(engine.compute());
      FactorEngine fresh(factors, 3);
      fresh.update_factor_list(0, 0);
      ok = ok && same(fresh.compute()) && same(engine.compute());
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++hung;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++wrong;
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(wrong, 0);
}

// A child whose new workers could not be started once crashed at its next compute().
// Here the child drops to an unprivileged user, whose thread count a soft RLIMIT_NPROC
// of 1 then binds (root is exempt from the limit): every compute() is refused with the
// same failure and touches no node; once the limit is raised, compute() starts the
// workers and gives the parent's values. The child reports the first step that went
// wrong in its exit status; a crash shows as a signal.
TEST(EngineInForkedChild, WorkersThatCannotStartAreTriedAgainAtEveryCompute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to drop to a user that RLIMIT_NPROC binds";
  const NodeRef x = data("fork/limited/x", {"a", "b", "c"}, {1, -2, 3});
  const NodeRef streaming = make_shift(x, 1);
  Factors factors;
  for (std::size_t i = 0; i < 4; ++i) factors.emplace_back("f" + std::to_string(i), make_mul_scalar(streaming, i + 1.0));
  FactorEngine engine(factors, 4);
  engine.update_factor_list(0, 0);
  static_cast<void>(engine.compute());
  ASSERT_EQ(threads_after_waiting_for(1 + 4), 1 + 4);
  x.lock()->set_value(share_values({5, 6, 7}));
  // What the next tick gives: the shift then shows the first tick's values.
  const ValueVector want = {2, -4, 6};

  enum Step : int { kDropped = 10, kLimited, kRefused, kRefusedAgain, kUntouched, kComputed, kComputedAgain };
  // Looked up before the fork: the child of a process with threads must not enter the
  // name service, whose locks another thread may have held at the fork.
  const passwd* nobody = getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(kDropped);
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) _exit(kLimited);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 1;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(kLimited);

    const std::string prefix = "operation failed: cannot start the worker pool: ";
    std::string first;
    try {
      static_cast<void>(engine.compute());
      _exit(kRefused);
    } catch (const OperationFailure& e) {
      first = e.what();
    }
    if (first.rfind(prefix, 0) != 0 || first.size() == prefix.size()) _exit(kRefused);
    try {
      static_cast<void>(engine.compute());
      _exit(kRefusedAgain);
    } catch (const OperationFailure& e) {
      if (e.what() != first) _exit(kRefusedAgain);
    }
    // No node was touched: no mark set, the shift not fed.
    if (!marked_below(factors).empty()) _exit(kUntouched);

    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(kLimited);
    try {
      const std::vector<FactorValues> got = engine.compute();
      if (!same_bits(values_of(got, "f1"), want)) _exit(kComputed);
      if (!same_bits(*engine.compute()[3].values, ValueVector{20, 24, 28})) _exit(kComputedAgain);
    } catch (...) {
      _exit(kComputed);
    }
    _exit(0);
  }
  int status = 0;
  // Generous: under the sanitizers on a loaded machine the child's four ticks are slow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the first step that went wrong (see Step)";
}

}  // namespace
}  // namespace tarq
