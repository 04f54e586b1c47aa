// Cost of one rolling-rank style update (remove the oldest value, insert the newest, ask
// for the newest value's last index) per window length and number of interleaved lists.
// Prints the best of several runs in nanoseconds per update.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "brevant/skiplist.hpp"

namespace {

double ns_per_update(std::size_t window, std::size_t lists_count, const std::vector<double>& input) {
  std::vector<brevant::SkipList> lists(lists_count);
  std::vector<std::deque<double>> windows(lists_count);
  double best = 1e300;
  double sink = 0;
  for (int run = 0; run < 4; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < input.size(); ++i) {
      brevant::SkipList& list = lists[i % lists_count];
      std::deque<double>& values = windows[i % lists_count];
      if (values.size() >= window) {
        list.remove(values.front());
        values.pop_front();
      }
      const double x = input[i];
      const auto first = static_cast<double>(list.insert(x));
      const auto last = static_cast<double>(list.last_index(x));
      values.push_back(x);
      sink += static_cast<double>(list.size()) - (first + last) * 0.5;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (run > 0) best = std::min(best, took.count() / static_cast<double>(input.size()));  // run 0 warms up
  }
  if (sink == 0.125) std::puts("");  // keeps the loop from being optimised away
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t updates = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300000;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> input(updates);
  for (double& v : input) v = normal(rng);
  for (const std::size_t lists : {1, 50, 500}) {
    const double short_window = ns_per_update(20, lists, input);
    const double long_window = ns_per_update(250, lists, input);
    std::printf("%4zu lists: window 20 %7.1f ns, window 250 %7.1f ns per update (ratio %.2f)\n", lists,
                short_window, long_window, long_window / short_window);
  }
}
