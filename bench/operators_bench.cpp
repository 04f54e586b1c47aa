// Streaming operator benchmark: nanoseconds per instrument-update of every operator type
// on a stable universe (the same shared instrument list every tick), next to a bare loop
// of the same update over one inner state per instrument in a contiguous vector, found by
// position. Both run the very same inner-state update, so their ratio is what the
// per-instrument machinery (state lookup, absent feeding, output vector) costs on top.
// Also the allocated bytes per instrument state once the windows are full.
//
//   operators_bench [filter] [rounds] [ticks per round] [instruments]
//
// `filter` keeps the types whose name contains it ("all" or nothing: every type).

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarq/operators/covariance.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/variance.hpp"

namespace {

using namespace tarq;
using Clock = std::chrono::steady_clock;

// Instruments per tick: 5,000 unless the fourth argument says otherwise (a few hundred
// keep every state in the caches, which separates the update's own cost from memory).
std::size_t kInstruments = 5000;
constexpr std::size_t kTicks = 512;       // prepared cross-sections, cycled through
constexpr double kNaNShare = 0.02;        // share of missing values in the inputs

// Prepared inputs: two correlated random walks with missing values, and the ratios of
// the first walk's successive values (a product of them stays in range).
struct Inputs {
  std::vector<ValueVector> x, y, ratio;

  Inputs() : x(kTicks), y(kTicks), ratio(kTicks) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> px(kInstruments, 100.0), py(kInstruments, 50.0), last(kInstruments, 100.0);
    for (std::size_t t = 0; t < kTicks; ++t) {
      x[t].resize(kInstruments);
      y[t].resize(kInstruments);
      ratio[t].resize(kInstruments);
      for (std::size_t i = 0; i < kInstruments; ++i) {
        const double e = step(rng);
        px[i] += e;
        py[i] += 0.6 * e + 0.8 * step(rng);
        x[t][i] = unit(rng) < kNaNShare ? kNaN : px[i];
        y[t][i] = unit(rng) < kNaNShare ? kNaN : py[i];
        ratio[t][i] = is_finite(x[t][i]) ? x[t][i] / last[i] : kNaN;
        if (is_finite(x[t][i])) last[i] = x[t][i];
      }
    }
  }
};

const Inputs& inputs() {
  static const Inputs data;
  return data;
}

SharedInstruments universe() {
  InstrumentList names;
  names.reserve(kInstruments);
  char name[32];
  for (std::size_t i = 0; i < kInstruments; ++i) {
    std::snprintf(name, sizeof name, "%06zu.XSHE", i);
    names.emplace_back(name);
  }
  return share_instruments(std::move(names));
}

// How a type is fed: which prepared series are its inputs.
enum class Feed { walk, walk_pair, ratio };

// The update the operator applies to one state: its own feed hook where it has a public
// one, otherwise the inner state's update.
template <class Op, class Inner>
double bare_feed(Inner& s, double x) {
  if constexpr (requires { Op::feed(s, x); }) {
    return Op::feed(s, x);
  } else {
    return s.update(x);
  }
}
template <class Op, class Inner>
double bare_feed(Inner& s, double x, double y) {
  if constexpr (requires { Op::feed(s, x, y); }) {
    return Op::feed(s, x, y);
  } else {
    return s.update(x, y);
  }
}

// The bare loop: one inner state per instrument, by position, and the operator's
// per-tick rule around it (the calc_freq gate is always open here; the expanding types'
// reset empties every state once reset_freq ticks have passed).
template <class Op>
struct Bare {
  using Inner = typename Op::InnerState;
  const Op& op;
  Feed feed;
  std::vector<Inner> states;
  ValueVector out;
  std::uint64_t ticks = 0;

  Bare(const Op& op_, Feed feed_) : op(op_), feed(feed_), out(kInstruments) {
    states.reserve(kInstruments);
    for (std::size_t i = 0; i < kInstruments; ++i) states.push_back(op.new_inner());
  }

  void tick(std::size_t t) {
    if constexpr (requires { op.reset_freq; }) {
      if (ticks % op.reset_freq == 0 && ticks != 0) {
        for (Inner& s : states) s.clear();
      }
    }
    ++ticks;
    const Inputs& in = inputs();
    if constexpr (std::is_base_of_v<RollingOperator2, Op>) {
      const double* x = in.x[t].data();
      const double* y = in.y[t].data();
      for (std::size_t i = 0; i < kInstruments; ++i) out[i] = bare_feed<Op>(states[i], x[i], y[i]);
    } else {
      const double* x = (feed == Feed::ratio ? in.ratio[t] : in.x[t]).data();
      for (std::size_t i = 0; i < kInstruments; ++i) out[i] = bare_feed<Op>(states[i], x[i]);
    }
  }
};

template <class Op>
ValueVector operator_tick(Op& op, const SharedInstruments& list, Feed feed, std::size_t t) {
  const Inputs& in = inputs();
  if constexpr (std::is_base_of_v<RollingOperator2, Op>) {
    RollingOperator2& base = op;
    return base.compute(list, in.x[t], in.y[t]);
  } else {
    RollingOperator& base = op;
    return base.compute(list, feed == Feed::ratio ? in.ratio[t] : in.x[t]);
  }
}

bool same_bits(const ValueVector& a, const ValueVector& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

double nanos_per_update(Clock::duration d, std::size_t ticks) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(ticks * kInstruments);
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct Settings {
  std::string filter;
  std::size_t rounds = 11;
  std::size_t ticks = 60;
};

std::size_t allocated_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Operator and bare loop side by side: a warm-up that fills the windows, then rounds of
// `ticks` ticks each, the two timed back to back in every round so that a change in the
// machine's load hits both.
template <class Op>
void run_case(const Settings& settings, const char* name, const char* window, Feed feed, const Op& prototype) {
  if (!settings.filter.empty() && std::string(name).find(settings.filter) == std::string::npos) return;
  const SharedInstruments list = universe();
  Op op = prototype;
  Bare<Op> bare(prototype, feed);
  std::size_t t = 0;
  ValueVector last;
  const std::size_t warm_up = op.lookback() + 40;
  for (std::size_t k = 0; k < warm_up; ++k, ++t) {
    last = operator_tick(op, list, feed, t % kTicks);
    bare.tick(t % kTicks);
  }
  if (!same_bits(last, bare.out)) {
    std::fprintf(stderr, "%s window %s: the bare loop's outputs differ from the operator's\n", name, window);
    std::exit(1);
  }
  std::vector<double> op_ns, bare_ns, ratio;
  for (std::size_t r = 0; r < settings.rounds; ++r) {
    const std::size_t t0 = t;
    auto start = Clock::now();
    for (std::size_t k = 0; k < settings.ticks; ++k) last = operator_tick(op, list, feed, (t0 + k) % kTicks);
    const auto op_time = Clock::now() - start;
    start = Clock::now();
    for (std::size_t k = 0; k < settings.ticks; ++k) bare.tick((t0 + k) % kTicks);
    const auto bare_time = Clock::now() - start;
    t = t0 + settings.ticks;
    if (!same_bits(last, bare.out)) {
      std::fprintf(stderr, "%s window %s: outputs differ after round %zu\n", name, window, r);
      std::exit(1);
    }
    op_ns.push_back(nanos_per_update(op_time, settings.ticks));
    bare_ns.push_back(nanos_per_update(bare_time, settings.ticks));
    ratio.push_back(op_ns.back() / bare_ns.back());
  }
  const Spread o = spread(op_ns), b = spread(bare_ns), q = spread(ratio);
  std::printf("%-36s %6s | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %6.2f %6.2f %6.2f\n", name, window, o.median,
              o.low, o.high, b.median, b.low, b.high, q.median, q.low, q.high);
  std::fflush(stdout);
}

// Allocated bytes per instrument once every window is full: the inner states alone (a
// vector of exactly 5,000 of them, with their window buffers), and the whole operator
// (states, name map, position cache), both divided by 5,000.
template <class Op>
void run_memory(const Settings& settings, const char* name, Feed feed, const Op& prototype) {
  if (!settings.filter.empty() && std::string(name).find(settings.filter) == std::string::npos) return;
  const SharedInstruments list = universe();
  const std::size_t ticks = prototype.lookback() + 40;
  double inner = 0, whole = 0;
  {
    const std::size_t before = allocated_bytes();
    Bare<Op> bare(prototype, feed);
    for (std::size_t t = 0; t < ticks; ++t) bare.tick(t);
    const std::size_t out = bare.out.capacity() * sizeof(double);
    inner = static_cast<double>(allocated_bytes() - before - out) / kInstruments;
  }
  {
    const std::size_t before = allocated_bytes();
    auto op = std::make_unique<Op>(prototype);
    for (std::size_t t = 0; t < ticks; ++t) static_cast<void>(operator_tick(*op, list, feed, t));
    whole = static_cast<double>(allocated_bytes() - before) / kInstruments;
  }
  std::printf("%-36s | %6zu | %8.1f | %8.1f\n", name, sizeof(typename Op::InnerState), inner, whole);
}

template <class Each>
void for_each_case(Each&& each) {
  for (std::uint64_t w : {20, 250}) {
    const std::string label = std::to_string(w);
    const char* win = label.c_str();
    const std::uint64_t minp = 1;
    each("RollingMeanSum (mean)", win, Feed::walk, RollingMeanSum(w, minp, true, 1));
    each("RollingMeanSum (sum)", win, Feed::walk, RollingMeanSum(w, minp, false, 1));
    each("Shift", win, Feed::walk, Shift(w));
    each("RollingMax", win, Feed::walk, RollingMax(w, minp));
    each("RollingMin", win, Feed::walk, RollingMin(w, minp));
    each("RollingArgMax", win, Feed::walk, RollingArgMax(w, minp));
    each("RollingArgMin", win, Feed::walk, RollingArgMin(w, minp));
    each("ExpandingMax (reset_freq)", win, Feed::walk, ExpandingMax(static_cast<std::uint8_t>(w)));
    each("ExpandingMin (reset_freq)", win, Feed::walk, ExpandingMin(static_cast<std::uint8_t>(w)));
    each("RollingVar", win, Feed::walk, RollingVar(w, minp, 1));
    each("RollingStd", win, Feed::walk, RollingStd(w, minp, 1, 1));
    each("RollingCov", win, Feed::walk_pair, RollingCov(w, minp, 1));
    each("RollingCorr", win, Feed::walk_pair, RollingCorr(w, minp, 1));
    each("RollingSkew", win, Feed::walk, RollingSkew(w, minp));
    each("RollingKurt", win, Feed::walk, RollingKurt(w, minp));
    each("RollingSingleVariateRegressor", win, Feed::walk_pair, RollingSingleVariateRegressor(w, minp, false));
    each("RollingSingleVariateRegressor (res)", win, Feed::walk_pair, RollingSingleVariateRegressor(w, minp, true));
    each("RollingRank", win, Feed::walk, RollingRank(w, minp));
  }
  each("ForwardFill", "-", Feed::walk, ForwardFill());
  each("CumulativeSum", "-", Feed::walk, CumulativeSum());
  each("CumulativeProduct", "-", Feed::ratio, CumulativeProduct());
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && std::strcmp(argv[1], "all") != 0) settings.filter = argv[1];
  if (argc > 2) settings.rounds = std::max<std::size_t>(1, std::strtoull(argv[2], nullptr, 10));
  if (argc > 3) settings.ticks = std::max<std::size_t>(1, std::strtoull(argv[3], nullptr, 10));
  if (argc > 4) kInstruments = std::max<std::size_t>(1, std::strtoull(argv[4], nullptr, 10));
  static_cast<void>(inputs());

  std::printf("ns per instrument-update, %zu instruments, stable universe, %zu rounds x %zu ticks\n", kInstruments,
              settings.rounds, settings.ticks);
  std::printf("%-36s %6s | %26s | %26s | %20s\n", "type", "window", "operator: median min max",
              "bare loop: median min max", "ratio: median min max");
  for_each_case([&](const char* name, const char* window, Feed feed, const auto& op) {
    try {
      run_case(settings, name, window, feed, op);
    } catch (const Failure& failure) {
      std::printf("%-36s %6s | %s\n", name, window, failure.what());
    }
  });

  std::printf("\nallocated bytes per instrument at window 20, windows full\n");
  std::printf("%-36s | %6s | %8s | %8s\n", "type", "sizeof", "state", "operator");
  for_each_case([&](const char* name, const char* window, Feed feed, const auto& op) {
    if (std::strcmp(window, "250") == 0) return;
    try {
      run_memory(settings, name, feed, op);
    } catch (const Failure& failure) {
      std::printf("%-36s | %s\n", name, failure.what());
    }
  });
  return 0;
}
