// Peak resident growth of one streaming operator: 20,000 instruments, window 500, a random
// walk with 2% missing values fed through compute(), after 3 ticks and once every window
// is full. Either the same shared instrument list every tick ("stable") or a new shared
// list with the same names every tick ("changing").
//
//   memory_bench                        every operator and list, each in a fresh process
//   memory_bench OPERATOR stable|changing [instruments] [window]
//
// The growth is VmHWM after the ticks less VmRSS just before the operator was built, the
// peak having been reset there (clear_refs 5), so that neither the program's own set-up
// nor another case's memory counts. The inputs are one reused cross-section, rewritten
// every tick, so that only the operator, its outputs and the lists grow.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarq/operators/covariance.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/operators/moments.hpp"
#include "tarq/operators/rank.hpp"
#include "tarq/operators/shift_fill_cumulative.hpp"
#include "tarq/operators/variance.hpp"

extern char** environ;

namespace {

using namespace tarq;

const char* const kOperators[] = {"rolling_mean", "rolling_var",  "rolling_skew",   "rolling_rank",
                                  "shift",        "rolling_max",  "rolling_argmax", "rolling_corr"};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Two correlated random walks over `n` instruments, advanced in place every tick.
struct Walk {
  std::mt19937_64 rng{7};
  std::normal_distribution<double> step{0.0, 1.0};
  std::uniform_real_distribution<double> unit{0.0, 1.0};
  std::vector<double> px, py, x, y;

  explicit Walk(std::size_t n) : px(n, 100.0), py(n, 50.0), x(n), y(n) {}

  void advance() {
    for (std::size_t i = 0; i < px.size(); ++i) {
      const double e = step(rng);
      px[i] += e;
      py[i] += 0.6 * e + 0.8 * step(rng);
      x[i] = unit(rng) < 0.02 ? kNaN : px[i];
      y[i] = unit(rng) < 0.02 ? kNaN : py[i];
    }
  }
};

struct Case {
  std::unique_ptr<RollingOperator> one;
  std::unique_ptr<RollingOperator2> two;
};

Case make_case(const std::string& name, std::uint64_t w) {
  Case c;
  if (name == "rolling_mean") c.one = std::make_unique<RollingMeanSum>(w, 1, true, 1);
  else if (name == "rolling_var") c.one = std::make_unique<RollingVar>(w, 1, 1);
  else if (name == "rolling_skew") c.one = std::make_unique<RollingSkew>(w, 1);
  else if (name == "rolling_rank") c.one = std::make_unique<RollingRank>(w, 1);
  else if (name == "shift") c.one = std::make_unique<Shift>(w);
  else if (name == "rolling_max") c.one = std::make_unique<RollingMax>(w, 1);
  else if (name == "rolling_argmax") c.one = std::make_unique<RollingArgMax>(w, 1);
  else if (name == "rolling_corr") c.two = std::make_unique<RollingCorr>(w, 1, 1);
  return c;
}

int run_one(const std::string& name, bool stable, std::size_t instruments, std::uint64_t window) {
  InstrumentList names;
  names.reserve(instruments);
  char label[32];
  for (std::size_t i = 0; i < instruments; ++i) {
    std::snprintf(label, sizeof label, "%06zu.XSHE", i);
    names.emplace_back(label);
  }
  const SharedInstruments same = share_instruments(names);
  Walk walk(instruments);
  walk.advance();

  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak through /proc/self/clear_refs\n");
    return 1;
  }
  const long base = status_kib("VmRSS");
  Case c = make_case(name, window);
  if (!c.one && !c.two) {
    std::fprintf(stderr, "unknown operator %s\n", name.c_str());
    return 2;
  }
  const std::uint64_t full = (c.one ? c.one->lookback() : c.two->lookback()) + 10;
  long after_3 = 0;
  for (std::uint64_t t = 1; t <= full; ++t) {
    const SharedInstruments list = stable ? same : share_instruments(names);
    const ValueVector out = c.one ? c.one->compute(list, walk.x) : c.two->compute(list, walk.x, walk.y);
    if (out.size() != instruments) return 1;
    if (t == 3) after_3 = status_kib("VmHWM") - base;
    walk.advance();
  }
  const long after_full = status_kib("VmHWM") - base;
  std::printf("%-16s %-9s | %10.1f %12.1f\n", name.c_str(), stable ? "stable" : "changing", after_3 / 1024.0,
              after_full / 1024.0);
  return 0;
}

// Every case in a process of its own: this program run again with the case's arguments.
int run_all(const char* self, const char* instruments, const char* window) {
  std::printf("peak resident growth, MiB, %s instruments, window %s\n", instruments, window);
  std::printf("%-16s %-9s | %10s %12s\n", "operator", "list", "3 ticks", "windows full");
  std::fflush(stdout);
  for (const char* op : kOperators) {
    for (const char* list : {"changing", "stable"}) {
      char* args[] = {const_cast<char*>(self), const_cast<char*>(op), const_cast<char*>(list),
                      const_cast<char*>(instruments), const_cast<char*>(window), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* instruments = "20000";
  const char* window = "500";
  if (argc <= 2) {
    if (argc == 2) {
      std::fprintf(stderr, "usage: %s [OPERATOR stable|changing [instruments] [window]]\n", argv[0]);
      return 2;
    }
    return run_all(argv[0], instruments, window);
  }
  if (argc > 3) instruments = argv[3];
  if (argc > 4) window = argv[4];
  const std::string list = argv[2];
  if (list != "stable" && list != "changing") {
    std::fprintf(stderr, "the list is stable or changing, not %s\n", argv[2]);
    return 2;
  }
  return run_one(argv[1], list == "stable", std::strtoull(instruments, nullptr, 10),
                 std::strtoull(window, nullptr, 10));
}
