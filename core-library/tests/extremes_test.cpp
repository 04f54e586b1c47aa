#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/extremes.hpp"

namespace tarq {
namespace {

using testing::History;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
constexpr const char* kRemainderByZero = "attempt to calculate the remainder with a divisor of zero";

using MakeRolling = std::unique_ptr<RollingOperator> (*)(std::uint64_t window, std::uint64_t min_periods);

template <class T>
std::unique_ptr<RollingOperator> make_rolling(std::uint64_t window, std::uint64_t min_periods) {
  return std::make_unique<T>(window, min_periods);
}

struct RollingKind {
  const char* name;
  bool max;
  bool position;
  MakeRolling make;
};

const RollingKind kRollingKinds[] = {
    {"RollingMax", true, false, make_rolling<RollingMax>},
    {"RollingMin", false, false, make_rolling<RollingMin>},
    {"RollingArgMax", true, true, make_rolling<RollingArgMax>},
    {"RollingArgMin", false, true, make_rolling<RollingArgMin>},
};

std::unique_ptr<RollingOperator> make_expanding(bool max, std::uint8_t reset_freq) {
  if (max) return std::make_unique<ExpandingMax>(reset_freq);
  return std::make_unique<ExpandingMin>(reset_freq);
}

SharedInstruments names(std::initializer_list<const char*> list) {
  InstrumentList v;
  for (const char* n : list) v.emplace_back(n);
  return share_instruments(std::move(v));
}

// The extreme of the last `window` entries of a history, recomputed from scratch: over
// the finite values, ties to the newest; with no finite value (min_periods 0) the newest
// input. As a value, or as its offset from the oldest entry of the window.
double recompute(const History& h, std::uint64_t window, std::uint64_t min_periods, bool max, bool position) {
  const std::size_t start = h.window_start(window);
  std::uint64_t count = 0;
  std::size_t best = h.x.size();
  for (std::size_t i = start; i < h.x.size(); ++i) {
    const double x = h.x[i];
    if (!std::isfinite(x)) continue;
    ++count;
    if (best == h.x.size() || (max ? x >= h.x[best] : x <= h.x[best])) best = i;
  }
  if (count < min_periods || start == h.x.size()) return kNaN;
  if (best == h.x.size()) best = h.x.size() - 1;
  return position ? static_cast<double>(best - start) : h.x[best];
}

const RollingMinMaxState& state_of(const RollingOperator& op, const std::string& name) {
  if (const auto* p = op.as_any<RollingMax>()) return p->rolling_window.at(name);
  if (const auto* p = op.as_any<RollingMin>()) return p->rolling_window.at(name);
  if (const auto* p = op.as_any<RollingArgMax>()) return p->rolling_window.at(name);
  return op.as_any<RollingArgMin>()->rolling_window.at(name);
}

// One instrument, one input per tick.
struct Example {
  const char* what;
  std::function<std::unique_ptr<RollingOperator>()> make;
  std::vector<double> inputs;
  std::vector<double> expected;
};

TEST(RollingExtremes, WorkedExamples) {
  const Example examples[] = {
      {"max", [] { return make_rolling<RollingMax>(3, 1); }, {1, 3, 2, 1, 0}, {1, 3, 3, 3, 2}},
      {"argmax", [] { return make_rolling<RollingArgMax>(3, 1); }, {1, 3, 2, 1, 0}, {0, 1, 1, 0, 0}},
      {"min", [] { return make_rolling<RollingMin>(3, 1); }, {3, 1, 2, 4, 5}, {3, 1, 1, 1, 2}},
      {"argmin", [] { return make_rolling<RollingArgMin>(3, 1); }, {3, 1, 2, 4, 5}, {0, 1, 1, 0, 0}},
      {"argmax ties go to the newest", [] { return make_rolling<RollingArgMax>(3, 1); }, {5, 5, 5, 5}, {0, 1, 2, 2}},
      {"argmin ties go to the newest", [] { return make_rolling<RollingArgMin>(3, 1); }, {2, 1, 1}, {0, 1, 2}},
      {"max skips NaN until the value leaves",
       [] { return make_rolling<RollingMax>(3, 1); },
       {kNaN, 4, kNaN, kNaN, kNaN},
       {kNaN, 4, 4, 4, kNaN}},
      {"argmax skips NaN until the value leaves",
       [] { return make_rolling<RollingArgMax>(3, 1); },
       {kNaN, 4, kNaN, kNaN, kNaN},
       {kNaN, 1, 1, 0, kNaN}},
      {"an infinity is missing", [] { return make_rolling<RollingMax>(2, 1); }, {kInf, 3}, {kNaN, 3}},
      {"min_periods 0 without finite values gives the newest input",
       [] { return make_rolling<RollingMax>(2, 0); },
       {kNaN, kInf, -kInf},
       {kNaN, kInf, -kInf}},
      {"argmin with min_periods 0 without finite values gives the newest's offset",
       [] { return make_rolling<RollingArgMin>(2, 0); },
       {kNaN, -kInf, -kInf},
       {0, 1, 1}},
      {"a missing input's key is the far end of the finite range and displaces it",
       [] { return make_rolling<RollingMax>(3, 1); },
       {-kLargest, kNaN, 1},
       {-kLargest, kNaN, 1}},
      {"expanding max resets before every third tick's input",
       [] { return make_expanding(true, 3); },
       {1, 5, 2, 0, 4, 3, 6},
       {1, 5, 5, 0, 4, 4, 6}},
      {"expanding min over NaN since a reset", [] { return make_expanding(false, 2); }, {1, 2, kNaN, kNaN, 3}, {1, 1, kNaN, kNaN, 3}},
      {"reset_freq 1 gives the input itself", [] { return make_expanding(false, 1); }, {4, 2, 7}, {4, 2, 7}},
  };
  const SharedInstruments a = names({"a"});
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    auto op = e.make();
    ValueVector out;
    for (double x : e.inputs) {
      const ValueVector tick = op->compute(a, std::vector{x});
      ASSERT_EQ(tick.size(), 1u);
      out.push_back(tick[0]);
    }
    EXPECT_TRUE(testing::same_outputs(out, e.expected));
  }
}

TEST(RollingExtremes, MatchTheDirectRecomputationOverRandomStreams) {
  const std::uint64_t windows[] = {0, 1, 2, 3, 20, kHuge, UINT64_MAX};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int distinct : {0, 3}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = distinct});
      for (std::uint64_t window : windows) {
        // A window of 0 fails once a result is defined (tested below), so only min_periods
        // above the one value it holds stays silent.
        std::set<std::uint64_t> periods = {0, 1, window};
        if (window < UINT64_MAX) periods.insert(window + 1);
        if (window == 0) periods = {2, 5};
        for (std::uint64_t min_periods : periods) {
          for (const RollingKind& kind : kRollingKinds) {
            SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed) + " distinct " +
                         std::to_string(distinct) + " window " + std::to_string(window) + " min_periods " +
                         std::to_string(min_periods));
            const auto expected = testing::reference_outputs(ticks, false, {}, [&](const History& h) {
              return recompute(h, window, min_periods, kind.max, kind.position);
            });
            auto op = kind.make(window, min_periods);
            for (std::size_t t = 0; t < ticks.size(); ++t) {
              ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
            }
          }
        }
      }
    }
  }
}

// A name listed twice in one tick gives its state two inputs; the expanding types keep
// their tags distinct only while a segment holds at most reset_freq inputs, so their
// streams list each name once. The same list object stays one object, for the cache.
std::vector<testing::Tick> without_duplicates(const std::vector<testing::Tick>& ticks) {
  std::map<const InstrumentList*, SharedInstruments> lists;
  std::vector<testing::Tick> out;
  for (const testing::Tick& tick : ticks) {
    std::set<std::string> seen;
    std::vector<bool> keep(tick.list->size());
    InstrumentList list;
    for (std::size_t i = 0; i < tick.list->size(); ++i) {
      keep[i] = seen.insert((*tick.list)[i]).second;
      if (keep[i]) list.push_back((*tick.list)[i]);
    }
    SharedInstruments& shared = lists[tick.list.get()];
    if (!shared) shared = share_instruments(std::move(list));
    testing::Tick copy;
    copy.list = shared;
    for (std::size_t i = 0; i < tick.x.size(); ++i) {
      if (i >= keep.size() || keep[i]) copy.x.push_back(tick.x[i]);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

TEST(ExpandingExtremes, MatchTheDirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int distinct : {0, 3}) {
      const auto ticks =
          without_duplicates(testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = distinct}));
      for (int reset_freq : {1, 2, 3, 20, 255}) {
        for (bool max : {true, false}) {
          SCOPED_TRACE(std::string(max ? "ExpandingMax" : "ExpandingMin") + " seed " + std::to_string(seed) +
                       " distinct " + std::to_string(distinct) + " reset_freq " + std::to_string(reset_freq));
          int ticks_in_segment = 0;
          testing::Feeding feeding;
          feeding.before_feed = [&](std::unordered_map<std::string, History>& histories) {
            if (ticks_in_segment >= reset_freq) {
              for (auto& [name, h] : histories) h.x.clear();
              ticks_in_segment = 0;
            }
            ++ticks_in_segment;
          };
          const auto expected = testing::reference_outputs(
              ticks, false, feeding, [&](const History& h) { return recompute(h, UINT64_MAX, 0, max, false); });
          auto op = make_expanding(max, static_cast<std::uint8_t>(reset_freq));
          for (std::size_t t = 0; t < ticks.size(); ++t) {
            ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
          }
          EXPECT_EQ(op->lookback(), static_cast<std::uint64_t>(reset_freq));
        }
      }
    }
  }
}

// Ticks over the same shared list take the cached positions; fresh lists with equal
// contents resolve every name again. Both must give the same bits.
TEST(RollingExtremes, SameListAndFreshListsGiveIdenticalBits) {
  const auto ticks = testing::random_stream({.seed = 77, .ticks = 400, .distinct_values = 4});
  std::vector<std::pair<std::unique_ptr<RollingOperator>, std::unique_ptr<RollingOperator>>> pairs;
  for (const RollingKind& kind : kRollingKinds) pairs.emplace_back(kind.make(3, 1), kind.make(3, 1));
  for (bool max : {true, false}) pairs.emplace_back(make_expanding(max, 5), make_expanding(max, 5));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    auto& [cached, fresh] = pairs[p];
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = cached->compute(ticks[t].list, ticks[t].x);
      const ValueVector b = fresh->compute(share_instruments(*ticks[t].list), ticks[t].x);
      ASSERT_EQ(a.size(), b.size()) << "operator " << p << " tick " << t;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]))
            << "operator " << p << " tick " << t << " position " << i;
      }
    }
  }
}

// The rings grow with what the window holds, never to the window's nominal size.
TEST(RollingExtremes, HugeWindowsAllocateOnlyWhatTheyHold) {
  const SharedInstruments a = names({"a"});
  for (std::uint64_t window : {kHuge, UINT64_MAX}) {
    for (const RollingKind& kind : kRollingKinds) {
      SCOPED_TRACE(std::string(kind.name) + " window " + std::to_string(window));
      auto op = kind.make(window, 1);
      for (int t = 0; t < 1000; ++t) op->compute(a, std::vector{static_cast<double>(t % 97)});
      EXPECT_EQ(op->lookback(), window);
      const RollingMinMaxState& state = state_of(*op, "a");
      EXPECT_EQ(state.values.size(), 1000u);
      EXPECT_LE(state.values.capacity(), 2048u);
      EXPECT_LE(state.positions.capacity(), 2048u);
      EXPECT_LE(state.candidates.capacity(), 2048u);
    }
  }
}

TEST(RollingExtremes, WindowZeroFailsAtTheFirstDefinedResult) {
  for (const RollingKind& kind : kRollingKinds) {
    SCOPED_TRACE(kind.name);
    EXPECT_FAILURE(Failure, kind.make(0, 0)->compute(names({"a"}), std::vector{kNaN}), kRemainderByZero);

    // min_periods 1: NaN while no finite value arrives, listed or absent; the first
    // finite one fails.
    auto op = kind.make(0, 1);
    EXPECT_TRUE(testing::same_outputs(op->compute(names({"a"}), std::vector{kNaN}), ValueVector{kNaN}));
    EXPECT_TRUE(testing::same_outputs(op->compute(names({"b"}), std::vector{kInf}), ValueVector{kNaN}));
    EXPECT_FAILURE(Failure, op->compute(names({"b", "a"}), std::vector{kNaN, 2.0}), kRemainderByZero);
  }
}

TEST(ExpandingExtremes, ResetFreqZeroFailsAtEveryFirstInput) {
  for (bool max : {true, false}) {
    SCOPED_TRACE(max ? "ExpandingMax" : "ExpandingMin");
    auto op = make_expanding(max, 0);
    EXPECT_TRUE(op->compute(names({"a"}), std::vector<double>{}).empty());  // nothing fed
    EXPECT_FAILURE(Failure, op->compute(names({"a"}), std::vector{kNaN}), kRemainderByZero);
    // "a" has a state now: absent from the next tick, it is fed NaN and fails there.
    EXPECT_FAILURE(Failure, op->compute(names({"b"}), std::vector<double>{}), kRemainderByZero);
  }
}

}  // namespace
}  // namespace tarq
