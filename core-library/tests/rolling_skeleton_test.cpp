#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "test_operators.hpp"

namespace tarq {
namespace {

using testing::PairOperator;
using testing::RecordingOperator;

SharedInstruments names(std::initializer_list<const char*> list) {
  InstrumentList v;
  for (const char* n : list) v.emplace_back(n);
  return share_instruments(std::move(v));
}

TEST(RollingSkeleton, AbsentInstrumentsAreFedNaNAndResumeOnReturn) {
  RecordingOperator op;
  const auto ab = names({"a", "b"});
  const auto a = names({"a"});
  op.compute(ab, std::vector{1.0, 2.0});
  EXPECT_EQ(op.compute(a, std::vector{3.0}), (ValueVector{2.0}));
  op.compute(a, std::vector{4.0});
  EXPECT_EQ(op.compute(ab, std::vector{5.0, 6.0}), (ValueVector{4.0, 4.0}));

  EXPECT_EQ(op.seen("a"), (std::vector{1.0, 3.0, 4.0, 5.0}));
  const auto& b = op.seen("b");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], 2.0);
  EXPECT_TRUE(std::isnan(b[1]) && std::isnan(b[2]));
  EXPECT_EQ(b[3], 6.0);
}

TEST(RollingSkeleton, ShortValueVectorLeavesTrailingInstrumentsAlone) {
  RecordingOperator op;
  const auto abc = names({"a", "b", "c"});
  op.compute(abc, std::vector{1.0, 2.0, 3.0});
  // c is listed but has no value: no output, not fed, not absent either.
  EXPECT_EQ(op.compute(abc, std::vector{4.0, 5.0}), (ValueVector{2.0, 2.0}));
  EXPECT_EQ(op.seen("c"), (std::vector{3.0}));
  // A name first seen beyond the values gets no state at all.
  const auto abd = names({"a", "b", "d"});
  op.compute(abd, std::vector{6.0, 7.0});
  EXPECT_EQ(op.rolling_window.contains("d"), false);
  // A longer value vector has its surplus ignored.
  EXPECT_EQ(op.compute(names({"a"}), std::vector{8.0, 9.0}).size(), 1u);
}

TEST(RollingSkeleton, DuplicateNameIsFedTwiceInListOrder) {
  RecordingOperator op;
  EXPECT_EQ(op.compute(names({"a", "a"}), std::vector{1.0, 2.0}), (ValueVector{1.0, 2.0}));
  EXPECT_EQ(op.seen("a"), (std::vector{1.0, 2.0}));
}

TEST(RollingSkeleton, OperatorsWithoutAbsentFeedingLeaveAbsentStatesUntouched) {
  RecordingOperator op(/*feed_absent=*/false);
  op.compute(names({"a", "b"}), std::vector{1.0, 2.0});
  op.compute(names({"a"}), std::vector{3.0});
  EXPECT_EQ(op.seen("b"), (std::vector{2.0}));
}

TEST(RollingSkeleton, TwoInputsFeedPairsAndAbsentGetsNaNOnBoth) {
  PairOperator op;
  const auto ab = names({"a", "b"});
  EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}, std::vector{10.0}), (ValueVector{11.0}));
  op.compute(names({"b"}), std::vector{3.0}, std::vector{30.0});
  op.settle();
  const auto& a = op.rolling_window.at("a").seen;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(std::isnan(a[1].first) && std::isnan(a[1].second));
}

TEST(RollingSkeleton, CalcFreqGateFeedsEveryThirdCallAndReportsOtherwise) {
  RecordingOperator op(true, /*calc_freq=*/3);
  const auto ab = names({"a", "b"});
  const auto abc = names({"a", "b", "c"});
  std::vector<ValueVector> out;
  out.push_back(op.compute(ab, std::vector{1.0, 2.0}));        // call 1: fed
  out.push_back(op.compute(abc, std::vector{9.0}));            // call 2: reports, all listed
  out.push_back(op.compute(ab, std::vector{9.0, 9.0}));        // call 3: reports
  out.push_back(op.compute(abc, std::vector{4.0, 5.0, 6.0}));  // call 4: fed
  EXPECT_EQ(out[0], (ValueVector{1.0, 1.0}));
  ASSERT_EQ(out[1].size(), 3u);  // the whole list, though one value was given
  EXPECT_EQ(out[1][0], 1.0);
  EXPECT_TRUE(std::isnan(out[1][2]));  // c first seen on a report call: an empty state
  EXPECT_EQ(out[2], (ValueVector{1.0, 1.0}));
  EXPECT_EQ(out[3], (ValueVector{2.0, 2.0, 1.0}));
  EXPECT_EQ(op.seen("a"), (std::vector{1.0, 4.0}));
  EXPECT_EQ(op.calc_count, 4u);
}

TEST(RollingSkeleton, CalcFreqZeroFailsAfterCountingTheCall) {
  RecordingOperator op(true, /*calc_freq=*/0);
  EXPECT_FAILURE(Failure, op.compute(names({"a"}), std::vector{1.0}), "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(op.calc_count, 1u);
  EXPECT_TRUE(op.rolling_window.empty());
}

TEST(RollingSkeleton, FailureKeepsStatesFedBeforeIt) {
  RecordingOperator op;
  op.compute(names({"a", "b", "c"}), std::vector{1.0, 2.0, 3.0});
  EXPECT_THROW(op.compute(names({"b", "a", "c"}), std::vector{4.0, 13.0, 5.0}), Failure);
  EXPECT_EQ(op.seen("b"), (std::vector{2.0, 4.0}));
  EXPECT_EQ(op.seen("a"), (std::vector{1.0}));
  EXPECT_EQ(op.seen("c"), (std::vector{3.0}));
}

// The per-list cache must give exactly what resolving every name afresh gives. One
// operator sees the same shared list object for runs of ticks; the other gets a new list
// with equal contents every tick.
TEST(RollingSkeleton, SameSharedListGivesTheResultsOfFreshLists) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> universe = {"a", "b", "c", "d", "e", "f"};

  RecordingOperator cached;
  RecordingOperator fresh;
  RecordingOperator gated_cached(true, 2);
  RecordingOperator gated_fresh(true, 2);
  SharedInstruments current;
  for (int tick = 0; tick < 300; ++tick) {
    if (!current || rng() % 8 == 0) {
      InstrumentList list;
      const std::size_t len = rng() % 6;
      for (std::size_t i = 0; i < len; ++i) list.push_back(universe[rng() % universe.size()]);  // duplicates too
      current = share_instruments(std::move(list));
    }
    ValueVector values(current->size() - (current->size() > 0 && rng() % 4 == 0 ? 1 : 0));
    for (double& v : values) v = rng() % 5 == 0 ? kNaN : static_cast<double>(100 + rng() % 100);  // 13 would fail
    const auto copy = share_instruments(*current);

    const ValueVector a = cached.compute(current, values);
    const ValueVector b = fresh.compute(copy, values);
    ASSERT_EQ(a.size(), b.size()) << "tick " << tick;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
    const ValueVector ga = gated_cached.compute(current, values);
    const ValueVector gb = gated_fresh.compute(copy, values);
    ASSERT_EQ(ga.size(), gb.size()) << "tick " << tick;
    for (std::size_t i = 0; i < ga.size(); ++i) ASSERT_TRUE(ga[i] == gb[i] || (std::isnan(ga[i]) && std::isnan(gb[i])));
  }
  ASSERT_EQ(cached.rolling_window.size(), fresh.rolling_window.size());
  fresh.rolling_window.for_each_entry([&](const std::string& name, const testing::Recorder& state) {
    const auto& other = cached.seen(name);
    ASSERT_EQ(other.size(), state.seen.size()) << name;
    for (std::size_t i = 0; i < other.size(); ++i) {
      ASSERT_TRUE(other[i] == state.seen[i] || (std::isnan(other[i]) && std::isnan(state.seen[i])));
    }
  });
}

// A copy owns its states: advancing it over the list the original was last bound to
// must not reach the original's states. A move carries the states along.
TEST(RollingSkeleton, CopiesAdvanceOnlyThemselvesAndMovesKeepTheirStates) {
  const auto ab = names({"a", "b"});
  RecordingOperator original;
  original.compute(ab, std::vector{1.0, 2.0});

  RecordingOperator copy = original;
  EXPECT_EQ(copy.compute(ab, std::vector{3.0, 4.0}), (ValueVector{2.0, 2.0}));
  RecordingOperator assigned;
  assigned.compute(ab, std::vector{7.0, 8.0});
  assigned = original;
  EXPECT_EQ(assigned.compute(ab, std::vector{5.0, 6.0}), (ValueVector{2.0, 2.0}));
  EXPECT_EQ(original.seen("a"), (std::vector{1.0}));
  EXPECT_EQ(copy.seen("a"), (std::vector{1.0, 3.0}));
  EXPECT_EQ(assigned.seen("b"), (std::vector{2.0, 6.0}));

  RecordingOperator moved = std::move(copy);
  EXPECT_EQ(moved.compute(ab, std::vector{9.0, 9.0}), (ValueVector{3.0, 3.0}));
  EXPECT_EQ(moved.seen("a"), (std::vector{1.0, 3.0, 9.0}));
}

// A reset that empties every state between finding the absent instruments and feeding
// (the expanding types' reset), on ticks that reuse the bound list.
TEST(RollingSkeleton, ResetBeforeFeedingEmptiesStatesAndAbsentAreFedAfterIt) {
  RecordingOperator op(true, 1, 0, /*reset_every=*/2);
  const auto a = names({"a"});
  op.compute(names({"a", "b"}), std::vector{1.0, 2.0});
  op.compute(a, std::vector{3.0});
  EXPECT_EQ(op.compute(a, std::vector{4.0}), ValueVector{1.0});  // reset, then fed
  EXPECT_EQ(op.compute(a, std::vector{5.0}), ValueVector{2.0});
  EXPECT_EQ(op.seen("a"), (std::vector{4.0, 5.0}));
  const auto& b = op.seen("b");
  ASSERT_EQ(b.size(), 2u);  // emptied on the third tick, then NaN on the third and fourth
  EXPECT_TRUE(std::isnan(b[0]) && std::isnan(b[1]));
}

// A sum per instrument with a column form whose loads and write-backs a test can make
// fail. Like a form that holds each window once, the columns leave the states hollow
// (NaN) while they hold them, so a read of the states meanwhile shows.
struct ColumnFaults {
  bool refuse_load = false;
  int failing_stores = 0;  // write-backs that throw std::bad_alloc, changing nothing
  int loads = 0;
};

struct Summed;
struct SummedColumns {
  std::shared_ptr<ColumnFaults> faults;
  std::vector<double> sums;
  bool load(std::span<Summed> states);
  void tick(const double* x, double* out) noexcept {
    for (std::size_t i = 0; i < sums.size(); ++i) out[i] = sums[i] += std::isnan(x[i]) ? 0.0 : x[i];
  }
  void report(double* out) const noexcept { std::copy(sums.begin(), sums.end(), out); }
  void store(std::span<Summed> states) const;
};

struct Summed {
  using Columns = SummedColumns;
  double sum = 0.0;
  double update(double x) { return sum += std::isnan(x) ? 0.0 : x; }
  double current() const { return sum; }
};

bool SummedColumns::load(std::span<Summed> states) {
  ++faults->loads;
  if (faults->refuse_load) return false;
  for (Summed& s : states) {
    sums.push_back(s.sum);
    s.sum = kNaN;
  }
  return true;
}

void SummedColumns::store(std::span<Summed> states) const {
  if (faults->failing_stores > 0) {
    --faults->failing_stores;
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < sums.size(); ++i) states[i].sum = sums[i];
}

class SummingOperator : public PerInstrumentOperator<SummingOperator, Summed, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"SummingOperator"};
  explicit SummingOperator(std::uint64_t calc_freq = 1) : calc_freq_(calc_freq) {}

  Summed new_inner() const { return {}; }
  SummedColumns make_columns() const { return SummedColumns{faults, {}}; }
  ValueVector compute(const SharedInstruments& list, std::span<const double> values) override {
    if (!calc_freq_admits(calc_freq_, calc_count_)) return report_current(list);
    return run_skeleton(list, values);
  }
  std::uint64_t lookback() const noexcept override { return 0; }

  double sum(const std::string& name) const { return rolling_window.at(name).sum; }

  std::shared_ptr<ColumnFaults> faults = std::make_shared<ColumnFaults>();

 private:
  std::uint64_t calc_freq_;
  std::uint64_t calc_count_ = 0;
};

// The run takes the column form on the second tick over one list and keeps it while the
// list stays; outside a run the states are read only once the operator has left it.
TEST(RollingSkeleton, TheRunEntersTheColumnFormOverARepeatedListAndLeavesItOverAnother) {
  SummingOperator op;
  const auto ab = names({"a", "b"});
  EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{1.0, 2.0}));
  EXPECT_FALSE(op.in_columns());
  EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{2.0, 4.0}));
  EXPECT_TRUE(op.in_columns());
  EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{3.0, 6.0}));
  EXPECT_EQ(op.faults->loads, 1);

  EXPECT_THROW(op.sum("a"), std::logic_error);
  EXPECT_THROW(op.rolling_window.for_each_entry([](const std::string&, const Summed&) {}), std::logic_error);
  EXPECT_THROW(static_cast<void>(SummingOperator(op)), std::logic_error);
  op.leave_columns();
  EXPECT_FALSE(op.in_columns());
  EXPECT_EQ(op.sum("a"), 3.0);
  EXPECT_EQ(op.sum("b"), 6.0);

  EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{4.0, 8.0}));
  EXPECT_EQ(op.faults->loads, 2);
  // Another list: the tick leaves the form and runs on the states (a absent, fed NaN).
  EXPECT_EQ(op.compute(names({"b"}), std::vector{10.0}), ValueVector{18.0});
  EXPECT_FALSE(op.in_columns());
  op.settle();
  EXPECT_EQ(op.sum("a"), 4.0);
}

// Writing the columns back may need memory. Without it, whichever way the states were
// to leave the form, the call fails and the columns stay the states' truth: nothing was
// fed, nothing was half written, and the next call goes on from them.
TEST(RollingSkeleton, AWriteBackWithoutMemoryFailsTheCallAndKeepsTheColumns) {
  struct Case {
    const char* name;
    std::uint64_t calc_freq;
    double fed;  // inputs each state had when the form was left
    std::function<void(SummingOperator&)> leave;
  };
  const std::vector<Case> cases = {
      {"a tick over another list", 1, 3, [](SummingOperator& op) { op.compute(names({"a"}), std::vector{100.0}); }},
      {"a report over another list", 2, 2, [](SummingOperator& op) { op.compute(names({"b", "a"}), std::vector{100.0}); }},
      {"leave_columns", 1, 3, [](SummingOperator& op) { op.leave_columns(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SummingOperator op(c.calc_freq);
    const auto ab = names({"a", "b"});
    for (int i = 0; i < 3; ++i) op.compute(ab, std::vector{1.0, 2.0});
    ASSERT_TRUE(op.in_columns());
    op.faults->failing_stores = 1;
    EXPECT_FAILURE(Failure, c.leave(op), "out of memory: an operator's states could not leave their column form");
    EXPECT_TRUE(op.in_columns());
    EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{c.fed + 1, 2 * (c.fed + 1)}));
    op.leave_columns();
    EXPECT_EQ(op.sum("a"), c.fed + 1);
    EXPECT_EQ(op.sum("b"), 2 * (c.fed + 1));
  }
}

// States the column form refuses stay with their own update, and the form is not tried
// on every tick: only again once the map has gained an entry.
TEST(RollingSkeleton, RefusedColumnsAreTriedAgainOnlyOnceTheMapGainsAnEntry) {
  SummingOperator op;
  op.faults->refuse_load = true;
  const auto ab = names({"a", "b"});
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(op.compute(ab, std::vector{1.0, 2.0}), (ValueVector{1.0 * i, 2.0 * i}));
  EXPECT_EQ(op.faults->loads, 1);
  op.faults->refuse_load = false;
  op.compute(ab, std::vector{1.0, 2.0});
  EXPECT_FALSE(op.in_columns());
  const auto abc = names({"a", "b", "c"});
  op.compute(abc, std::vector{1.0, 2.0, 3.0});
  EXPECT_EQ(op.compute(abc, std::vector{1.0, 2.0, 3.0}), (ValueVector{7.0, 14.0, 6.0}));
  EXPECT_TRUE(op.in_columns());
  EXPECT_EQ(op.faults->loads, 2);
}

TEST(RollingSkeleton, TypeIdentityGivesTypedViews) {
  RecordingOperator op;
  RollingOperator& base = op;
  EXPECT_EQ(base.as_any<RecordingOperator>(), &op);
  EXPECT_EQ(base.as_any_mut<RecordingOperator>(), &op);
  EXPECT_EQ(base.type_name(), "tarq_lib::core::eval::rolling_op::RecordingOperator");
  PairOperator pair;
  RollingOperator2& base2 = pair;
  EXPECT_EQ(base2.as_any<RecordingOperator>(), nullptr);
  EXPECT_NE(base2.as_any<PairOperator>(), nullptr);
}

}  // namespace
}  // namespace tarq

namespace tarq {
namespace {

// The skeleton's feeding rules against the slow reference, over streams with churn,
// duplicates and vectors of the wrong length: a recorder outputs how many inputs its
// state has been fed, so any difference in what was fed shows.
TEST(RollingSkeleton, FeedingMatchesTheReferenceOverRandomStreams) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (bool absent_fed : {true, false}) {
      for (std::uint64_t calc_freq : {1u, 3u}) {
        const auto ticks = testing::random_stream({.seed = seed, .ticks = 120});
        testing::Feeding feeding;
        feeding.absent_fed = absent_fed;
        feeding.calc_freq = calc_freq;
        const auto expected = testing::reference_outputs(ticks, false, feeding, [](const testing::History& h) {
          return h.x.empty() ? kNaN : static_cast<double>(h.x.size());
        });
        RecordingOperator op(absent_fed, calc_freq);
        for (std::size_t t = 0; t < ticks.size(); ++t) {
          ASSERT_TRUE(testing::same_outputs(op.compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarq
