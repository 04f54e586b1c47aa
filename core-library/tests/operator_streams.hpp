#pragma once
// Random tick streams and a slow reference of the per-instrument feeding rules, for
// checking every streaming operator against a direct recomputation over its window.
//
// random_stream() produces ticks with everything that makes the skeleton's job hard:
// instruments leaving, returning and joining, duplicate names in one list, value vectors
// shorter and longer than the list, runs of NaN and of +-inf, ties, and both the same
// shared list over several ticks (the cached path) and fresh lists. reference_outputs()
// replays the ticks over per-instrument histories (each history holding exactly what
// the instrument's state has been fed) and asks the caller's recomputation for every
// output; an operator must give the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarq/vectors.hpp"

namespace tarq::testing {

struct Tick {
  SharedInstruments list;
  ValueVector x;
  ValueVector y;  // second input (two-input operators); as long as x unless trimmed
};

struct StreamOptions {
  unsigned seed = 1;
  int ticks = 300;
  std::size_t universe = 8;     // distinct instrument names
  double non_finite = 0.15;     // chance that a value starts a run of NaN or +-inf
  int distinct_values = 0;      // > 0: values drawn from this many levels (ties)
  bool second_input = false;
};

inline std::vector<Tick> random_stream(const StreamOptions& o) {
  std::mt19937 rng(o.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < o.universe; ++i) names.push_back(std::string("i").append(std::to_string(i)));
  std::unordered_map<std::string, int> run;  // ticks left in a non-finite run, per name
  std::unordered_map<std::string, double> run_value;
  const double kInf = std::numeric_limits<double>::infinity();

  auto draw = [&](const std::string& name) {
    int& left = run[name];
    if (left == 0 && chance(o.non_finite)) {
      left = 1 + static_cast<int>(rng() % 4);
      const int which = static_cast<int>(rng() % 3);
      run_value[name] = which == 0 ? kNaN : which == 1 ? kInf : -kInf;
    }
    if (left > 0) {
      --left;
      return run_value[name];
    }
    if (o.distinct_values > 0) return static_cast<double>(static_cast<int>(rng() % o.distinct_values) - 2);
    return std::normal_distribution<double>(0.0, 10.0)(rng) + 100.0 * std::sin(static_cast<double>(rng() % 7));
  };

  std::vector<Tick> ticks;
  SharedInstruments current;
  for (int t = 0; t < o.ticks; ++t) {
    if (!current || chance(0.25)) {
      InstrumentList list;
      for (const std::string& n : names) {
        if (chance(0.75)) list.push_back(n);
      }
      if (chance(0.1) && !list.empty()) list.push_back(list[rng() % list.size()]);  // a duplicate
      std::shuffle(list.begin(), list.end(), rng);
      current = share_instruments(std::move(list));
    } else if (chance(0.3)) {
      current = share_instruments(*current);  // equal contents, another list object
    }
    Tick tick;
    tick.list = current;
    std::size_t n = current->size();
    if (chance(0.08) && n > 0) n -= 1 + rng() % n;  // shorter than the list
    if (chance(0.05)) n += 1 + rng() % 2;           // longer: the surplus is ignored
    for (std::size_t i = 0; i < n; ++i) tick.x.push_back(i < current->size() ? draw((*current)[i]) : 1.0);
    if (o.second_input) {
      for (std::size_t i = 0; i < n; ++i) tick.y.push_back(i < current->size() ? draw((*current)[i] + "/y") : 2.0);
      if (chance(0.05) && !tick.y.empty()) tick.y.pop_back();
    }
    ticks.push_back(std::move(tick));
  }
  return ticks;
}

// What one instrument's state has been fed, oldest first (absent ticks as NaN).
struct History {
  std::vector<double> x;
  std::vector<double> y;
  // The last `window` entries start here (all of them when fewer were fed).
  std::size_t window_start(std::uint64_t window) const {
    return x.size() > window ? x.size() - static_cast<std::size_t>(window) : 0;
  }
};

struct Feeding {
  bool absent_fed = true;   // instruments absent from a tick are fed NaN
  std::uint64_t calc_freq = 1;
  // Whether a listed instrument without a state gets one for input x (cumprod: only
  // finite x); when it does not, the output is without_state(x).
  std::function<bool(double)> creates_state = [](double) { return true; };
  std::function<double(double)> without_state = [](double) { return kNaN; };
  // Runs once per fed tick after the absent instruments are known and before anything
  // is fed, with every history (the expanding types' reset).
  std::function<void(std::unordered_map<std::string, History>&)> before_feed;
  // Runs once per fed tick after everything is fed, with every history (to compare the
  // states themselves, not only their outputs).
  std::function<void(const std::unordered_map<std::string, History>&)> after_feed;
};

// The outputs an operator must give for `ticks`: `expect(history)` is the output of a
// state whose history is `history` (after the newest input was appended, or unchanged
// on a tick that the calc_freq gate does not feed).
inline std::vector<ValueVector> reference_outputs(const std::vector<Tick>& ticks, bool two_inputs,
                                                  const Feeding& feeding,
                                                  const std::function<double(const History&)>& expect) {
  std::unordered_map<std::string, History> states;
  std::vector<std::string> order;  // names with a state, first-sight order
  std::vector<ValueVector> out;
  std::uint64_t calls = 0;
  for (const Tick& tick : ticks) {
    const InstrumentList& list = *tick.list;
    ValueVector result;
    ++calls;
    const bool fed = feeding.calc_freq == 1 || calls % feeding.calc_freq == 1;
    if (!fed) {
      for (const std::string& name : list) {
        if (!states.contains(name)) order.push_back(name);
        result.push_back(expect(states[name]));
      }
      out.push_back(std::move(result));
      continue;
    }
    std::vector<std::string> absent;
    if (feeding.absent_fed) {
      for (const std::string& name : order) {
        if (std::find(list.begin(), list.end(), name) == list.end()) absent.push_back(name);
      }
    }
    if (feeding.before_feed) feeding.before_feed(states);
    for (const std::string& name : absent) {
      History& h = states[name];
      h.x.push_back(kNaN);
      if (two_inputs) h.y.push_back(kNaN);
    }
    std::size_t n = std::min(list.size(), tick.x.size());
    if (two_inputs) n = std::min(n, tick.y.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = list[i];
      if (!states.contains(name)) {
        if (!feeding.creates_state(tick.x[i])) {
          result.push_back(feeding.without_state(tick.x[i]));
          continue;
        }
        order.push_back(name);
      }
      History& h = states[name];
      h.x.push_back(tick.x[i]);
      if (two_inputs) h.y.push_back(tick.y[i]);
      result.push_back(expect(h));
    }
    if (feeding.after_feed) feeding.after_feed(states);
    out.push_back(std::move(result));
  }
  return out;
}

// Equal as outputs: NaN matches NaN, infinities match exactly, finite values within
// `relative` of each other (0: bit for bit, signed zeros apart).
inline ::testing::AssertionResult same_outputs(std::span<const double> actual, std::span<const double> expected,
                                               double relative = 0.0) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "length " << actual.size() << ", expected " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i];
    const double e = expected[i];
    if (std::isnan(a) && std::isnan(e)) continue;
    if (a == e) continue;
    if (relative > 0.0 && std::isfinite(a) && std::isfinite(e) &&
        std::fabs(a - e) <= relative * std::max({1.0, std::fabs(a), std::fabs(e)})) {
      continue;
    }
    return ::testing::AssertionFailure() << "position " << i << ": " << a << ", expected " << e;
  }
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult same_outputs(std::span<const double> actual, std::initializer_list<double> expected,
                                               double relative = 0.0) {
  return same_outputs(actual, std::span<const double>(expected.begin(), expected.size()), relative);
}

// Equal bit for bit: the same length and the same 64 bits in every place (so 0.0 and
// -0.0 differ, and so do NaNs of other bit patterns).
inline bool same_bits(const ValueVector& a, const ValueVector& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  });
}

}  // namespace tarq::testing
