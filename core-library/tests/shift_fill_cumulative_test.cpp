#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocation_failures.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"

namespace tarq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::nullopt_t absent = std::nullopt;

enum class Kind { shift, ffill, cumsum, cumprod };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::shift: return "shift";
    case Kind::ffill: return "ffill";
    case Kind::cumsum: return "cumsum";
    case Kind::cumprod: return "cumprod";
  }
  return "";
}

std::unique_ptr<RollingOperator> make(Kind kind, std::uint64_t periods = 0) {
  switch (kind) {
    case Kind::shift: return std::make_unique<Shift>(periods);
    case Kind::ffill: return std::make_unique<ForwardFill>();
    case Kind::cumsum: return std::make_unique<CumulativeSum>();
    case Kind::cumprod: return std::make_unique<CumulativeProduct>();
  }
  return nullptr;
}

bool in_columns(RollingOperator& op) {
  if (auto* shift = op.as_any_mut<Shift>()) return shift->in_columns();
  if (auto* ffill = op.as_any_mut<ForwardFill>()) return ffill->in_columns();
  if (auto* cumsum = op.as_any_mut<CumulativeSum>()) return cumsum->in_columns();
  return op.as_any_mut<CumulativeProduct>()->in_columns();
}

// In the column form the worked examples list the same list object whenever "a" is
// listed: the states are in columns from the second such tick in a row on, where the
// columns can hold them.
using testing::Form;

struct Example {
  const char* what;
  Kind kind;
  std::uint64_t periods;
  std::vector<std::optional<double>> inputs;  // absent: "a" is missing from the tick's list
  std::vector<double> expected;               // one per tick where "a" is listed
};

// Instrument "a" over a few ticks; on the ticks where it is absent, "b" is listed alone.
TEST(ShiftFillCumulative, WorkedExamples) {
  const double nan = kNaN;
  const std::vector<Example> examples = {
      {"shift 2", Kind::shift, 2, {1.0, 2.0, 3.0, 4.0}, {nan, nan, 1, 2}},
      {"shift 0 is the input", Kind::shift, 0, {1.0, nan, -kInf, 4.0}, {1, nan, -kInf, 4}},
      {"shift moves non-finite values too", Kind::shift, 1, {kInf, 2.0, nan, 4.0}, {nan, kInf, 2, nan}},
      {"shift counts an absent tick as NaN", Kind::shift, 1, {1.0, absent, 3.0, 4.0}, {nan, nan, 3}},
      {"shift 5 fills past the first places", Kind::shift, 5, {1, 2, 3, 4, 5, 6, 7, 8}, {nan, nan, nan, nan, nan, 1, 2, 3}},
      {"ffill", Kind::ffill, 0, {nan, 1.0, nan, kInf, 2.0, -kInf}, {nan, 1, 1, 1, 2, 2}},
      {"ffill ignores absent ticks", Kind::ffill, 0, {5.0, absent, absent, nan, 6.0}, {5, 5, 6}},
      {"cumsum of no value is 0", Kind::cumsum, 0, {nan, 1.0, nan, 2.0}, {0, 1, 1, 3}},
      {"cumsum carries its compensation", Kind::cumsum, 0, {0.1, 0.2, 0.3, -kInf}, {0.1, 0.30000000000000004, 0.6, 0.6}},
      {"cumsum ignores absent ticks", Kind::cumsum, 0, {1.0, absent, 2.0, 4.0}, {1, 3, 7}},
      {"cumprod of no value is 1", Kind::cumprod, 0, {nan, 2.0, nan, 3.0}, {1, 2, 2, 6}},
      {"cumprod overflow, then 0", Kind::cumprod, 0, {1e200, 1e200, kInf, 0.0, 5.0}, {1e200, kInf, kInf, nan, nan}},
      {"cumprod ignores absent ticks", Kind::cumprod, 0, {-2.0, absent, 3.0, 0.5}, {-2, -6, -3}},
  };
  for (const Example& e : examples) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << e.what << (form == Form::states ? ", states" : ", columns"));
      const auto a = share_instruments({"a"});
      const auto b = share_instruments({"b"});
      auto op = make(e.kind, e.periods);
      ValueVector got;
      for (const auto& x : e.inputs) {
        if (x) {
          got.push_back(op->compute(form == Form::columns ? a : share_instruments({"a"}), std::vector{*x}).at(0));
        } else {
          op->compute(form == Form::columns ? b : share_instruments({"b"}), std::vector{0.0});
        }
        if (form == Form::states) {
          EXPECT_FALSE(in_columns(*op));
        }
      }
      EXPECT_TRUE(testing::same_outputs(got, e.expected));
      // Every example ends with two ticks over the same list. The types that feed no
      // absent instrument take the column form only over a list of all their states.
      const bool all_listed = std::ranges::all_of(e.inputs, [](const auto& x) { return x.has_value(); });
      if (form == Form::columns) {
        EXPECT_EQ(in_columns(*op), e.kind == Kind::shift || all_listed);
      }
    }
  }
}

// An entry appears at the first finite value and not before; the others create theirs on
// first sight, whatever the value.
TEST(ShiftFillCumulative, CumulativeProductCreatesItsEntryAtTheFirstFiniteValue) {
  CumulativeProduct op;
  const auto ab = share_instruments({"a", "b"});
  EXPECT_TRUE(testing::same_outputs(op.compute(ab, std::vector{kNaN, kInf}), {1.0, 1.0}));
  EXPECT_TRUE(op.rolling_window.empty());
  EXPECT_TRUE(testing::same_outputs(op.compute(ab, std::vector{-kInf, 4.0}), {1.0, 4.0}));
  EXPECT_FALSE(op.rolling_window.contains("a"));
  EXPECT_EQ(op.rolling_window.at("b").product, 4.0);

  ForwardFill ffill;
  EXPECT_TRUE(testing::same_outputs(ffill.compute(ab, std::vector{kNaN, kInf}), {kNaN, kNaN}));
  EXPECT_EQ(ffill.rolling_window.size(), 2u);
}

// The direct definitions, over what each instrument's state has been fed.
double shifted(const testing::History& h, std::uint64_t periods) {
  return h.x.size() > periods ? h.x[h.x.size() - 1 - periods] : kNaN;
}
double last_finite(const testing::History& h) {
  for (std::size_t i = h.x.size(); i-- > 0;) {
    if (std::isfinite(h.x[i])) return h.x[i];
  }
  return kNaN;
}
double sum_of_finite(const testing::History& h) {
  double s = 0.0;
  for (double x : h.x) s += std::isfinite(x) ? x : 0.0;
  return s;
}
double product_of_finite(const testing::History& h) {
  double p = 1.0;
  for (double x : h.x) p = std::isfinite(x) ? p * x : p;
  return p;
}

TEST(ShiftFillCumulative, MatchesDirectRecomputationOverRandomStreams) {
  struct Case {
    Kind kind;
    std::uint64_t periods;
    double relative;
    std::function<double(const testing::History&)> expect;
  };
  std::vector<Case> cases;
  for (std::uint64_t p : {0u, 1u, 2u, 3u, 20u}) {
    cases.push_back({Kind::shift, p, 0.0, [p](const testing::History& h) { return shifted(h, p); }});
  }
  cases.push_back({Kind::ffill, 0, 0.0, last_finite});
  cases.push_back({Kind::cumsum, 0, 1e-9, sum_of_finite});
  cases.push_back({Kind::cumprod, 0, 0.0, product_of_finite});

  for (unsigned seed = 1; seed <= 4; ++seed) {
    for (int ties : {0, 5}) {
      const auto ticks = testing::random_stream({.seed = seed, .distinct_values = ties});
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.kind)) + " periods " + std::to_string(c.periods) + " seed " +
                     std::to_string(seed) + " ties " + std::to_string(ties));
        testing::Feeding feeding;
        feeding.absent_fed = c.kind == Kind::shift;
        if (c.kind == Kind::cumprod) {
          feeding.creates_state = [](double x) { return std::isfinite(x); };
          feeding.without_state = [](double) { return 1.0; };
        }
        const auto expected = testing::reference_outputs(ticks, false, feeding, c.expect);
        auto op = make(c.kind, c.periods);
        for (std::size_t t = 0; t < ticks.size(); ++t) {
          ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t], c.relative))
              << "tick " << t;
        }
      }
    }
  }
}

// One operator sees the stream's shared lists (runs of the same list object), the other a
// fresh copy of every list: the outputs must agree bit for bit.
TEST(ShiftFillCumulative, SameListAndFreshListsAgreeBitForBit) {
  const auto ticks = testing::random_stream({.seed = 11, .ticks = 400});
  for (Kind kind : {Kind::shift, Kind::ffill, Kind::cumsum, Kind::cumprod}) {
    SCOPED_TRACE(name_of(kind));
    auto shared = make(kind, 3);
    auto fresh = make(kind, 3);
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = shared->compute(ticks[t].list, ticks[t].x);
      const ValueVector b = fresh->compute(share_instruments(*ticks[t].list), ticks[t].x);
      ASSERT_EQ(a.size(), b.size()) << "tick " << t;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "tick " << t;
      }
    }
  }
}

// periods + 1 does not fit for the largest periods: the queue is then unbounded and never
// fills, so the output stays NaN. Neither value allocates its size up front.
TEST(ShiftFillCumulative, HugePeriodsNeverFillAndDoNotAllocateTheirSize) {
  const auto a = share_instruments({"a"});
  for (std::uint64_t periods : {std::uint64_t{1} << 40, UINT64_MAX - 1, UINT64_MAX}) {
    SCOPED_TRACE(periods);
    Shift op(periods);
    EXPECT_EQ(op.lookback(), periods);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(std::isnan(op.compute(a, std::vector{1.0}).at(0))) << i;
    const ShiftState& s = op.rolling_window.at("a");
    EXPECT_EQ(s.limit, periods == UINT64_MAX ? UINT64_MAX : periods + 1);
    EXPECT_EQ(s.values.size(), 300u);
    EXPECT_LE(s.values.capacity(), 600u);
  }
}

// A queue never holds more than periods + 1 values, so a full ring does not grow.
TEST(ShiftFillCumulative, ShiftQueueStaysWithinItsLimit) {
  const auto a = share_instruments({"a"});
  Shift op(3);
  for (int i = 0; i < 50; ++i) op.compute(a, std::vector{static_cast<double>(i)});
  op.settle();
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 4u);
  EXPECT_EQ(op.rolling_window.at("a").values.capacity(), 4u);
}

// Only a decoded state can hold a limit of 0; its empty queue has no front to give. The
// same list again would take the column form, which leaves such a state to its update.
TEST(ShiftFillCumulative, ShiftStateWithLimitZeroFails) {
  Shift op(1);
  ASSERT_TRUE(op.rolling_window.insert("a", ShiftState{0, Ring<double>(0)}));
  const auto a = share_instruments({"a"});
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_FAILURE(MissingValueFailure, op.compute(a, std::vector{1.0}),
                   "missing value: the oldest entry of a window of length 0");
    EXPECT_FALSE(op.in_columns());
  }
}

// A stable universe's shift ticks run in the column form; the outputs and the saved
// states must be those of the states' own updates, through every way in and out of it.
TEST(ShiftFillCumulative, ShiftColumnFormMatchesTheStates) {
  for (int ties : {0, 4}) {
    for (std::uint64_t periods : {0u, 1u, 2u, 20u}) {
      SCOPED_TRACE("ties " + std::to_string(ties) + " periods " + std::to_string(periods));
      const auto ticks =
          testing::stable_universe_stream({.seed = static_cast<unsigned>(periods + 1), .distinct_values = ties});
      testing::expect_columns_match_states<Shift>([&] { return Shift(periods); }, ticks);
    }
  }
}

// The scalar and the AVX2 tick agree, over queues of every fill (the stream's last
// newcomer has only a few values).
TEST(ShiftFillCumulative, ShiftColumnPathsAgree) {
  for (std::uint64_t periods : {0u, 1u, 3u, 20u}) {
    SCOPED_TRACE("periods " + std::to_string(periods));
    Shift op(periods);
    const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205});
    for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
    testing::expect_column_paths_agree<Shift, ShiftColumns>(
        op, [] { return ShiftColumns{}; }, 60, static_cast<unsigned>(periods));
  }
}

// The column form takes only queues it can hold; the others stay where they are.
TEST(ShiftFillCumulative, ShiftColumnFormTakesOnlyStatesItCanHold) {
  auto state = [](std::initializer_list<double> values) {
    ShiftState s{3, Ring<double>(3)};
    for (double v : values) s.values.push_back(v);
    return s;
  };
  using Case = testing::LoadCase<ShiftState>;
  const std::vector<Case> cases = {
      {"queues it can hold", [](ShiftState&) {}, true, true},
      {"an empty queue", [](ShiftState& s) { s.values.clear(); }, false, true},
      {"the longest limit", [](ShiftState& s) { s.limit = ShiftColumns::kMaxLimit; }, true, true},
      {"limit 0", [](ShiftState& s) { s.limit = 0; }, true, false},
      {"a limit beyond the longest", [](ShiftState& s) { s.limit = ShiftColumns::kMaxLimit + 1; }, true, false},
      {"the limit of the largest periods", [](ShiftState& s) { s.limit = UINT64_MAX; }, true, false},
      {"another limit", [](ShiftState& s) { s.limit = 4; }, false, false},
      {"more values than the limit", [](ShiftState& s) { s.values.push_back(9.0); }, false, false},
  };
  testing::expect_load_decisions<ShiftColumns, ShiftState>(
      [&] { return std::vector<ShiftState>{state({1.0, 2.0}), state({kNaN, 3.0, 4.0})}; }, cases);
}

// A queue's output turns from NaN to its front on the update that fills it: queues one
// and two short of the limit, and full, through the per-state update, the column form's
// report and both its tick paths.
TEST(ShiftFillCumulative, ShiftOutputTurnsAtTheFullQueue) {
  constexpr double nan = kNaN;
  struct Case {
    std::size_t held;  // of 10, 11, 12, 13
    double reported;   // the output of the update that brought it there
    double next;       // the output after 9 goes in
  };
  const std::vector<Case> cases = {{2, nan, nan}, {3, nan, 10}, {4, 10, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held " << c.held);
    ShiftState s{4, Ring<double>(4)};
    for (std::size_t k = 0; k < c.held; ++k) s.values.push_back(10.0 + static_cast<double>(k));
    ShiftState own = s;
    EXPECT_TRUE(testing::same_outputs(ValueVector{own.update(9.0)}, {c.next}));
    const std::vector<ShiftState> states(5, s);
    const ValueVector x(states.size(), 9.0);
    testing::for_each_way<ShiftColumns>(
        states, x, [&](testing::Way way, const ValueVector& out, const std::vector<ShiftState>& back) {
          SCOPED_TRACE(testing::way_name(way));
          if (way == testing::Way::report) {
            EXPECT_TRUE(testing::same_outputs(out, ValueVector(states.size(), c.reported)));
          } else {
            EXPECT_TRUE(testing::same_outputs(out, ValueVector(states.size(), c.next)));
            for (const ShiftState& b : back) EXPECT_EQ(codec::encode(b), codec::encode(own));
          }
        });
  }
}

// The shift's queues are its windows: limit 5, rings of 6.
TEST(ShiftFillCumulative, ShiftColumnsHoldTheQueuesAndStoreAllOrNothing) {
  testing::expect_windows_held_once_and_store_all_or_nothing<ShiftColumns>(Shift(5), {.seed = 5, .ticks = 30}, 6);
}

// A stable universe's ticks of the types that feed no absent instrument run in the
// column form while the list is their states in order; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it. The
// product's states are created at the first finite value, so the fixture's first tick
// is finite everywhere: the states are then in list order.
TEST(ShiftFillCumulative, CumulativeColumnFormsMatchTheStates) {
  for (int ties : {0, 4}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "ties " << ties << " seed " << seed);
      auto ticks = testing::stable_universe_stream({.seed = seed, .distinct_values = ties});
      for (double& x : ticks.front().x) x = is_finite(x) ? x : 1.5;
      testing::expect_columns_match_states<ForwardFill>([] { return ForwardFill(); }, ticks);
      testing::expect_columns_match_states<CumulativeSum>([] { return CumulativeSum(); }, ticks);
      testing::expect_columns_match_states<CumulativeProduct>([] { return CumulativeProduct(); }, ticks);
    }
  }
}

// The scalar and the vector tick agree over states of every history.
TEST(ShiftFillCumulative, CumulativeColumnPathsAgree) {
  const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205});
  auto agree = [&]<class Op>(Op op) {
    using Columns = typename Op::InnerState::Columns;
    for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
    testing::expect_column_paths_agree<Op, Columns>(op, [] { return Columns{}; }, 60, 17);
  };
  agree(ForwardFill());
  agree(CumulativeSum());
  agree(CumulativeProduct());
}

// An input is taken where it is finite, up to the largest double, and passed over
// beyond it: the per-state update, both tick paths of the column form and the report
// give the same bits, and writing the figures back needs no memory.
TEST(ShiftFillCumulative, CumulativeRulesTakeFiniteInputsOnly) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> inputs = {max, -max, tiny, kInf, -kInf, kNaN};
  auto check = [&]<class State>(State s) {
    for (double x : inputs) {
      SCOPED_TRACE(::testing::Message() << "x " << x);
      State own = s;
      const double expected = own.update(x);
      for (ColumnPath path : {ColumnPath::scalar, ColumnPath::vector}) {
        if (!CumulativeColumns<State>::supports(path)) continue;
        std::vector<State> states(5, s);  // whole vectors and a scalar rest
        CumulativeColumns<State> columns;
        ASSERT_TRUE(columns.load(states));
        const ValueVector in(states.size(), x);
        ValueVector out(states.size()), reported(states.size());
        columns.tick(path, in.data(), out.data());
        columns.report(reported.data());
        EXPECT_TRUE(testing::same_bits(out, ValueVector(states.size(), expected)));
        EXPECT_TRUE(testing::same_bits(reported, out));
        {
          testing::FailAllocationsAfter guard(0);
          columns.store(states);
        }
        for (const State& back : states) EXPECT_EQ(codec::encode(back), codec::encode(own));
      }
    }
  };
  check(ForwardFillState{2.0});
  check(CumulativeSumState{1.0, 1e-17});
  check(CumulativeProductState{-3.0});
}

// A restored queue longer than its limit stays out of the column form and goes on
// exactly as its own update takes it (it keeps its length and gives its own front).
TEST(ShiftFillCumulative, ShiftStateTheColumnsRefuseKeepsItsOwnUpdate) {
  ShiftState odd{2, Ring<double>(2)};
  for (double v : {5.0, 6.0, 7.0}) odd.values.push_back(v);
  Shift op(1);
  testing::expect_refused_state_keeps_its_update<double>(op, odd, {1.0, 2.0, 3.0, 4.0});
  EXPECT_EQ(op.rolling_window.at("a").values.size(), 3u);
  EXPECT_EQ(op.rolling_window.at("a").values.front(), 2.0);
}

}  // namespace
}  // namespace tarq
