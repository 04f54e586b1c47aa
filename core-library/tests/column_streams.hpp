#pragma once
// Checks for the column form of an operator type's states.
//
// stable_universe_stream() produces long runs of the same list over every instrument,
// which is when an operator moves its states into columns, broken by the events that
// must move them back or feed them another way: a newcomer, an instrument absent for a
// few ticks, the list in another order, a name listed twice, an input shorter than the
// list. expect_columns_match_states() runs one
// operator over the stream's shared lists and another over a fresh copy of every list
// (which never takes the column form) and requires the same bits, in the outputs and in
// the saved states, the latter also read in the middle of column runs. run_single()
// feeds one instrument through either form, for worked examples;
// expect_refused_state_keeps_its_update() one state the columns refuse; for_each_way()
// takes the outputs of a column form every way they leave it.
// expect_column_paths_agree() loads the same states into two column forms and ticks
// one the scalar way and the other the vector way.
// expect_windows_held_once_and_store_all_or_nothing() checks that the windows live in
// the columns only while they hold the states, and that a store is all or nothing.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "allocation_failures.hpp"
#include "operator_streams.hpp"
#include "tarq/column_path.hpp"
#include "tarq/rolling_operator.hpp"
#include "tarq/state_encoding.hpp"
#include "tarq/vectors.hpp"

namespace tarq::testing {

struct StableStreamOptions {
  unsigned seed = 1;
  int ticks = 260;
  std::size_t universe = 13;  // names listed from the start; two more join later
  bool second_input = false;
  double missing = 0.04;      // chance that a value starts a run of NaN or +-inf
  int distinct_values = 0;    // > 0: values drawn from this many levels (ties)
};

inline std::vector<Tick> stable_universe_stream(const StableStreamOptions& o) {
  std::mt19937 rng(o.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  const double kInf = std::numeric_limits<double>::infinity();
  InstrumentList names;
  for (std::size_t i = 0; i < o.universe; ++i) names.push_back(std::string("s").append(std::to_string(i)));
  std::vector<double> level(o.universe + 2, 100.0), level_y(o.universe + 2, 50.0);
  std::vector<int> run(2 * (o.universe + 2), 0);
  std::vector<double> run_value(run.size(), kNaN);
  auto draw = [&](std::size_t k, std::vector<double>& lv, std::size_t slot) {
    if (run[slot] == 0 && chance(o.missing)) {
      run[slot] = 1 + static_cast<int>(rng() % 3);
      const int which = static_cast<int>(rng() % 3);
      run_value[slot] = which == 0 ? kNaN : which == 1 ? kInf : -kInf;
    }
    if (run[slot] > 0) {
      --run[slot];
      return run_value[slot];
    }
    if (o.distinct_values > 0) return static_cast<double>(static_cast<int>(rng() % o.distinct_values) - 2);
    lv[k] += std::normal_distribution<double>(0.0, 1.0)(rng);
    return lv[k];
  };

  SharedInstruments stable = share_instruments(names);
  SharedInstruments held;  // a list kept over several ticks
  std::vector<Tick> ticks;
  for (int t = 0; t < o.ticks; ++t) {
    SharedInstruments list = stable;
    std::size_t trim = 0;
    if (t == 60 || t == 200) {  // a newcomer joins, at the end of the list
      names.push_back(std::string("s").append(std::to_string(names.size())));
      stable = share_instruments(names);
      list = stable;
    } else if (t >= 100 && t < 110) {  // one instrument is absent for ten ticks
      if (t == 100) {
        InstrumentList without = names;
        without.erase(without.begin() + 3);
        held = share_instruments(std::move(without));
      }
      list = held;
    } else if (t >= 140 && t < 146) {  // the same names in another order
      if (t == 140) {
        InstrumentList reordered = names;
        std::swap(reordered.front(), reordered.back());
        held = share_instruments(std::move(reordered));
      }
      list = held;
    } else if (t >= 150 && t < 153) {  // a name listed twice
      if (t == 150) {
        InstrumentList twice = names;
        twice.push_back(names[1]);
        held = share_instruments(std::move(twice));
      }
      list = held;
    } else if (t == 170 || t == 171) {  // inputs shorter than the list
      trim = 1;
    }
    Tick tick;
    tick.list = list;
    const std::size_t n = list->size() - trim;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(std::stoul((*list)[i].substr(1)));
      tick.x.push_back(draw(k, level, 2 * k));
      if (o.second_input) tick.y.push_back(draw(k, level_y, 2 * k + 1));
    }
    ticks.push_back(std::move(tick));
  }
  return ticks;
}

inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// `make()` builds a new operator of type Op. Requires that the column form took part.
template <class Op>
void expect_columns_match_states(const std::function<Op()>& make, const std::vector<Tick>& ticks) {
  Op shared = make();
  Op fresh = make();
  int in_columns = 0;
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    const Tick& tick = ticks[t];
    const SharedInstruments copy = share_instruments(*tick.list);
    ValueVector a, b;
    if constexpr (std::is_base_of_v<RollingOperator2, Op>) {
      a = shared.compute(tick.list, tick.x, tick.y);
      b = fresh.compute(copy, tick.x, tick.y);
    } else {
      a = shared.compute(tick.list, tick.x);
      b = fresh.compute(copy, tick.x);
    }
    ASSERT_TRUE(same_bits(a, b)) << "tick " << t;
    ASSERT_FALSE(fresh.in_columns());
    if (shared.in_columns()) ++in_columns;
    // Leaving the column form in the middle of a run of column ticks writes the states
    // back; the next column tick takes them in again.
    if (t % 37 == 36 || t + 1 == ticks.size()) {
      shared.settle();
      ASSERT_EQ(encode_operator(shared), encode_operator(fresh)) << "tick " << t;
      ASSERT_FALSE(shared.in_columns());
    }
  }
  EXPECT_GT(in_columns, static_cast<int>(ticks.size()) / 2);
}

// Loads the states of `op` (which must hold some, fed without the column form, so that a
// fault of the vector way cannot reach them) into two column forms made by
// `make_columns()` and feeds both `ticks` more inputs, one the scalar way and the other
// the AVX2 way: the outputs, the reports and the states written back must agree bit for
// bit. Skipped where the processor has no AVX2.
template <class Op, class Columns>
void expect_column_paths_agree(Op& op, const std::function<Columns()>& make_columns, int ticks, unsigned seed) {
  if (!Columns::supports(Columns::Path::vector)) GTEST_SKIP() << "no vector path here";
  using Inner = typename Op::InnerState;
  std::vector<Inner> scalar_states, vector_states;
  op.rolling_window.for_each_entry([&](const std::string&, const Inner& s) {
    scalar_states.push_back(s);
    vector_states.push_back(s);
  });
  Columns scalar = make_columns();
  Columns vector = make_columns();
  ASSERT_TRUE(scalar.load(scalar_states));
  ASSERT_TRUE(vector.load(vector_states));
  const std::size_t n = scalar_states.size();
  std::mt19937 rng(seed);
  const double kInf = std::numeric_limits<double>::infinity();
  auto value = [&] {
    const unsigned r = rng() % 100;
    if (r < 4) return r < 2 ? kNaN : (r == 2 ? kInf : -kInf);
    return std::normal_distribution<double>(0.0, 10.0)(rng);
  };
  ValueVector out_scalar(n), out_vector(n);
  for (int t = 0; t < ticks; ++t) {
    ValueVector x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = value();
      y[i] = value();
    }
    if constexpr (std::is_base_of_v<RollingOperator2, Op>) {
      scalar.tick(Columns::Path::scalar, x.data(), y.data(), out_scalar.data());
      vector.tick(Columns::Path::vector, x.data(), y.data(), out_vector.data());
    } else {
      scalar.tick(Columns::Path::scalar, x.data(), out_scalar.data());
      vector.tick(Columns::Path::vector, x.data(), out_vector.data());
    }
    ASSERT_TRUE(same_bits(out_scalar, out_vector)) << "tick " << t;
  }
  scalar.report(out_scalar.data());
  vector.report(out_vector.data());
  EXPECT_TRUE(same_bits(out_scalar, out_vector));
  scalar.store(scalar_states);
  vector.store(vector_states);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(codec::encode(scalar_states[i]), codec::encode(vector_states[i])) << i;
}

// Which form a test's ticks run in: the per-state form (a fresh list every tick, which
// never takes the column form) or the column form (one list throughout: the states are
// in columns from the second tick on, where the columns can hold them).
enum class Form { states, columns };

// The outputs of the single instrument "a", fed inputs[t] on tick t (a double, or an
// (x, y) pair for an operator of two inputs) in the form `form`; in the per-state form
// in_columns(op) must never hold.
template <class Input, class Op, class InColumns>
ValueVector run_single(Op& op, std::span<const Input> inputs, Form form, InColumns&& in_columns) {
  const auto list = share_instruments({"a"});
  ValueVector out;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const SharedInstruments tick_list = form == Form::columns ? list : share_instruments({"a"});
    ValueVector tick;
    if constexpr (std::is_same_v<Input, double>) {
      tick = op.compute(tick_list, std::vector{inputs[t]});
    } else {
      tick = op.compute(tick_list, std::vector{inputs[t].first}, std::vector{inputs[t].second});
    }
    EXPECT_EQ(tick.size(), 1u);
    out.push_back(tick.empty() ? -1.0 : tick[0]);
    if (form == Form::states) {
      EXPECT_FALSE(in_columns(op)) << "tick " << t;
    }
  }
  return out;
}

// The ways an output leaves a column form: its report of the states as loaded, and a
// tick on the scalar path or on the vector path.
enum class Way { report, scalar_tick, vector_tick };

// For each way the processor has: loads a copy of `states` into make(), takes the
// outputs that way (a tick feeds state i the input x[i], and y[i] for an operator of two
// inputs), stores the columns back into the copy and calls check(way, out, copy).
template <class Columns, class State, class Check>
void for_each_way(const std::vector<State>& states, const std::function<Columns()>& make, const ValueVector& x,
                  const ValueVector& y, Check&& check) {
  for (Way way : {Way::report, Way::scalar_tick, Way::vector_tick}) {
    const auto path = way == Way::vector_tick ? ColumnPath::vector : ColumnPath::scalar;
    if (!Columns::supports(path)) continue;
    std::vector<State> copy = states;
    Columns columns = make();
    ASSERT_TRUE(columns.load(copy));
    ValueVector out(copy.size());
    if (way == Way::report) {
      columns.report(out.data());
    } else if constexpr (requires { columns.tick(path, x.data(), y.data(), out.data()); }) {
      columns.tick(path, x.data(), y.data(), out.data());
    } else {
      columns.tick(path, x.data(), out.data());
    }
    columns.store(copy);
    check(way, out, copy);
  }
}
template <class Columns, class State, class Check>
void for_each_way(const std::vector<State>& states, const ValueVector& x, Check&& check) {
  for_each_way<Columns>(states, std::function<Columns()>([] { return Columns{}; }), x, ValueVector{},
                        std::forward<Check>(check));
}

inline const char* way_name(Way way) {
  return way == Way::report ? "report" : way == Way::scalar_tick ? "scalar tick" : "vector tick";
}

// While the states are in columns their windows are held there only: load() empties
// and releases the states' rings, keeping their bounds, and store() gives every state
// its window back. A store that runs out of memory throws and leaves the states (their
// rings still empty) and the columns as they were: a later store writes the same.
// `op` is fed `stream` (a fresh list every tick, so without the column form); its
// states' rings have the bound `bound`.
template <class Columns, class Op>
void expect_windows_held_once_and_store_all_or_nothing(Op op, const StableStreamOptions& stream,
                                                       std::size_t bound) {
  using State = typename Op::InnerState;
  for (const Tick& tick : stable_universe_stream(stream)) {
    if constexpr (std::is_base_of_v<RollingOperator2, Op>) {
      op.compute(share_instruments(*tick.list), tick.x, tick.y);
    } else {
      op.compute(share_instruments(*tick.list), tick.x);
    }
  }
  std::vector<State> original;
  op.rolling_window.for_each_entry([&](const std::string&, const State& s) { original.push_back(s); });
  std::vector<State> states = original;
  Columns columns;
  ASSERT_TRUE(columns.load(states));
  for (const State& s : states) {
    EXPECT_EQ(s.values.size(), 0u);
    EXPECT_EQ(s.values.capacity(), 0u);
    EXPECT_EQ(s.values.bound(), bound);
  }
  const std::vector<State> loaded = states;
  for (std::size_t fail_after : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "allocations allowed " << fail_after);
    {
      FailAllocationsAfter guard(fail_after);
      EXPECT_THROW(columns.store(states), std::bad_alloc);
    }
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(codec::encode(states[i]), codec::encode(loaded[i]));
  }
  columns.store(states);
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(codec::encode(states[i]), codec::encode(original[i]));
}

// A restored state the columns refuse goes on exactly as its own update takes it: `odd`,
// restored into `op` as "a", is fed `inputs` (doubles, or (x, y) pairs) through one
// list, over which the operator would take any state it can hold into columns. Every
// output is the bits of the one feed(odd, input) gives (odd's own update), the operator
// never holds columns, and the state it ends with saves as odd does.
template <class Input, class Op, class Feed>
void expect_refused_state_keeps_its_update(Op& op, typename Op::InnerState odd, const std::vector<Input>& inputs,
                                           Feed&& feed) {
  ASSERT_TRUE(op.rolling_window.insert("a", odd));
  const auto a = share_instruments({"a"});
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const double expected = feed(odd, inputs[t]);
    if constexpr (std::is_same_v<Input, double>) {
      EXPECT_TRUE(same_bits(op.compute(a, ValueVector{inputs[t]}), ValueVector{expected})) << "tick " << t;
    } else {
      EXPECT_TRUE(same_bits(op.compute(a, ValueVector{inputs[t].first}, ValueVector{inputs[t].second}),
                            ValueVector{expected}))
          << "tick " << t;
    }
    EXPECT_FALSE(op.in_columns()) << "tick " << t;
  }
  EXPECT_EQ(codec::encode(op.rolling_window.at("a")), codec::encode(odd));
}
template <class Input, class Op>
void expect_refused_state_keeps_its_update(Op& op, typename Op::InnerState odd, const std::vector<Input>& inputs) {
  expect_refused_state_keeps_its_update<Input>(op, std::move(odd), inputs, [](auto& s, const Input& in) {
    if constexpr (std::is_same_v<Input, double>) {
      return s.update(in);
    } else {
      return s.update(in.first, in.second);
    }
  });
}

// Pushes `values` into a state's window and counts the finite ones, as its update would.
template <class State>
void push_counted(State& s, std::initializer_list<double> values) {
  for (double v : values) {
    s.values.push_back(v);
    if (is_finite(v)) s.count += 1;
  }
}

// One case of what a column form's load() must take or refuse: `change`, applied to
// every state or to the last one only, and whether the changed states are taken.
template <class State>
struct LoadCase {
  const char* what;
  std::function<void(State&)> change;
  bool every;
  bool taken;
};

// Runs every case over fresh states from `make_states()`.
template <class Columns, class State>
void expect_load_decisions(const std::function<std::vector<State>()>& make_states,
                           const std::vector<LoadCase<State>>& cases) {
  for (const LoadCase<State>& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<State> states = make_states();
    if (c.every) {
      for (State& s : states) c.change(s);
    } else {
      c.change(states.back());
    }
    Columns columns;
    EXPECT_EQ(columns.load(states), c.taken);
  }
}

}  // namespace tarq::testing
