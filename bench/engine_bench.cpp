// Engine benchmark: compute() per tick over a realistic factor set with 1, 2, 4 and 8
// workers, and the fixed cost the pool adds to one compute().
//
//   engine_bench [ticks]      (default 200 measured ticks per worker count)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarq/constructors.hpp"
#include "tarq/engine.hpp"

namespace {

using namespace tarq;
using Clock = std::chrono::steady_clock;
using Factors = std::vector<std::pair<std::string, NodeRef>>;

constexpr std::size_t kInstruments = 5000;
constexpr std::size_t kDataNodes = 5;
constexpr std::size_t kFactors = 300;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median;
  double mean;
};

Stats summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

// 300 element-wise factors over five data nodes. A layer of 30 shared sub-expressions
// (sums and ratios of data pairs, demeaned and logged data) feeds the factors, each of
// which combines a distinct pair of shared nodes with operations of its own; every tenth
// factor also adds an earlier factor, so some roots are sub-expressions of others.
struct FactorSet {
  std::vector<NodeRef> data;
  Factors factors;

  FactorSet() {
    InstrumentList names;
    for (std::size_t i = 0; i < kInstruments; ++i) names.push_back(std::to_string(i) + ".XSHE");
    const SharedInstruments list = share_instruments(std::move(names));
    for (std::size_t d = 0; d < kDataNodes; ++d) {
      data.push_back(NodeRef::wrap(Node::new_data("engine_bench/" + std::to_string(d), list, share_values({}))));
    }
    std::vector<NodeRef> shared;
    for (std::size_t i = 0; i < kDataNodes; ++i) {
      for (std::size_t j = i + 1; j < kDataNodes; ++j) {
        shared.push_back(make_add(data[i], data[j]));
        shared.push_back(make_div(data[i], data[j]));
      }
      shared.push_back(make_csdemean(data[i]));
      shared.push_back(make_log(data[i]));
    }
    for (std::size_t k = 0; k < kFactors; ++k) {
      // Distinct (u, v) pairs, so that no two factors are the same expression.
      const std::size_t i = k % shared.size();
      const NodeRef& u = shared[i];
      const NodeRef& v = shared[(i + 1 + 3 * (k / shared.size())) % shared.size()];
      NodeRef f;
      switch (k % 8) {
        case 0: f = make_mul(u, v); break;
        case 1: f = make_sub(u, make_mul_scalar(v, 0.5)); break;
        case 2: f = make_csstd(make_add(u, v)); break;
        case 3: f = make_abs(make_sub(u, v)); break;
        case 4: f = make_filter(u, make_gt(u, v), v); break;
        case 5: f = make_clip(make_div(u, v), make_constant(u, -3.0), make_constant(u, 3.0)); break;
        case 6: f = make_fillna(make_pow(u, 2), v); break;
        default: f = make_sign(make_sub(u, v)); break;
      }
      if (k % 10 == 9) f = make_add(f, factors[k - 9].second);
      factors.emplace_back("factor_" + std::to_string(k), f);
    }
  }

  // Stores the k-th prepared cross-section in every data node.
  void store(const std::vector<std::vector<SharedValues>>& ticks, std::size_t k) const {
    const std::vector<SharedValues>& tick = ticks[k % ticks.size()];
    for (std::size_t d = 0; d < kDataNodes; ++d) data[d].lock()->set_value(tick[d]);
  }
};

std::vector<std::vector<SharedValues>> prepare_ticks(std::size_t count) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> price(3.0, 0.5);
  std::vector<std::vector<SharedValues>> ticks(count);
  for (auto& tick : ticks) {
    for (std::size_t d = 0; d < kDataNodes; ++d) {
      ValueVector v(kInstruments);
      for (double& x : v) x = price(rng);
      tick.push_back(share_values(std::move(v)));
    }
  }
  return ticks;
}

// Ticks of one engine, median and mean microseconds per compute().
Stats time_ticks(FactorEngine& engine, const FactorSet& set, const std::vector<std::vector<SharedValues>>& inputs,
                 std::size_t ticks) {
  std::vector<double> samples;
  for (std::size_t t = 0; t < ticks + 20; ++t) {
    set.store(inputs, t);
    const auto start = Clock::now();
    const std::vector<FactorValues> result = engine.compute();
    const auto stop = Clock::now();
    if (result.size() != kFactors) std::abort();
    if (t >= 20) samples.push_back(micros(stop - start));  // the first ticks warm up
  }
  return summarise(samples);
}

void bench_factor_set(std::size_t ticks) {
  const FactorSet set;
  const auto inputs = prepare_ticks(8);
  std::printf("compute() per tick: %zu factors over %zu data nodes, %zu instruments, %zu ticks\n",
              kFactors, kDataNodes, kInstruments, ticks);
  std::printf("  %-8s %-8s | %9s %9s %9s\n", "request", "workers", "median us", "mean us", "speed-up");
  std::size_t evaluated = 0;
  Stats serial{};
  for (std::uint64_t n : {1, 2, 4, 8}) {
    FactorEngine engine(set.factors, n);
    engine.update_factor_list(0, 0);
    evaluated = engine.eval_list().size();
    const Stats stats = time_ticks(engine, set, inputs, ticks);
    if (n == 1) serial = stats;
    std::printf("  %-8llu %-8zu | %9.1f %9.1f %8.2fx\n", static_cast<unsigned long long>(n), engine.worker_count(),
                stats.median, stats.mean, serial.median / stats.median);
  }
  std::printf("  (%zu distinct roots in the evaluation list)\n\n", evaluated);
}

// Tiny factors of constant size (abs of four values). Selected, each compute() hands
// them to the workers; unselected, compute() evaluates them on the calling thread only.
// The difference of the two is the pool's fixed cost per compute(). Back to back, the
// workers are still spinning for the next job when it comes; after 1 ms idle they have
// gone to sleep and must be woken.
Factors tiny_factors(const std::string& tag, std::size_t count) {
  Factors factors;
  for (std::size_t i = 0; i < count; ++i) {
    const NodeRef x = NodeRef::wrap(Node::new_data("engine_bench/tiny/" + tag + "/" + std::to_string(i),
                                                   share_instruments({"A", "B", "C", "D"}),
                                                   share_values({1, -2, 3, -4})));
    factors.emplace_back("abs_" + std::to_string(i), make_abs(x));
  }
  return factors;
}

// Median microseconds per compute(), with the factors selected or not. With `idle` the
// calling thread sleeps 1 ms before each call, as it would while Python prepares a tick.
double per_compute(FactorEngine& engine, bool pooled, bool idle) {
  engine.update_factor_list(pooled ? 0 : 1, 0);  // look-back 0 + 0 >= current?
  std::vector<double> samples;
  if (idle) {
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto start = Clock::now();
      static_cast<void>(engine.compute());
      samples.push_back(micros(Clock::now() - start));
    }
  } else {
    constexpr int kCalls = 20000;
    for (int i = 0; i < kCalls / 10; ++i) static_cast<void>(engine.compute());
    for (int r = 0; r < 9; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) static_cast<void>(engine.compute());
      samples.push_back(micros(Clock::now() - start) / kCalls);
    }
  }
  return summarise(samples).median;
}

void bench_pool_overhead() {
  std::printf("pool overhead per compute() (median us; pool = selected, caller = unselected)\n");
  std::printf("  %-8s %-8s | %-25s | %-25s | %-25s |\n", "", "", "1 node, back to back", "8 nodes, back to back",
              "8 nodes, 1 ms idle before");
  std::printf("  %-8s %-8s |", "request", "workers");
  for (int i = 0; i < 3; ++i) std::printf(" %7s %7s %9s |", "pool", "caller", "overhead");
  std::printf("\n");
  for (std::uint64_t n : {1, 2, 8}) {
    FactorEngine one(tiny_factors("one/" + std::to_string(n), 1), n);
    FactorEngine eight(tiny_factors("eight/" + std::to_string(n), 8), n);
    std::printf("  %-8llu %-8zu |", static_cast<unsigned long long>(n), one.worker_count());
    const std::pair<FactorEngine*, bool> cells[] = {{&one, false}, {&eight, false}, {&eight, true}};
    for (const auto& [engine, idle] : cells) {
      const double pooled = per_compute(*engine, true, idle);
      const double direct = per_compute(*engine, false, idle);
      std::printf(" %7.2f %7.2f %9.2f |", pooled, direct, pooled - direct);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t ticks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  bench_factor_set(ticks == 0 ? 200 : ticks);
  bench_pool_overhead();
}
