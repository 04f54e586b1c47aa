// Instruments absent from a tick are fed NaN on it, though an operator feeds them only
// when they are next looked at. Every streaming type is checked here against an operator
// that is fed those NaN explicitly: the same ticks with every absent instrument listed
// and given NaN. Outputs, saved forms and failures must be the same, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "settled_encoding.hpp"
#include "tarq/failure.hpp"
#include "tarq/node_type.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {
namespace {

using testing::same_bits;
using testing::settled_encoding;

struct Case {
  const char* name;
  NodeType type;
  std::uint64_t window;     // sets the absences' lengths around it
  std::uint64_t calc_freq;  // 1: every call feeds
};

std::vector<Case> cases() {
  using enum NodeTag;
  return {
      {"rolling_mean calc_freq 2", NodeType(rolling_mean, WindowFreqPayload{6, 2, 2}), 6, 2},
      {"rolling_sum", NodeType(rolling_sum, WindowFreqPayload{5, 1, 1}), 5, 1},
      {"rolling_max", NodeType(rolling_max, WindowPayload{5, 2}), 5, 1},
      {"rolling_min window 1", NodeType(rolling_min, WindowPayload{1, 1}), 1, 1},
      {"rolling_argmax", NodeType(rolling_argmax, WindowPayload{4, 0}), 4, 1},
      {"rolling_argmin", NodeType(rolling_argmin, WindowPayload{3, 1}), 3, 1},
      {"rolling_max queued", NodeType(rolling_max, WindowPayload{260, 1}), 260, 1},
      {"rolling_argmin queued", NodeType(rolling_argmin, WindowPayload{258, 0}), 258, 1},
      {"rolling_skew", NodeType(rolling_skew, WindowPayload{6, 3}), 6, 1},
      {"rolling_kurt", NodeType(rolling_kurt, WindowPayload{7, 4}), 7, 1},
      {"rolling_rank", NodeType(rolling_rank, WindowPayload{5, 2}), 5, 1},
      {"rolling_std calc_freq 3", NodeType(rolling_std, StdPayload{8, 2, 1, 3}), 8, 3},
      {"rolling_var", NodeType(rolling_var, WindowDdofPayload{5, 2, 0}), 5, 1},
      {"rolling_corr", NodeType(rolling_corr, WindowDdofPayload{5, 2, 1}), 5, 1},
      {"rolling_cov", NodeType(rolling_cov, WindowDdofPayload{4, 2, 1}), 4, 1},
      {"expanding_max", NodeType(expanding_max, ResetFreqPayload{7}), 7, 1},
      {"expanding_min reset_freq 1", NodeType(expanding_min, ResetFreqPayload{1}), 1, 1},
      {"expanding_max reset_freq 255", NodeType(expanding_max, ResetFreqPayload{255}), 255, 1},
      {"shift", NodeType(shift, PeriodsPayload{2}), 3, 1},
      {"rolling_single_variate_regression", NodeType(rolling_single_variate_regression, WindowPayload{5, 2}), 5, 1},
      {"rolling_single_variate_orthogonal", NodeType(rolling_single_variate_orthogonal, WindowPayload{6, 3}), 6, 1},
  };
}

ValueVector step(OperatorStates& ops, const SharedInstruments& list, const ValueVector& x, const ValueVector& y) {
  return ops.state ? ops.state->compute(list, x) : ops.state2->compute(list, x, y);
}

// A universe whose instruments are absent for runs of ticks around the window's length
// (one less, exactly, one more, several windows), with the list object kept over runs of
// ticks (so that the column form comes and goes), duplicate names, value vectors shorter
// than the list, and new names joining.
class Churn {
 public:
  Churn(unsigned seed, std::uint64_t window) : rng_(seed) {
    const std::uint64_t w = window;
    lengths_ = {1, w - 1 == 0 ? 1 : w - 1, w, w + 1, 2 * w, 3 * w + 1, 5 * w + 2};
    for (int i = 0; i < 8; ++i) join();
  }

  struct Tick {
    SharedInstruments list;
    ValueVector x, y;
  };

  Tick next() {
    if (!list_ || !chance(0.3)) {
      for (Member& m : members_) {
        if (m.left > 0) {
          --m.left;
          continue;
        }
        m.present = !m.present;
        m.left = m.present ? 1 + rng_() % 6 : lengths_[rng_() % lengths_.size()];
      }
      if (chance(0.05)) join();
      InstrumentList names;
      for (const Member& m : members_) {
        if (m.present) names.push_back(m.name);
      }
      std::shuffle(names.begin(), names.end(), rng_);
      if (!names.empty() && chance(0.15)) names.push_back(names[rng_() % names.size()]);
      list_ = share_instruments(std::move(names));
    }
    Tick tick{list_, values(), values()};
    const std::size_t cut = rng_() % 10 == 0 ? 1 + rng_() % 2 : 0;
    tick.x.resize(tick.x.size() - std::min(cut, tick.x.size()));
    if (chance(0.5)) tick.y.resize(tick.x.size());
    return tick;
  }

 private:
  struct Member {
    std::string name;
    bool present = true;
    std::uint64_t left = 0;
  };
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void join() { members_.push_back({std::string("n").append(std::to_string(members_.size())), true, 1 + rng_() % 4}); }
  ValueVector values() {
    ValueVector v(list_->size());
    for (double& x : v) x = chance(0.1) ? kNaN : std::normal_distribution<double>(0.0, 10.0)(rng_);
    return v;
  }

  std::mt19937 rng_;
  std::vector<std::uint64_t> lengths_;
  std::vector<Member> members_;
  SharedInstruments list_;
};

// The operator fed every absent NaN: each tick's list with the names it leaves out (those
// that have a state) put after the positions that have values, with NaN for them.
class Eager {
 public:
  explicit Eager(const OperatorKind& kind, const NodeType& type, std::uint64_t calc_freq)
      : ops_(kind.make(type)), calc_freq_(calc_freq) {}

  ValueVector step(const Churn::Tick& tick) {
    ++calls_;
    const bool fed = calc_freq_ == 1 || calls_ % calc_freq_ == 1;
    const InstrumentList& list = *tick.list;
    const std::size_t n = fed ? std::min({list.size(), tick.x.size(), ops_.state2 ? tick.y.size() : list.size()})
                              : list.size();
    std::set<std::string> absent = with_state_;
    for (const std::string& name : list) absent.erase(name);
    InstrumentList names(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    ValueVector x(tick.x.begin(), tick.x.begin() + static_cast<std::ptrdiff_t>(std::min(n, tick.x.size())));
    ValueVector y(tick.y.begin(), tick.y.begin() + static_cast<std::ptrdiff_t>(std::min(n, tick.y.size())));
    x.resize(n, kNaN);
    y.resize(n, kNaN);
    for (const std::string& name : absent) {
      names.push_back(name);
      x.push_back(kNaN);
      y.push_back(kNaN);
    }
    names.insert(names.end(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
    for (std::size_t i = 0; i < n; ++i) with_state_.insert(list[i]);
    ValueVector out = tarq::step(ops_, share_instruments(std::move(names)), x, y);
    // The listed positions' outputs: the first n, and on a report tick the rest of the
    // list after the absent names.
    ValueVector listed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size())));
    if (!fed) {
      listed.insert(listed.end(), out.begin() + static_cast<std::ptrdiff_t>(n + absent.size()), out.end());
    }
    return listed;
  }
  OperatorStates& ops() { return ops_; }

 private:
  OperatorStates ops_;
  std::uint64_t calc_freq_;
  std::uint64_t calls_ = 0;
  std::set<std::string> with_state_;
};

TEST(AbsentStates, AreFedWhatTheyOweBitForBitWhenLookedAt) {
  for (const Case& c : cases()) {
    const OperatorKind& kind = *operator_kind_for(c.type.tag());
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      Churn churn(seed, c.window);
      Eager eager(kind, c.type, c.calc_freq);
      OperatorStates lazy = kind.make(c.type);
      const int ticks = static_cast<int>(std::max<std::uint64_t>(200, 14 * c.window));
      for (int t = 0; t < ticks; ++t) {
        const Churn::Tick tick = churn.next();
        const ValueVector expected = eager.step(tick);
        const ValueVector got = step(lazy, tick.list, tick.x, tick.y);
        ASSERT_TRUE(same_bits(got, expected)) << "tick " << t << ": " << testing::same_outputs(got, expected);
        if (t % 23 == 22) {
          ASSERT_EQ(settled_encoding(kind, lazy), settled_encoding(kind, eager.ops())) << "tick " << t;
        }
        // Half way, in the middle of absences, the saved form goes on in a new operator.
        if (t == ticks / 2) lazy = decode_operator_state(kind, settled_encoding(kind, lazy));
      }
      EXPECT_EQ(settled_encoding(kind, lazy), settled_encoding(kind, eager.ops()));
    }
  }
}


// Failures. A state that a NaN feed fails on (a window of 0, as only a restored state
// holds) is found on the tick eager feeding finds it: the absent states before it in
// first-sight order have had their NaN, it and the ones after it have not, and the listed
// ones are not fed.
template <class Op>
void expect_failures_where_eager_feeding_has_them(const char* name, const NodeType& type,
                                                  void (*doom)(typename Op::InnerState&), const char* message) {
  SCOPED_TRACE(name);
  const OperatorKind& kind = *operator_kind_for(type.tag());
  OperatorStates made = kind.make(type);
  Op& warm = *made.state->as_any_mut<Op>();
  const ValueVector four = {1.0, 2.0, 3.0, 4.0};
  for (int t = 0; t < 3; ++t) warm.compute(share_instruments({"a", "b", "c", "d"}), four);
  warm.settle();
  doom(warm.rolling_window.state(2));  // c
  // The doomed state as a file would bring it.
  OperatorStates restored = decode_operator_state(kind, encode_operator_state(kind, warm));
  Op& op = *restored.state->as_any_mut<Op>();
  auto held = [&] {
    op.settle();
    std::vector<std::size_t> sizes;
    for (const char* n : {"a", "b", "c", "d"}) sizes.push_back(op.rolling_window.at(n).values.size());
    return sizes;
  };
  const std::vector<std::size_t> before = held();
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"a"}), ValueVector{5.0}), message);
  std::vector<std::size_t> after = held();
  EXPECT_EQ(after[0], before[0]);      // listed: not reached
  EXPECT_EQ(after[1], before[1] + 1);  // absent before c: fed
  EXPECT_EQ(after[3], before[3]);      // absent after c: not fed
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"d", "a"}), ValueVector{5.0, 6.0}), message);
  after = held();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1] + 2);
  EXPECT_EQ(after[3], before[3]);
  // With c whole again, a tick runs in full and feeds every absent state one NaN: the
  // failed ticks left nothing owed.
  op.rolling_window.state(2) = op.new_inner();
  EXPECT_EQ(op.compute(share_instruments({"d"}), ValueVector{7.0}).size(), 1u);
  const std::vector<std::size_t> last = held();
  EXPECT_EQ(last[0], before[0] + 1);
  EXPECT_EQ(last[1], before[1] + 3);
  EXPECT_EQ(last[2], 1u);
  EXPECT_EQ(last[3], before[3] + 1);
}

TEST(AbsentStates, FailuresComeOnTheirTickAfterTheStatesEagerFeedingReaches) {
  using enum NodeTag;
  expect_failures_where_eager_feeding_has_them<RollingMeanSum>(
      "rolling_mean", NodeType(rolling_mean, WindowFreqPayload{10, 1, 1}),
      [](RollingMeanSumState& s) {
        s.window = 0;
        s.values = Ring<double>(0);
        s.count = 0;
      },
      "missing value: the oldest entry of a window of length 0");
  expect_failures_where_eager_feeding_has_them<Shift>(
      "shift", NodeType(shift, PeriodsPayload{10}),
      [](ShiftState& s) {
        s.limit = 0;
        s.values = Ring<double>(0);
      },
      "missing value: the oldest entry of a window of length 0");
  expect_failures_where_eager_feeding_has_them<ExpandingMax>(
      "expanding_max", NodeType(expanding_max, ResetFreqPayload{20}),
      [](ExpandingMinMaxState<ExtremeDirection::max>& s) {
        s.window = 0;
        s.values = Ring<double>(0);
        s.count = 0;
      },
      "attempt to calculate the remainder with a divisor of zero");
}

// A reset_freq of 0 makes every state's tags remainders by 0: the first feed of a state
// fails after it, and every later one before it, absent or listed.
TEST(AbsentStates, AResetFreqOfZeroFailsOnEveryTickThatFeedsAState) {
  ExpandingMax op(0);
  const char* message = "attempt to calculate the remainder with a divisor of zero";
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"a"}), ValueVector{1.0}), message);
  // a is absent: its NaN fails before b is reached.
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"b"}), ValueVector{2.0}), message);
  EXPECT_FALSE(op.rolling_window.contains("b"));
  EXPECT_FAILURE(Failure, op.compute(share_instruments({"a"}), ValueVector{3.0}), message);
  op.settle();
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 1u);
}

// A calc_freq of 0 (a restored operator's) fails every call before anything is fed: the
// absent states owe nothing for those calls.
TEST(AbsentStates, CallsThatFailAtTheCalcFreqGateFeedNothing) {
  RollingMeanSum op(10, 1, true, 1);
  for (int t = 0; t < 2; ++t) op.compute(share_instruments({"a", "b"}), ValueVector{1.0, 2.0});
  op.calc_freq = 0;
  for (int t = 0; t < 3; ++t) {
    EXPECT_FAILURE(Failure, op.compute(share_instruments({"a"}), ValueVector{3.0}),
                   "attempt to calculate the remainder with a divisor of zero");
  }
  op.calc_freq = 1;
  op.compute(share_instruments({"a"}), ValueVector{3.0});
  op.settle();
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 3u);
  EXPECT_EQ(op.rolling_window.at("b").values.size(), 3u);
  EXPECT_EQ(op.calc_count, 6u);
}

}  // namespace
}  // namespace tarq
