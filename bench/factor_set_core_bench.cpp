// The core's evaluation of the 20-factor set of bench/factor_set_bench.py: the same graph,
// built with the core's constructors, and FactorEngine::compute() timed alone per tick
// with 1 and 8 workers. Storing a tick's six cross-sections is a pointer swap here (the
// shared vectors are prepared before the clock starts), and the results are left in the
// roots' shared vectors: no Python, no list building.
//
//   factor_set_core_bench [--data FILE] [--warmup W] [--rounds R] [--workers 1,8]
//                         [--dump FILE] [--json]
//
// FILE holds two little-endian int64 (ticks T, instruments N), then the six fields
// c, o, h, l, v, w, each T x N doubles in row-major order (the layout that
// factor_set_bench.py writes). Without --data, a random walk of 300 ticks over 4,000
// instruments is generated here. Every round builds fresh data nodes and a fresh engine,
// streams all T ticks and times the ticks after the warm-up. --dump writes the last
// tick's values of the first run (20 x N doubles, in factor order) for a bit-for-bit
// comparison with the Python tick. --json prints one line per worker count with every
// sample, for the Python script to read.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarq/constructors.hpp"
#include "tarq/engine.hpp"

namespace {

using namespace tarq;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFields = 6;  // c, o, h, l, v, w

struct Data {
  std::size_t ticks = 0;
  std::size_t instruments = 0;
  // rows[t][f]: field f at tick t, shared so that storing it copies nothing.
  std::vector<std::vector<SharedValues>> rows;
};

Data read_data(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::int64_t header[2];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in || header[0] <= 0 || header[1] <= 0) throw std::runtime_error("bad header in " + path);
  Data data;
  data.ticks = static_cast<std::size_t>(header[0]);
  data.instruments = static_cast<std::size_t>(header[1]);
  std::vector<std::vector<ValueVector>> fields(kFields, std::vector<ValueVector>(data.ticks));
  for (std::size_t f = 0; f < kFields; ++f) {
    for (std::size_t t = 0; t < data.ticks; ++t) {
      ValueVector& row = fields[f][t];
      row.resize(data.instruments);
      in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(double)));
    }
  }
  if (!in) throw std::runtime_error("truncated data in " + path);
  data.rows.resize(data.ticks);
  for (std::size_t t = 0; t < data.ticks; ++t) {
    for (std::size_t f = 0; f < kFields; ++f) data.rows[t].push_back(share_values(std::move(fields[f][t])));
  }
  return data;
}

// Bars of a random walk: close, open near the last close, high and low around both,
// volume a log random walk, vwap between low and high.
Data generate_data(std::size_t ticks, std::size_t instruments) {
  std::mt19937_64 rng(20240611);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> close(instruments), log_volume(instruments);
  for (std::size_t i = 0; i < instruments; ++i) {
    close[i] = std::exp(3.0 + 0.5 * z(rng));
    log_volume[i] = 12.0 + 0.5 * z(rng);
  }
  Data data;
  data.ticks = ticks;
  data.instruments = instruments;
  data.rows.resize(ticks);
  for (std::size_t t = 0; t < ticks; ++t) {
    std::vector<ValueVector> f(kFields, ValueVector(instruments));
    for (std::size_t i = 0; i < instruments; ++i) {
      const double open = close[i] * std::exp(0.003 * z(rng));
      close[i] *= std::exp(0.01 * z(rng));
      const double high = std::max(open, close[i]) * std::exp(std::abs(0.004 * z(rng)));
      const double low = std::min(open, close[i]) * std::exp(-std::abs(0.004 * z(rng)));
      log_volume[i] += 0.2 * z(rng);
      f[0][i] = close[i];
      f[1][i] = open;
      f[2][i] = high;
      f[3][i] = low;
      f[4][i] = std::exp(log_volume[i]);
      f[5][i] = low + (high - low) * u(rng);
    }
    for (auto& field : f) data.rows[t].push_back(share_values(std::move(field)));
  }
  return data;
}

// The 20 factors, in the order and with the parameters (the Python methods' defaults
// spelt out) of factor_set_bench.py.
struct FactorSet {
  std::vector<NodeRef> data;  // c, o, h, l, v, w
  std::vector<std::pair<std::string, NodeRef>> factors;

  FactorSet(const std::string& tag, std::size_t instruments) {
    InstrumentList names;
    for (std::size_t i = 0; i < instruments; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "S%05zu", i);
      names.emplace_back(name);
    }
    const SharedInstruments list = share_instruments(std::move(names));
    for (const char* field : {"c", "o", "h", "l", "v", "w"}) {
      data.push_back(NodeRef::wrap(Node::new_data(tag + "/" + field, list, share_values({}))));
    }
    const NodeRef &c = data[0], &o = data[1], &h = data[2], &l = data[3], &v = data[4], &w = data[5];
    const NodeRef ret = make_sub_scalar(make_div(c, make_shift(c, 1)), 1.0);
    const NodeRef vret = make_sub_scalar(make_div(v, make_shift(v, 1)), 1.0);
    const NodeRef ma_ratio = make_sub_scalar(make_div(make_rolling_mean(c, 5, 1, 1), make_rolling_mean(c, 20, 1, 1)), 1.0);
    const NodeRef low20 = make_rolling_min(c, 20, 1);
    const NodeRef high20 = make_rolling_max(c, 20, 1);
    add("ret", ret);
    add("ma_ratio", ma_ratio);
    add("ret_std20", make_rolling_std(ret, 20, 2, 1, 1));
    add("corr_cv10", make_rolling_corr(c, v, 10, 1, 1));
    add("rank_c10", make_rolling_rank(c, 10, 1));
    add("skew20", make_rolling_skew(ret, 20, 1));
    add("kurt20", make_rolling_kurt(ret, 20, 1));
    add("stoch20", make_div(make_sub(c, low20), make_sub(high20, low20)));
    add("argmax_c10", make_rolling_argmax(c, 10, 1));
    add("vol_ratio20", make_div(v, make_rolling_mean(v, 20, 1, 1)));
    add("cov_ret_vret20", make_rolling_cov(ret, vret, 20, 1, 1));
    add("range10", make_rolling_mean(make_div(make_sub(h, l), c), 10, 1, 1));
    add("ret_csstd", make_csstd(ret));
    add("ma_ratio_csdemean", make_csdemean(ma_ratio));
    add("ols_cw20", make_rolling_single_variate(c, w, 20, 1, false));
    add("resid_cw20", make_rolling_single_variate(c, w, 20, 1, true));
    add("ret_cumsum", make_cumsum(ret));
    add("c_expmax48", make_expanding_max(c, 48));
    add("up10", make_rolling_sum(make_gt(c, o), 10, 1, 1));
    add("logv_var20", make_rolling_var(make_log(make_add_scalar(v, 1.0)), 20, 1, 1));
  }

  void add(const char* name, NodeRef node) { factors.emplace_back(name, std::move(node)); }

  void store(const std::vector<SharedValues>& row) const {
    for (std::size_t f = 0; f < kFields; ++f) data[f].lock()->set_value(row[f]);
  }
};

double percentile(std::vector<double> s, double q) {
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
}

std::vector<std::uint64_t> parse_list(const char* text) {
  std::vector<std::uint64_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_path, dump_path;
  std::size_t warmup = 60, rounds = 5;
  std::vector<std::uint64_t> workers = {1, 8};
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data" && has_value) data_path = argv[++i];
    else if (arg == "--dump" && has_value) dump_path = argv[++i];
    else if (arg == "--warmup" && has_value) warmup = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--rounds" && has_value) rounds = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--workers" && has_value) workers = parse_list(argv[++i]);
    else if (arg == "--json") json = true;
    else {
      std::fprintf(stderr, "usage: %s [--data FILE] [--warmup W] [--rounds R] [--workers 1,8] [--dump FILE] [--json]\n",
                   argv[0]);
      return 2;
    }
  }
  const Data data = data_path.empty() ? generate_data(300, 4000) : read_data(data_path);
  if (warmup >= data.ticks || rounds == 0) {
    std::fprintf(stderr, "need more ticks than the warm-up, and at least one round\n");
    return 2;
  }
  if (!json) {
    std::printf("FactorEngine::compute() per tick: 20 factors, %zu instruments, %zu ticks after %zu warm-up, %zu rounds\n",
                data.instruments, data.ticks - warmup, warmup, rounds);
    std::printf("  %-8s %-8s | %9s %9s %9s | %s\n", "request", "threads", "median us", "p10 us", "p90 us",
                "round medians us");
  }
  bool dumped = dump_path.empty();
  for (std::uint64_t n : workers) {
    std::vector<double> samples, round_medians;
    std::size_t threads = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
      const FactorSet set("factor_set_core_bench/" + std::to_string(r) + "/" + std::to_string(n), data.instruments);
      FactorEngine engine(set.factors, n);
      threads = engine.worker_count();
      engine.update_factor_list(0, 0);
      std::vector<double> round;
      std::vector<FactorValues> result;
      for (std::size_t t = 0; t < data.ticks; ++t) {
        set.store(data.rows[t]);
        const auto start = Clock::now();
        result = engine.compute();
        const auto stop = Clock::now();
        if (t >= warmup) round.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      }
      if (!dumped) {
        std::ofstream out(dump_path, std::ios::binary);
        for (const FactorValues& f : result) {
          out.write(reinterpret_cast<const char*>(f.values->data()),
                    static_cast<std::streamsize>(f.values->size() * sizeof(double)));
        }
        dumped = true;
      }
      round_medians.push_back(percentile(round, 0.5));
      samples.insert(samples.end(), round.begin(), round.end());
    }
    if (json) {
      std::printf("{\"workers\": %llu, \"threads\": %zu, \"samples\": [", static_cast<unsigned long long>(n), threads);
      for (std::size_t i = 0; i < samples.size(); ++i) std::printf(i ? ", %.3f" : "%.3f", samples[i]);
      std::printf("], \"round_medians\": [");
      for (std::size_t i = 0; i < round_medians.size(); ++i) std::printf(i ? ", %.3f" : "%.3f", round_medians[i]);
      std::printf("]}\n");
    } else {
      std::printf("  %-8llu %-8zu | %9.1f %9.1f %9.1f |", static_cast<unsigned long long>(n), threads,
                  percentile(samples, 0.5), percentile(samples, 0.1), percentile(samples, 0.9));
      for (double m : round_medians) std::printf(" %.1f", m);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
}
