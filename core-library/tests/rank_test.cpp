#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "allocation_failures.hpp"
#include "byte_builder.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operators/rank.hpp"

namespace tarq {
namespace {

using testing::Form;

// One input per tick for the single instrument "a".
ValueVector run_single(RollingRank& op, const std::vector<double>& inputs, Form form) {
  return testing::run_single<double>(op, inputs, form, [](const RollingRank& o) { return o.in_columns(); });
}

TEST(RollingRank, WorkedExamples) {
  const double nan = kNaN;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::uint64_t window;
    std::uint64_t min_periods;
    std::vector<double> inputs;
    std::vector<double> expected;
  } examples[] = {
      {"ties share their ranks", 3, 1, {1, 3, 2, 3, nan, 5}, {1, 1, 2, 1.5, nan, 1}},
      {"four equal values", 4, 4, {1, 1, 1, 1, 2}, {nan, nan, nan, 2.5, 1}},
      {"non-finite inputs are never counted", 2, 1, {inf, -inf, 4, nan, 3}, {nan, nan, 1, nan, 1}},
      {"-inf held below a new value is not counted", 3, 1, {-inf, 1, -inf, 2}, {nan, 1, nan, 1}},
      {"rank counts from the largest", 5, 1, {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}},
      {"min_periods counts finite values", 3, 2, {1, nan, 2, nan, nan}, {nan, nan, 1, nan, nan}},
      {"window 1", 1, 1, {3, 1, 2}, {1, 1, 1}},
      {"zeros of both signs tie", 3, 1, {0.0, -0.0, 0.0, 1.0}, {1, 1.5, 2, 1}},
  };
  for (const auto& e : examples) {
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << e.what << (form == Form::states ? ", states" : ", columns"));
      RollingRank op(e.window, e.min_periods);
      EXPECT_TRUE(testing::same_outputs(run_single(op, e.inputs, form), e.expected));
      if (form == Form::columns) {
        EXPECT_TRUE(op.in_columns());
      }
    }
  }
}

// The tie rules a stored state may carry: Highest gives a tie group the largest rank
// number of the group, Lowest the smallest.
TEST(RollingRank, TieMethodsOfAStoredState) {
  for (const auto& [method, expected] : {std::pair{RankMethod::Average, 2.5}, std::pair{RankMethod::Highest, 3.0},
                                         std::pair{RankMethod::Lowest, 2.0}}) {
    RollingRankState s = RollingRank(4, 1).new_inner();
    s.method = method;
    for (double x : {5.0, 1.0, 3.0}) s.update(x);
    EXPECT_EQ(s.update(3.0), expected);  // window 5 1 3 3: the 3s hold ascending 1 and 2
  }
}

// Direct recomputation: the rank of the newest input among the finite inputs of the last
// `window` fed, ties averaged.
double reference_rank(const testing::History& h, std::uint64_t window, std::uint64_t min_periods) {
  const double x = h.x.back();
  std::uint64_t count = 0, below = 0, at_most = 0;
  for (std::size_t i = h.window_start(window); i < h.x.size(); ++i) {
    const double v = h.x[i];
    if (!is_finite(v)) continue;
    ++count;
    if (v < x) ++below;
    if (v <= x) ++at_most;
  }
  if (count < min_periods) return kNaN;
  if (!is_finite(x)) return kNaN;
  const double c = static_cast<double>(count);
  return c - (static_cast<double>(at_most - 1) + static_cast<double>(below)) * 0.5;
}

TEST(RollingRank, MatchesADirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int ties : {0, 4}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = ties});
      for (std::uint64_t window : {1u, 2u, 3u, 7u, 20u, 64u}) {
        for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " ties " + std::to_string(ties) + " window " +
                       std::to_string(window) + " min_periods " + std::to_string(min_periods));
          const auto expected = testing::reference_outputs(ticks, false, {}, [&](const testing::History& h) {
            return reference_rank(h, window, min_periods);
          });
          RollingRank op(window, min_periods);
          RollingRank fresh(window, min_periods);  // a new list object every tick
          for (std::size_t t = 0; t < ticks.size(); ++t) {
            const ValueVector got = op.compute(ticks[t].list, ticks[t].x);
            ASSERT_TRUE(testing::same_outputs(got, expected[t])) << "tick " << t;
            ASSERT_TRUE(testing::same_outputs(fresh.compute(share_instruments(*ticks[t].list), ticks[t].x), got));
          }
          // The list holds exactly the finite values of each window.
          op.settle();
          op.rolling_window.for_each_entry([](const std::string& name, const RollingRankState& s) {
            std::vector<double> finite;
            s.values.for_each([&](double v) {
              if (is_finite(v)) finite.push_back(v);
            });
            std::sort(finite.begin(), finite.end());
            const std::vector<double> listed = s.ordered_values();
            ASSERT_EQ(listed, finite) << name;
            ASSERT_EQ(s.count, finite.size()) << name;
          });
        }
      }
    }
  }
}

// Windows longer than the counted ones keep the ordered list: the same reference over a
// stream long enough for such windows to fill and slide.
TEST(RollingRank, OrderedListWindowsMatchTheReferenceToo) {
  const std::uint64_t window = RollingRankState::kCountedWindow + 8;
  const auto ticks = testing::random_stream({.seed = 11, .ticks = 1400, .universe = 3, .distinct_values = 6});
  const auto expected = testing::reference_outputs(ticks, false, {}, [&](const testing::History& h) {
    return reference_rank(h, window, 1);
  });
  RollingRank op(window, 1);
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    ASSERT_TRUE(testing::same_outputs(op.compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
  }
  op.settle();
  op.rolling_window.for_each_entry([](const std::string& name, const RollingRankState& s) {
    EXPECT_EQ(s.sorted.size(), s.count) << name;
    EXPECT_GT(s.values.size(), RollingRankState::kCountedWindow) << name;
  });
}

TEST(RollingRank, WindowZeroFailsAndHugeWindowsAllocateNothingUpFront) {
  const auto list = share_instruments({"a"});
  RollingRank zero(0, 1);
  EXPECT_FAILURE(MissingValueFailure, zero.compute(list, std::vector{1.0}),
                 "missing value: the oldest entry of a window of length 0");
  for (std::uint64_t window : {std::uint64_t{1} << 40, UINT64_MAX}) {
    RollingRank op(window, 1);
    for (double x : {3.0, 1.0, 2.0}) op.compute(list, std::vector{x});
    EXPECT_EQ(op.compute(list, std::vector{2.5}), ValueVector{2.0});
    EXPECT_LE(op.rolling_window.at("a").values.capacity(), 4u);
  }
}

// Over a stable universe the states move into columns and back; outputs and saved states
// are those of states fed one by one. Nineteen to twenty-one instruments take the vector
// path's blocks of sixteen and of four and its scalar tail.
TEST(RollingRank, ColumnFormMatchesTheStates) {
  for (int ties : {0, 4}) {
    for (std::uint64_t window : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{20},
                                 RollingRankColumns::kMaxWindow}) {
      for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1, UINT64_MAX}) {
        SCOPED_TRACE("ties " + std::to_string(ties) + " window " + std::to_string(window) + " min_periods " +
                     std::to_string(min_periods));
        const auto ticks = testing::stable_universe_stream(
            {.seed = static_cast<unsigned>(window), .universe = 19, .missing = 0.08, .distinct_values = ties});
        testing::expect_columns_match_states<RollingRank>([&] { return RollingRank(window, min_periods); }, ticks);
      }
    }
  }
}

// The scalar and the AVX2 tick agree, over states of every fill (the stream's last
// newcomer has only a few values).
TEST(RollingRank, ColumnPathsAgree) {
  for (std::uint64_t window : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{20}, RollingRankColumns::kMaxWindow}) {
    SCOPED_TRACE("window " + std::to_string(window));
    RollingRank op(window, 1);
    const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205, .universe = 19});
    for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
    testing::expect_column_paths_agree<RollingRank, RollingRankColumns>(
        op, [] { return RollingRankColumns{}; }, 60, static_cast<unsigned>(window));
  }
}

// States carrying each tie rule, fed few levels and runs of NaN and +-inf, give in
// columns, either way, what their own updates give, tick by tick and in what is written
// back.
TEST(RollingRank, ColumnFormKeepsTheTieRules) {
  const double inf = std::numeric_limits<double>::infinity();
  for (RankMethod method : {RankMethod::Average, RankMethod::Highest, RankMethod::Lowest}) {
    for (auto path : {RollingRankColumns::Path::scalar, RollingRankColumns::Path::vector}) {
      if (!RollingRankColumns::supports(path)) continue;
      for (std::uint64_t window : {1u, 4u, 20u}) {
        SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + " window " + std::to_string(window) +
                     (path == RollingRankColumns::Path::vector ? " vector" : " scalar"));
        std::mt19937 rng(static_cast<unsigned>(window));
        auto value = [&] {
          const unsigned r = rng() % 20;
          return r == 0   ? kNaN
                 : r == 1 ? inf
                 : r == 2 ? -inf
                 : r == 3 ? -0.0
                          : static_cast<double>(static_cast<int>(r % 4) - 1);
        };
        // Every fill from empty to full, in states that diverge in their counts.
        std::vector<RollingRankState> own;
        for (std::size_t i = 0; i < 23; ++i) {
          RollingRankState s = RollingRank(window, 2).new_inner();
          s.method = method;
          for (std::size_t k = 0; k < i % (window + 2); ++k) s.update(value());
          own.push_back(std::move(s));
        }
        std::vector<RollingRankState> held = own;
        RollingRankColumns columns;
        ASSERT_TRUE(columns.load(held));
        ValueVector x(own.size()), out(own.size()), report(own.size());
        for (std::uint64_t t = 0; t < 2 * window + 3; ++t) {
          ValueVector expected(own.size());
          for (std::size_t i = 0; i < own.size(); ++i) {
            x[i] = value();
            expected[i] = own[i].update(x[i]);
          }
          columns.tick(path, x.data(), out.data());
          ASSERT_TRUE(testing::same_bits(out, expected)) << "tick " << t;
          columns.report(report.data());
          ASSERT_TRUE(testing::same_bits(report, expected)) << "tick " << t;
        }
        columns.store(held);
        for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(codec::encode(held[i]), codec::encode(own[i])) << i;
      }
    }
  }
}

// Zeros one state at a time, each a -0.0 and then a +0.0, so that a window holds two of
// them and the one leaving takes the front one: at every position of the runs of states
// a tick looks through for zeros (and of the shorter run at the end), the states written
// back, tick by tick, are those of their own updates.
TEST(RollingRank, ColumnFormFollowsZerosOfSingleStates) {
  constexpr std::size_t n = 37;
  constexpr std::uint64_t window = 4;
  for (auto path : {RollingRankColumns::Path::scalar, RollingRankColumns::Path::vector}) {
    if (!RollingRankColumns::supports(path)) continue;
    SCOPED_TRACE(path == RollingRankColumns::Path::vector ? "vector" : "scalar");
    std::vector<RollingRankState> own(n, RollingRank(window, 1).new_inner());
    std::vector<RollingRankState> held = own;
    RollingRankColumns columns;
    ASSERT_TRUE(columns.load(held));
    ValueVector x(n), out(n), expected(n);
    for (std::size_t t = 0; t < 2 * n + window; ++t) {
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = i == t / 2 % n ? (t % 2 == 0 ? -0.0 : 0.0) : static_cast<double>(1 + (i + t) % 3);
        expected[i] = own[i].update(x[i]);
      }
      columns.tick(path, x.data(), out.data());
      ASSERT_TRUE(testing::same_bits(out, expected)) << "tick " << t;
      columns.store(held);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(codec::encode(held[i]), codec::encode(own[i])) << "state " << i << " tick " << t;
      }
    }
  }
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingRank, ColumnFormTakesOnlyStatesItCanHold) {
  const double inf = std::numeric_limits<double>::infinity();
  auto state = [](std::initializer_list<double> values) {
    RollingRankState s = RollingRank(3, 1).new_inner();
    testing::push_counted(s, values);
    return s;
  };
  using Case = testing::LoadCase<RollingRankState>;
  const std::vector<Case> cases = {
      {"states it can hold", [](RollingRankState&) {}, true, true},
      {"just below the longest window",
       [](RollingRankState& s) { s.window = RollingRankColumns::kMaxWindow - 1; }, true, true},
      {"the longest window", [](RollingRankState& s) { s.window = RollingRankColumns::kMaxWindow; }, true, true},
      {"min_periods beyond any count", [](RollingRankState& s) { s.min_periods = UINT64_MAX; }, true, true},
      {"another tie rule for all", [](RollingRankState& s) { s.method = RankMethod::Lowest; }, true, true},
      {"window 0", [](RollingRankState& s) { s.window = 0; }, true, false},
      {"a window with an ordered list",
       [](RollingRankState& s) { s.window = RollingRankState::kCountedWindow + 1; }, true, false},
      {"another window", [](RollingRankState& s) { s.window = 4; }, false, false},
      {"another min_periods", [](RollingRankState& s) { s.min_periods = 2; }, false, false},
      {"another tie rule", [](RollingRankState& s) { s.method = RankMethod::Highest; }, false, false},
      {"more values than the window", [](RollingRankState& s) { s.values.push_back(9.0), s.count += 1; }, false, false},
      {"a count that is not the finite values'", [](RollingRankState& s) { s.count = 0; }, false, false},
  };
  testing::expect_load_decisions<RollingRankColumns, RollingRankState>(
      [&] { return std::vector<RollingRankState>{state({1.0, -inf}), state({kNaN, 3.0, inf})}; }, cases);
}

// A restored state whose count disagrees with its window stays out of the column form
// and goes on exactly as its own update takes it (here the count wraps below zero).
TEST(RollingRank, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  RollingRankState odd = RollingRank(2, 0).new_inner();
  odd.values.push_back(5.0);
  odd.values.push_back(6.0);
  odd.count = 0;
  RollingRank op(2, 0);
  testing::expect_refused_state_keeps_its_update<double>(op, odd, {1.0, 2.0, 3.0, 4.0});
}


std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// The saved ordered list holds what a list of the window's finite values would, where a
// new value goes before the equal ones and a leaving value takes the first equal one
// out: +0.0 leaving takes the -0.0 that came after it, and the +0.0 stays. Every way a
// window is held writes the same bytes: counted windows in both forms (the longest one
// included) and a window with an ordered list.
TEST(RollingRank, SavedListKeepsTheZeroThatItsInsertsAndRemovalsLeave) {
  for (std::uint64_t window : {std::uint64_t{2}, RollingRankState::kCountedWindow, RollingRankState::kCountedWindow + 1}) {
    std::vector<double> inputs = {0.0, -0.0};
    inputs.insert(inputs.end(), window - 2, kNaN);
    inputs.push_back(5.0);
    testing::ByteBuilder expected;
    expected.u64(window).u64(1).u64(window).f64(-0.0);
    for (std::uint64_t k = 0; k + 2 < window; ++k) expected.f64(kNaN);
    expected.f64(5.0).u64(2).u32(0).f64(1.0).f64(1.0).u64(2).f64(0.0).f64(5.0);
    for (Form form : {Form::states, Form::columns}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << (form == Form::states ? ", states" : ", columns"));
      RollingRank op(window, 1);
      EXPECT_EQ(run_single(op, inputs, form).back(), 1.0);
      EXPECT_EQ(op.in_columns(), form == Form::columns && window <= RollingRankColumns::kMaxWindow);
      op.settle();
      const codec::Bytes saved = codec::encode(op.rolling_window.at("a"));
      EXPECT_EQ(saved, expected.bytes());
      // Read back and written again, unchanged.
      codec::Reader reader(saved);
      RollingRankState restored;
      codec::read(reader, restored);
      EXPECT_EQ(codec::encode(restored), saved);
    }
  }
}

// A list of a window's finite values, kept by the rules the saved list follows: a value
// goes in before the values equal to it, a leaving value takes the first equal one out,
// and a list read back is built by inserting its values in the order read.
struct ModelList {
  std::vector<double> values;
  void insert(double x) { values.insert(std::lower_bound(values.begin(), values.end(), x), x); }
  void remove(double x) {
    const auto at = std::lower_bound(values.begin(), values.end(), x);
    if (at != values.end() && *at == x) values.erase(at);
  }
  void read_back() {
    const std::vector<double> read = values;
    values.clear();
    for (double v : read) insert(v);
  }
};

// Zeros of both signs coming and going, in every way a window is held, against the
// model list, bit for bit: the saved lists after runs of ticks, after a save and restore
// in the middle, and the outputs of the two forms.
TEST(RollingRank, SavedListsFollowTheZerosInsertedAndRemovedOverRandomStreams) {
  const std::size_t n = 5;
  for (std::uint64_t window : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{8}, RollingRankState::kCountedWindow,
                               RollingRankState::kCountedWindow + 1}) {
    SCOPED_TRACE("window " + std::to_string(window));
    std::mt19937 rng(static_cast<unsigned>(window));
    auto value = [&] {
      const unsigned r = rng() % 8;
      return r < 3 ? 0.0 : r < 6 ? -0.0 : r == 6 ? 1.0 : kNaN;
    };
    InstrumentList names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("z" + std::to_string(i));
    const auto list = share_instruments(names);
    RollingRank shared(window, 1), fresh(window, 1);
    std::vector<ModelList> model(n);
    std::vector<std::vector<double>> inputs(n);
    const std::size_t ticks = 2 * window + 12;
    for (std::size_t t = 0; t < ticks; ++t) {
      ValueVector x(n);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = value();
        if (inputs[i].size() >= window && is_finite(inputs[i][inputs[i].size() - window])) {
          model[i].remove(inputs[i][inputs[i].size() - window]);
        }
        if (is_finite(x[i])) model[i].insert(x[i]);
        inputs[i].push_back(x[i]);
      }
      ASSERT_TRUE(testing::same_bits(shared.compute(list, x), fresh.compute(share_instruments(names), x)))
          << "tick " << t;
      if (t == window || t + 1 == ticks) {
        for (RollingRank* op : {&shared, &fresh}) {
          op->settle();
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bits_of(op->rolling_window.at(names[i]).ordered_values()), bits_of(model[i].values))
                << (op == &shared ? "shared " : "fresh ") << names[i] << " tick " << t;
          }
        }
      }
      if (t == window) {
        // Both operators saved and restored; the model reads its lists back likewise.
        for (RollingRank* op : {&shared, &fresh}) {
          RollingRank restored(window, 1);
          op->rolling_window.for_each_entry([&](const std::string& name, const RollingRankState& s) {
            const codec::Bytes saved = codec::encode(s);
            codec::Reader reader(saved);
            RollingRankState back;
            codec::read(reader, back);
            ASSERT_TRUE(restored.rolling_window.insert(name, std::move(back)));
          });
          *op = std::move(restored);
        }
        for (ModelList& m : model) m.read_back();
      }
    }
  }
}

TEST(RollingRank, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  testing::expect_windows_held_once_and_store_all_or_nothing<RollingRankColumns>(
      RollingRank(4, 1), {.seed = 5, .ticks = 30, .distinct_values = 3}, 4);
}

}  // namespace
}  // namespace tarq
