#pragma once
// Small operator types for exercising the streaming machinery and the graph: each inner
// state records every input it is fed, so tests can see exactly what the skeleton did.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/rolling_skeleton.hpp"

namespace tarq::testing {

// Records its inputs; outputs how many it has seen. An input of 13 fails.
struct Recorder {
  std::vector<double> seen;
  double update(double x) {
    if (x == 13.0) throw Failure("thirteen");
    seen.push_back(x);
    return static_cast<double>(seen.size());
  }
  double current() const { return seen.empty() ? kNaN : static_cast<double>(seen.size()); }
};

class RecordingOperator : public PerInstrumentOperator<RecordingOperator, Recorder, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{"RecordingOperator"};

  // reset_every k > 0 empties every recorder at the start of each k-th tick after the
  // last reset, once the absent instruments are known and before anything is fed.
  explicit RecordingOperator(bool feed_absent = true, std::uint64_t calc_freq = 1, std::uint64_t lookback = 0,
                             std::uint64_t reset_every = 0)
      : feed_absent_(feed_absent), calc_freq_(calc_freq), lookback_(lookback), reset_every_(reset_every) {}

  Recorder new_inner() const { return {}; }
  void before_feed() {
    if (reset_every_ == 0) return;
    if (ticks_since_reset_ >= reset_every_) {
      rolling_window.for_each_state([](Recorder& r) { r.seen.clear(); });
      ticks_since_reset_ = 0;
    }
    ++ticks_since_reset_;
  }

  ValueVector compute(const SharedInstruments& list, std::span<const double> values) override {
    if (!calc_freq_admits(calc_freq_, calc_count)) return report_current(list);
    return feed_absent_ ? run_skeleton(list, values) : run_listed(list, values);
  }
  std::uint64_t lookback() const noexcept override { return lookback_; }

  // What `name` has been fed, every tick it is owed fed first.
  const std::vector<double>& seen(const std::string& name) {
    settle();
    return rolling_window.at(name).seen;
  }

  std::uint64_t calc_count = 0;

 private:
  bool feed_absent_;
  std::uint64_t calc_freq_;
  std::uint64_t lookback_;
  std::uint64_t reset_every_;
  std::uint64_t ticks_since_reset_ = 0;
};

// Two inputs: records pairs, outputs x + y of the pair it was fed.
struct PairRecorder {
  std::vector<std::pair<double, double>> seen;
  double update(double x, double y) {
    seen.emplace_back(x, y);
    return x + y;
  }
};

class PairOperator : public PerInstrumentOperator<PairOperator, PairRecorder, RollingOperator2> {
 public:
  static constexpr OperatorTypeTag type_tag{"PairOperator"};
  PairRecorder new_inner() const { return {}; }
  ValueVector compute(const SharedInstruments& list, std::span<const double> x, std::span<const double> y) override {
    return run_skeleton(list, x, y);
  }
  std::uint64_t lookback() const noexcept override { return 2; }
};

// The two operators above, ready for a node's slots.
inline OperatorStates recording_states(bool feed_absent = true, std::uint64_t calc_freq = 1,
                                       std::uint64_t lookback = 0) {
  OperatorStates states;
  states.state = std::make_unique<RecordingOperator>(feed_absent, calc_freq, lookback);
  return states;
}
inline OperatorStates pair_states() {
  OperatorStates states;
  states.state2 = std::make_unique<PairOperator>();
  return states;
}

}  // namespace tarq::testing
