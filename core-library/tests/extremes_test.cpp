#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "allocation_failures.hpp"
#include "byte_builder.hpp"
#include "column_streams.hpp"
#include "expect_failure.hpp"
#include "operator_streams.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {
namespace {

using testing::History;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
constexpr const char* kRemainderByZero = "attempt to calculate the remainder with a divisor of zero";

using MakeRolling = std::unique_ptr<RollingOperator> (*)(std::uint64_t window, std::uint64_t min_periods);

template <class T>
std::unique_ptr<RollingOperator> make_rolling(std::uint64_t window, std::uint64_t min_periods) {
  return std::make_unique<T>(window, min_periods);
}

struct RollingKind {
  const char* name;
  bool max;
  bool position;
  MakeRolling make;
  codec::Bytes (*saved)(const RollingOperator&, const std::string&);
  std::unique_ptr<RollingOperator> (*restored)(const RollingOperator&);
  bool (*blocked)(const RollingOperator&, const std::string&);
};

// The saved form of the state of `name` in an operator of type Op.
template <class Op>
codec::Bytes saved_state(const RollingOperator& op, const std::string& name) {
  return codec::encode(op.as_any<Op>()->rolling_window.at(name));
}

// Whether the state of `name` keeps its window in blocks (otherwise it is queued).
template <class Op>
bool blocked_state(const RollingOperator& op, const std::string& name) {
  return op.as_any<Op>()->rolling_window.at(name).as_blocked() != nullptr;
}

// The operator of type Op decoded from the encoding of `op`.
template <class Op>
std::unique_ptr<RollingOperator> restored(const RollingOperator& op) {
  return decode_operator<Op>(encode_operator(*op.as_any<Op>()));
}

const RollingKind kRollingKinds[] = {
    {"RollingMax", true, false, make_rolling<RollingMax>, saved_state<RollingMax>, restored<RollingMax>,
     blocked_state<RollingMax>},
    {"RollingMin", false, false, make_rolling<RollingMin>, saved_state<RollingMin>, restored<RollingMin>,
     blocked_state<RollingMin>},
    {"RollingArgMax", true, true, make_rolling<RollingArgMax>, saved_state<RollingArgMax>, restored<RollingArgMax>,
     blocked_state<RollingArgMax>},
    {"RollingArgMin", false, true, make_rolling<RollingArgMin>, saved_state<RollingArgMin>, restored<RollingArgMin>,
     blocked_state<RollingArgMin>},
};

// Whether the states of a rolling extreme are in the column form now (never, for the
// expanding types).
bool in_columns(const RollingOperator& op) {
  if (const auto* p = op.as_any<RollingMax>()) return p->in_columns();
  if (const auto* p = op.as_any<RollingMin>()) return p->in_columns();
  if (const auto* p = op.as_any<RollingArgMax>()) return p->in_columns();
  if (const auto* p = op.as_any<RollingArgMin>()) return p->in_columns();
  return false;
}

std::unique_ptr<RollingOperator> make_expanding(bool max, std::uint8_t reset_freq) {
  if (max) return std::make_unique<ExpandingMax>(reset_freq);
  return std::make_unique<ExpandingMin>(reset_freq);
}

SharedInstruments names(std::initializer_list<const char*> list) {
  InstrumentList v;
  for (const char* n : list) v.emplace_back(n);
  return share_instruments(std::move(v));
}

// The extreme of the last `window` entries of a history, recomputed from scratch: over
// the finite values, ties to the newest; with no finite value (min_periods 0) the newest
// input. As a value, or as its offset from the oldest entry of the window.
double recompute(const History& h, std::uint64_t window, std::uint64_t min_periods, bool max, bool position) {
  const std::size_t start = h.window_start(window);
  std::uint64_t count = 0;
  std::size_t best = h.x.size();
  for (std::size_t i = start; i < h.x.size(); ++i) {
    const double x = h.x[i];
    if (!std::isfinite(x)) continue;
    ++count;
    if (best == h.x.size() || (max ? x >= h.x[best] : x <= h.x[best])) best = i;
  }
  if (count < min_periods || start == h.x.size()) return kNaN;
  if (best == h.x.size()) best = h.x.size() - 1;
  return position ? static_cast<double>(best - start) : h.x[best];
}

// One instrument, one input per tick.
struct Example {
  const char* what;
  std::function<std::unique_ptr<RollingOperator>()> make;
  std::vector<double> inputs;
  std::vector<double> expected;
};

TEST(RollingExtremes, WorkedExamples) {
  const Example examples[] = {
      {"max", [] { return make_rolling<RollingMax>(3, 1); }, {1, 3, 2, 1, 0}, {1, 3, 3, 3, 2}},
      {"argmax", [] { return make_rolling<RollingArgMax>(3, 1); }, {1, 3, 2, 1, 0}, {0, 1, 1, 0, 0}},
      {"min", [] { return make_rolling<RollingMin>(3, 1); }, {3, 1, 2, 4, 5}, {3, 1, 1, 1, 2}},
      {"argmin", [] { return make_rolling<RollingArgMin>(3, 1); }, {3, 1, 2, 4, 5}, {0, 1, 1, 0, 0}},
      {"argmax ties go to the newest", [] { return make_rolling<RollingArgMax>(3, 1); }, {5, 5, 5, 5}, {0, 1, 2, 2}},
      {"argmin ties go to the newest", [] { return make_rolling<RollingArgMin>(3, 1); }, {2, 1, 1}, {0, 1, 2}},
      {"max skips NaN until the value leaves",
       [] { return make_rolling<RollingMax>(3, 1); },
       {kNaN, 4, kNaN, kNaN, kNaN},
       {kNaN, 4, 4, 4, kNaN}},
      {"argmax skips NaN until the value leaves",
       [] { return make_rolling<RollingArgMax>(3, 1); },
       {kNaN, 4, kNaN, kNaN, kNaN},
       {kNaN, 1, 1, 0, kNaN}},
      {"an infinity is missing", [] { return make_rolling<RollingMax>(2, 1); }, {kInf, 3}, {kNaN, 3}},
      {"min_periods 0 without finite values gives the newest input",
       [] { return make_rolling<RollingMax>(2, 0); },
       {kNaN, kInf, -kInf},
       {kNaN, kInf, -kInf}},
      {"argmin with min_periods 0 without finite values gives the newest's offset",
       [] { return make_rolling<RollingArgMin>(2, 0); },
       {kNaN, -kInf, -kInf},
       {0, 1, 1}},
      {"a missing input's key is the far end of the finite range and displaces it",
       [] { return make_rolling<RollingMax>(3, 1); },
       {-kLargest, kNaN, 1},
       {-kLargest, kNaN, 1}},
      {"expanding max resets before every third tick's input",
       [] { return make_expanding(true, 3); },
       {1, 5, 2, 0, 4, 3, 6},
       {1, 5, 5, 0, 4, 4, 6}},
      {"expanding min over NaN since a reset", [] { return make_expanding(false, 2); }, {1, 2, kNaN, kNaN, 3}, {1, 1, kNaN, kNaN, 3}},
      {"reset_freq 1 gives the input itself", [] { return make_expanding(false, 1); }, {4, 2, 7}, {4, 2, 7}},
  };
  // The per-state form takes a fresh list every tick, which never moves the states into
  // columns; the column form one list throughout (the rolling states are in columns from
  // the second tick on).
  const SharedInstruments a = names({"a"});
  for (const Example& e : examples) {
    for (bool columns : {false, true}) {
      SCOPED_TRACE(std::string(e.what) + (columns ? ", columns" : ", states"));
      auto op = e.make();
      ValueVector out;
      for (double x : e.inputs) {
        const ValueVector tick = op->compute(columns ? a : names({"a"}), std::vector{x});
        ASSERT_EQ(tick.size(), 1u);
        out.push_back(tick[0]);
        if (!columns) {
          ASSERT_FALSE(in_columns(*op));
        }
      }
      EXPECT_TRUE(testing::same_outputs(out, e.expected));
      const bool rolling = op->as_any<ExpandingMax>() == nullptr && op->as_any<ExpandingMin>() == nullptr;
      if (columns) {
        EXPECT_EQ(in_columns(*op), rolling);
      }
    }
  }
}

TEST(RollingExtremes, MatchTheDirectRecomputationOverRandomStreams) {
  const std::uint64_t windows[] = {0, 1, 2, 3, 20, kHuge, UINT64_MAX};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int distinct : {0, 3}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = distinct});
      for (std::uint64_t window : windows) {
        // A window of 0 fails once a result is defined (tested below), so only min_periods
        // above the one value it holds stays silent.
        std::set<std::uint64_t> periods = {0, 1, window};
        if (window < UINT64_MAX) periods.insert(window + 1);
        if (window == 0) periods = {2, 5};
        for (std::uint64_t min_periods : periods) {
          for (const RollingKind& kind : kRollingKinds) {
            SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed) + " distinct " +
                         std::to_string(distinct) + " window " + std::to_string(window) + " min_periods " +
                         std::to_string(min_periods));
            const auto expected = testing::reference_outputs(ticks, false, {}, [&](const History& h) {
              return recompute(h, window, min_periods, kind.max, kind.position);
            });
            auto op = kind.make(window, min_periods);
            for (std::size_t t = 0; t < ticks.size(); ++t) {
              ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
            }
          }
        }
      }
    }
  }
}

// The streams with each name listed once per tick: an expanding segment then holds at
// most reset_freq inputs, and its tags never repeat. The same list object stays one
// object, for the cache.
std::vector<testing::Tick> without_duplicates(const std::vector<testing::Tick>& ticks) {
  std::map<const InstrumentList*, SharedInstruments> lists;
  std::vector<testing::Tick> out;
  for (const testing::Tick& tick : ticks) {
    std::set<std::string> seen;
    std::vector<bool> keep(tick.list->size());
    InstrumentList list;
    for (std::size_t i = 0; i < tick.list->size(); ++i) {
      keep[i] = seen.insert((*tick.list)[i]).second;
      if (keep[i]) list.push_back((*tick.list)[i]);
    }
    SharedInstruments& shared = lists[tick.list.get()];
    if (!shared) shared = share_instruments(std::move(list));
    testing::Tick copy;
    copy.list = shared;
    for (std::size_t i = 0; i < tick.x.size(); ++i) {
      if (i >= keep.size() || keep[i]) copy.x.push_back(tick.x[i]);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// A name listed twice in a tick gives its state two inputs, so a segment can hold more
// than reset_freq of them: the extreme is still the one since the segment started.
TEST(ExpandingExtremes, MatchTheDirectRecomputationOverRandomStreams) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    for (int distinct : {0, 3}) {
      const auto ticks = testing::random_stream({.seed = seed, .ticks = 200, .distinct_values = distinct});
      for (int reset_freq : {1, 2, 3, 20, 255}) {
        for (bool max : {true, false}) {
          SCOPED_TRACE(std::string(max ? "ExpandingMax" : "ExpandingMin") + " seed " + std::to_string(seed) +
                       " distinct " + std::to_string(distinct) + " reset_freq " + std::to_string(reset_freq));
          int ticks_in_segment = 0;
          testing::Feeding feeding;
          feeding.before_feed = [&](std::unordered_map<std::string, History>& histories) {
            if (ticks_in_segment >= reset_freq) {
              for (auto& [name, h] : histories) h.x.clear();
              ticks_in_segment = 0;
            }
            ++ticks_in_segment;
          };
          const auto expected = testing::reference_outputs(
              ticks, false, feeding, [&](const History& h) { return recompute(h, UINT64_MAX, 0, max, false); });
          auto op = make_expanding(max, static_cast<std::uint8_t>(reset_freq));
          for (std::size_t t = 0; t < ticks.size(); ++t) {
            ASSERT_TRUE(testing::same_outputs(op->compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
          }
          EXPECT_EQ(op->lookback(), static_cast<std::uint64_t>(reset_freq));
        }
      }
    }
  }
}

// The extremes' window as it was first built, transcribed as the reference: the values,
// a cyclic position tag per value and a queue of candidate tags, each comparison looking
// the candidate's value up through its tag. The operators must give its outputs and
// write its saved form bit for bit wherever it is sound (everywhere but an expanding
// segment of more than reset_freq inputs, whose tags repeat).
struct TaggedQueue {
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  bool max = true;
  std::uint64_t count = 0;
  std::deque<double> values;
  std::deque<std::uint64_t> positions;
  std::deque<std::uint64_t> candidates;

  std::size_t index_of(std::uint64_t tag) const {
    const std::uint64_t oldest = positions.front();
    const std::uint64_t i = tag >= oldest ? tag - oldest : tag + (window - oldest);
    if (i >= values.size()) throw Failure("index out of bounds");
    return static_cast<std::size_t>(i);
  }
  void push(double x) {
    double key = max ? -kLargest : kLargest;
    if (std::isfinite(x)) {
      count += 1;
      key = x;
    }
    std::uint64_t tag = 0;
    if (!positions.empty()) {
      tag = positions.back() + 1;
      if (tag >= window) {
        if (window == 0) throw Failure(kRemainderByZero);
        tag %= window;
      }
    }
    values.push_back(x);
    positions.push_back(tag);
    if (!candidates.empty() && window == 0) throw Failure(kRemainderByZero);
    while (!candidates.empty()) {
      const double b = values[index_of(candidates.back())];
      if (std::isfinite(b) && (max ? key < b : key > b)) break;
      candidates.pop_back();
    }
    candidates.push_back(tag);
  }
  void slide(double x) {
    while (!positions.empty() && positions.size() >= window) {
      const std::uint64_t g = positions.front();
      positions.pop_front();
      if (std::isfinite(values.front())) count -= 1;
      values.pop_front();
      if (!candidates.empty() && candidates.front() == g) candidates.pop_front();
    }
    push(x);
  }
  double result(bool position) const {
    if (count < min_periods || candidates.empty()) return kNaN;
    if (window == 0) throw Failure(kRemainderByZero);
    const std::size_t p = index_of(candidates.front());
    return position ? static_cast<double>(p) : values[p];
  }
  codec::Bytes saved() const {
    testing::ByteBuilder b;
    b.u64(window).u64(min_periods).u64(count).u64(values.size());
    for (double v : values) b.f64(v);
    b.u64(positions.size());
    for (std::uint64_t t : positions) b.u64(t);
    b.u64(candidates.size());
    for (std::uint64_t t : candidates) b.u64(t);
    return b.bytes();
  }
};

// The tagged queues of a stream's histories, each advanced over what its history gained
// since it was last asked for.
class TaggedQueues {
 public:
  TaggedQueues(std::uint64_t window, std::uint64_t min_periods, bool max, bool rolling)
      : window_(window), min_periods_(min_periods), max_(max), rolling_(rolling) {}

  const TaggedQueue& of(const History& h) {
    auto [it, fresh] = queues_.try_emplace(&h);
    auto& [queue, fed] = it->second;
    if (fresh) {
      queue.window = window_;
      queue.min_periods = min_periods_;
      queue.max = max_;
    }
    for (; fed < h.x.size(); ++fed) rolling_ ? queue.slide(h.x[fed]) : queue.push(h.x[fed]);
    return queue;
  }
  // Every history was emptied (an expanding reset).
  void clear() { queues_.clear(); }

 private:
  std::uint64_t window_, min_periods_;
  bool max_, rolling_;
  std::unordered_map<const History*, std::pair<TaggedQueue, std::size_t>> queues_;
};

// Feeds `ticks` to `op` and compares every output with the tagged queues', bit for bit,
// and on every tenth tick the saved form of every state; half-way, the operator is
// replaced by its own round trip through the codec. `reset_freq` 0: a rolling type.
void expect_the_tagged_queue(const std::vector<testing::Tick>& ticks, std::unique_ptr<RollingOperator> op,
                             codec::Bytes (*saved)(const RollingOperator&, const std::string&),
                             std::unique_ptr<RollingOperator> (*restored)(const RollingOperator&), std::uint64_t window,
                             std::uint64_t min_periods, bool max, bool position, int reset_freq) {
  TaggedQueues queues(window, min_periods, max, reset_freq == 0);
  testing::Feeding feeding;
  int ticks_in_segment = 0;
  if (reset_freq != 0) {
    feeding.before_feed = [&](std::unordered_map<std::string, History>& histories) {
      if (ticks_in_segment >= reset_freq) {
        for (auto& [name, h] : histories) h.x.clear();
        queues.clear();
        ticks_in_segment = 0;
      }
      ++ticks_in_segment;
    };
  }
  std::vector<std::map<std::string, codec::Bytes>> saved_forms;
  feeding.after_feed = [&](const std::unordered_map<std::string, History>& histories) {
    std::map<std::string, codec::Bytes> forms;
    if (saved_forms.size() % 10 == 9) {
      for (const auto& [name, h] : histories) forms[name] = queues.of(h).saved();
    }
    saved_forms.push_back(std::move(forms));
  };
  const auto expected = testing::reference_outputs(ticks, false, feeding,
                                                   [&](const History& h) { return queues.of(h).result(position); });
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    if (t == ticks.size() / 2) {
      op->settle();
      op = restored(*op);
    }
    const ValueVector out = op->compute(ticks[t].list, ticks[t].x);
    ASSERT_TRUE(testing::same_bits(out, expected[t])) << "tick " << t << ": " << testing::same_outputs(out, expected[t]);
    if (!saved_forms[t].empty()) op->settle();
    for (const auto& [name, form] : saved_forms[t]) ASSERT_EQ(saved(*op, name), form) << "tick " << t << " " << name;
  }
}

// The stream with its value levels moved to the edges that matter to an extreme: both
// ends of the finite range (the keys of the missing inputs) and zeros of both signs
// (equal, but other bits); every other NaN has another payload.
std::vector<testing::Tick> at_the_edges(std::vector<testing::Tick> ticks) {
  const double other_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  bool other = false;
  for (testing::Tick& tick : ticks) {
    for (double& x : tick.x) {
      if (x == -2.0) {
        x = -kLargest;
      } else if (x == -1.0) {
        x = -0.0;
      } else if (x == 1.0) {
        x = kLargest;
      } else if (std::isnan(x)) {
        if (other) x = other_nan;
        other = !other;
      }
    }
  }
  return ticks;
}

TEST(RollingExtremes, GiveTheTaggedQueuesOutputsAndSavedFormsBitForBit) {
  // Up to kBlockedWindow the windows are kept in blocks, above it in a queue.
  constexpr std::uint64_t kBlocked = RollingMax::InnerState::kBlockedWindow;
  const std::uint64_t windows[] = {0, 1, 2, 3, 20, 250, kBlocked, kBlocked + 1, kHuge, UINT64_MAX};
  const std::pair<unsigned, int> streams[] = {{11, 0}, {12, 5}};  // seed, distinct values (0: any)
  for (const auto& [seed, distinct] : streams) {
    const auto ticks = at_the_edges(testing::random_stream({.seed = seed, .ticks = 600, .distinct_values = distinct}));
    for (std::uint64_t window : windows) {
      std::set<std::uint64_t> periods = {0, 1, window};
      if (window < UINT64_MAX) periods.insert(window + 1);
      if (window == 0) periods = {2, 5};  // no defined result: a window of 0 fails there
      for (std::uint64_t min_periods : periods) {
        for (const RollingKind& kind : kRollingKinds) {
          SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed) + " distinct " +
                       std::to_string(distinct) + " window " + std::to_string(window) + " min_periods " +
                       std::to_string(min_periods));
          expect_the_tagged_queue(ticks, kind.make(window, min_periods), kind.saved, kind.restored, window, min_periods,
                                  kind.max, kind.position, 0);
        }
      }
    }
  }
}

TEST(ExpandingExtremes, GiveTheTaggedQueuesOutputsAndSavedFormsBitForBit) {
  for (unsigned seed : {11u, 12u}) {
    for (int distinct : {0, 5}) {
      const auto ticks = at_the_edges(
          without_duplicates(testing::random_stream({.seed = seed, .ticks = 300, .distinct_values = distinct})));
      for (int reset_freq : {1, 2, 3, 20, 255}) {
        for (bool max : {true, false}) {
          SCOPED_TRACE(std::string(max ? "ExpandingMax" : "ExpandingMin") + " seed " + std::to_string(seed) +
                       " distinct " + std::to_string(distinct) + " reset_freq " + std::to_string(reset_freq));
          expect_the_tagged_queue(ticks, make_expanding(max, static_cast<std::uint8_t>(reset_freq)),
                                  max ? saved_state<ExpandingMax> : saved_state<ExpandingMin>,
                                  max ? restored<ExpandingMax> : restored<ExpandingMin>,
                                  static_cast<std::uint64_t>(reset_freq), 0, max, false, reset_freq);
        }
      }
    }
  }
}

// Only a restored window can hold more values than its window (the bytes of another
// operator's state, or a corrupt file); its tags then repeat. Its first update drops
// values until there is room, and from there it gives the extremes of its last `window`
// inputs, kept in blocks or queued.
TEST(RollingExtremes, ARestoredWindowLongerThanItsWindowGivesTheExtremesOfItsLastInputs) {
  std::mt19937 rng(5);
  const SharedInstruments a = names({"a"});
  for (std::uint64_t window : {2u, 3u, 20u, 300u}) {
    for (const RollingKind& kind : kRollingKinds) {
      SCOPED_TRACE(std::string(kind.name) + " window " + std::to_string(window));
      History h;
      for (std::uint64_t i = 0; i < window + 3; ++i) h.x.push_back(rng() % 7 == 0 ? kNaN : static_cast<double>(rng() % 9));
      // Tags from window - 1 on, each the one before plus one, back to 0 at the window;
      // the candidates: the newest, and each finite value beyond every newer key.
      std::vector<std::uint64_t> tags;
      std::vector<std::uint64_t> candidates;
      for (std::size_t i = 0; i < h.x.size(); ++i) tags.push_back((window - 1 + i) % window);
      for (std::size_t i = 0; i < h.x.size(); ++i) {
        bool candidate = true;
        for (std::size_t k = i + 1; k < h.x.size(); ++k) {
          const double later = std::isfinite(h.x[k]) ? h.x[k] : (kind.max ? -kLargest : kLargest);
          candidate = candidate && std::isfinite(h.x[i]) && (kind.max ? h.x[i] > later : h.x[i] < later);
        }
        if (candidate) candidates.push_back(tags[i]);
      }
      testing::ByteBuilder b;
      b.u64(window).u64(1).u64(1).text("a").u64(window).u64(1);
      b.u64(static_cast<std::uint64_t>(std::count_if(h.x.begin(), h.x.end(), [](double v) { return std::isfinite(v); })));
      b.u64(h.x.size());
      for (double v : h.x) b.f64(v);
      b.u64(tags.size());
      for (std::uint64_t t : tags) b.u64(t);
      b.u64(candidates.size());
      for (std::uint64_t t : candidates) b.u64(t);
      const OperatorKind& operator_kind = *operator_kind_of(kind.make(window, 1)->type_id());
      std::unique_ptr<RollingOperator> op = std::move(decode_operator_state(operator_kind, b.bytes()).state);
      for (std::uint64_t t = 0; t < 3 * window; ++t) {
        const double x = rng() % 11 == 0 ? kNaN : static_cast<double>(rng() % 9);
        h.x.push_back(x);
        const double expected = recompute(h, window, 1, kind.max, kind.position);
        ASSERT_TRUE(testing::same_bits(op->compute(a, std::vector{x}), ValueVector{expected})) << "input " << t;
      }
      op->settle();
      const codec::Bytes saved = encode_operator_state(operator_kind, *op);
      EXPECT_EQ(encode_operator_state(operator_kind, *decode_operator_state(operator_kind, saved).state), saved);
    }
  }
}

// A restored state is kept as its own window says, whatever the operator's: in blocks
// or queued, and it goes on as the state that was saved, in outputs and saved form.
TEST(RollingExtremes, ARestoredStateIsKeptAsItsOwnWindowSays) {
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{300, 3}, {3, 300}};  // the state's, the operator's
  const SharedInstruments ab = names({"a", "b"});
  std::mt19937 rng(8);
  for (const auto& [state_window, operator_window] : windows) {
    for (const RollingKind& kind : kRollingKinds) {
      SCOPED_TRACE(std::string(kind.name) + " state window " + std::to_string(state_window));
      auto original = kind.make(state_window, 1);
      auto input = [&] {
        return std::vector{static_cast<double>(rng() % 9), rng() % 5 == 0 ? kNaN : 1.0 * (rng() % 9)};
      };
      for (int t = 0; t < 20; ++t) original->compute(ab, input());
      original->settle();
      const OperatorKind& operator_kind = *operator_kind_of(original->type_id());
      codec::Bytes bytes = encode_operator_state(operator_kind, *original);
      // The operator's own window is its first field.
      for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(operator_window >> (8 * k));
      std::unique_ptr<RollingOperator> restored = std::move(decode_operator_state(operator_kind, bytes).state);
      EXPECT_EQ(restored->lookback(), operator_window);
      EXPECT_EQ(kind.blocked(*restored, "a"), state_window <= 256);
      for (std::uint64_t t = 0; t < 2 * state_window; ++t) {
        const std::vector<double> x = input();
        ASSERT_TRUE(testing::same_bits(restored->compute(ab, x), original->compute(ab, x))) << "tick " << t;
      }
      restored->settle();
      original->settle();
      EXPECT_EQ(kind.saved(*restored, "b"), kind.saved(*original, "b"));
    }
  }
}

// Regression: a name listed more than once in a tick can give an expanding segment more
// than reset_freq inputs; their tags repeat, and the extreme was looked up through a tag
// that named an older input. It is the extreme since the segment started.
TEST(ExpandingExtremes, ASegmentPastItsResetFreqKeepsTheExtremeSinceItStarted) {
  auto max = make_expanding(true, 2);
  EXPECT_TRUE(testing::same_bits(max->compute(names({"a"}), std::vector{1.0}), ValueVector{1.0}));
  EXPECT_TRUE(testing::same_bits(max->compute(names({"a", "a"}), std::vector{2.0, 3.0}), (ValueVector{2.0, 3.0})));
  // Three values in a segment of two tags: the tags go round, the candidate is the newest.
  const codec::Bytes saved = saved_state<ExpandingMax>(*max, "a");
  EXPECT_EQ(saved, testing::ByteBuilder().u64(2).u64(0).u64(3).u64(3).f64(1).f64(2).f64(3)
                       .u64(3).u64(0).u64(1).u64(0).u64(1).u64(0).bytes());
  ExpandingMax::InnerState restored = ExpandingMax::InnerState::empty(2, 0);
  codec::Reader reader(saved);
  codec::read(reader, restored);
  EXPECT_EQ(codec::encode(restored), saved);
  EXPECT_EQ(ExpandingMax::feed(restored, 2.5), 3.0);

  auto min = make_expanding(false, 1);
  EXPECT_TRUE(testing::same_bits(min->compute(names({"a", "a", "a"}), std::vector{3.0, 2.0, 1.0}),
                                 (ValueVector{3.0, 2.0, 1.0})));
  EXPECT_TRUE(testing::same_bits(min->compute(names({"a"}), std::vector{4.0}), ValueVector{4.0}));
}

// Ticks over the same shared list take the cached positions; fresh lists with equal
// contents resolve every name again. Both must give the same bits.
TEST(RollingExtremes, SameListAndFreshListsGiveIdenticalBits) {
  const auto ticks = testing::random_stream({.seed = 77, .ticks = 400, .distinct_values = 4});
  std::vector<std::pair<std::unique_ptr<RollingOperator>, std::unique_ptr<RollingOperator>>> pairs;
  for (const RollingKind& kind : kRollingKinds) pairs.emplace_back(kind.make(3, 1), kind.make(3, 1));
  for (bool max : {true, false}) pairs.emplace_back(make_expanding(max, 5), make_expanding(max, 5));
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    auto& [cached, fresh] = pairs[p];
    for (std::size_t t = 0; t < ticks.size(); ++t) {
      const ValueVector a = cached->compute(ticks[t].list, ticks[t].x);
      const ValueVector b = fresh->compute(share_instruments(*ticks[t].list), ticks[t].x);
      ASSERT_EQ(a.size(), b.size()) << "operator " << p << " tick " << t;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]))
            << "operator " << p << " tick " << t << " position " << i;
      }
    }
  }
}

// The rings grow with what the window holds, never to the window's nominal size.
TEST(RollingExtremes, HugeWindowsAllocateOnlyWhatTheyHold) {
  const SharedInstruments a = names({"a"});
  for (std::uint64_t window : {kHuge, UINT64_MAX}) {
    for (const RollingKind& kind : kRollingKinds) {
      SCOPED_TRACE(std::string(kind.name) + " window " + std::to_string(window));
      auto op = kind.make(window, 1);
      for (int t = 0; t < 1000; ++t) op->compute(a, std::vector{static_cast<double>(t % 97)});
      EXPECT_EQ(op->lookback(), window);
      const auto check = [](const auto& state) {
        ASSERT_NE(state.as_queued(), nullptr);
        EXPECT_EQ(state.as_queued()->values.size(), 1000u);
        EXPECT_LE(state.as_queued()->values.capacity(), 2048u);
        EXPECT_LE(state.as_queued()->candidates.capacity(), 2048u);
      };
      if (const auto* p = op->as_any<RollingMax>()) check(p->rolling_window.at("a"));
      if (const auto* p = op->as_any<RollingMin>()) check(p->rolling_window.at("a"));
      if (const auto* p = op->as_any<RollingArgMax>()) check(p->rolling_window.at("a"));
      if (const auto* p = op->as_any<RollingArgMin>()) check(p->rolling_window.at("a"));
    }
  }
}

TEST(RollingExtremes, WindowZeroFailsAtTheFirstDefinedResult) {
  for (const RollingKind& kind : kRollingKinds) {
    SCOPED_TRACE(kind.name);
    EXPECT_FAILURE(Failure, kind.make(0, 0)->compute(names({"a"}), std::vector{kNaN}), kRemainderByZero);

    // min_periods 1: NaN while no finite value arrives, listed or absent; the first
    // finite one fails.
    auto op = kind.make(0, 1);
    EXPECT_TRUE(testing::same_outputs(op->compute(names({"a"}), std::vector{kNaN}), ValueVector{kNaN}));
    EXPECT_TRUE(testing::same_outputs(op->compute(names({"b"}), std::vector{kInf}), ValueVector{kNaN}));
    EXPECT_FAILURE(Failure, op->compute(names({"b", "a"}), std::vector{kNaN, 2.0}), kRemainderByZero);
  }
}

TEST(ExpandingExtremes, ResetFreqZeroFailsAtEveryFirstInput) {
  for (bool max : {true, false}) {
    SCOPED_TRACE(max ? "ExpandingMax" : "ExpandingMin");
    auto op = make_expanding(max, 0);
    EXPECT_TRUE(op->compute(names({"a"}), std::vector<double>{}).empty());  // nothing fed
    EXPECT_FAILURE(Failure, op->compute(names({"a"}), std::vector{kNaN}), kRemainderByZero);
    // "a" has a state now: absent from the next tick, it is fed NaN and fails there.
    EXPECT_FAILURE(Failure, op->compute(names({"b"}), std::vector<double>{}), kRemainderByZero);
  }
}

// Calls f(std::type_identity<Op>{}, name) for every rolling extreme type Op.
template <class F>
void for_each_rolling_type(F&& f) {
  f(std::type_identity<RollingMax>{}, "RollingMax");
  f(std::type_identity<RollingMin>{}, "RollingMin");
  f(std::type_identity<RollingArgMax>{}, "RollingArgMax");
  f(std::type_identity<RollingArgMin>{}, "RollingArgMin");
}

// A stable universe's ticks run in the column form; the outputs and the saved states
// must be those of the states' own updates, through every way in and out of it. The
// values are at the edges (ties, both ends of the finite range, zeros of both signs,
// NaN payloads) with runs of missing inputs. The columns load windows of every fill:
// some before the longest is full (every value in the head), some full (cut at once).
TEST(RollingExtremes, ColumnFormMatchesTheStates) {
  for (int ties : {0, 5}) {
    for (std::uint64_t window : {1u, 2u, 3u, 20u, 256u}) {
      const auto ticks = at_the_edges(testing::stable_universe_stream({.seed = static_cast<unsigned>(window),
                                                                       .ticks = window > 100 ? 420 : 260,
                                                                       .universe = 29,
                                                                       .distinct_values = ties}));
      for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{1}, window, window + 1}) {
        for_each_rolling_type([&](auto type, const char* name) {
          using Op = typename decltype(type)::type;
          SCOPED_TRACE(std::string(name) + " ties " + std::to_string(ties) + " window " + std::to_string(window) +
                       " min_periods " + std::to_string(min_periods));
          testing::expect_columns_match_states<Op>([&] { return Op(window, min_periods); }, ticks);
        });
      }
    }
  }
}

// Runs longer than the window without a read in between, so that the columns complete
// blocks of every window length and fill their windows before they cut them, then the
// saved states.
TEST(RollingExtremes, ColumnFormMatchesTheStatesOverRunsLongerThanTheWindow) {
  for (std::uint64_t window : {7u, 255u, 256u}) {
    const auto ticks = at_the_edges(testing::stable_universe_stream(
        {.seed = 9, .ticks = static_cast<int>(200 + 2 * window + 20), .universe = 21, .distinct_values = 6}));
    for_each_rolling_type([&](auto type, const char* name) {
      using Op = typename decltype(type)::type;
      SCOPED_TRACE(std::string(name) + " window " + std::to_string(window));
      Op shared(window, 1);
      Op fresh(window, 1);
      for (std::size_t t = 0; t < ticks.size(); ++t) {
        const ValueVector a = shared.compute(ticks[t].list, ticks[t].x);
        const ValueVector b = fresh.compute(share_instruments(*ticks[t].list), ticks[t].x);
        ASSERT_TRUE(testing::same_bits(a, b)) << "tick " << t;
        if (t > 202) {
          ASSERT_TRUE(shared.in_columns()) << "tick " << t;
        }
      }
      shared.settle();
      EXPECT_EQ(encode_operator(shared), encode_operator(fresh));
    });
  }
}

// The columns' report, straight after load(), gives every state's own result; the
// stream's last newcomer has only a few values, and the window of 256 is not full yet.
TEST(RollingExtremes, ColumnReportGivesTheStatesResults) {
  const auto ticks = at_the_edges(testing::stable_universe_stream({.seed = 4, .ticks = 205, .distinct_values = 5}));
  for (std::uint64_t window : {1u, 3u, 20u, 256u}) {
    for (std::uint64_t min_periods : {std::uint64_t{0}, std::uint64_t{2}, window + 1}) {
      for_each_rolling_type([&](auto type, const char* name) {
        using Op = typename decltype(type)::type;
        SCOPED_TRACE(std::string(name) + " window " + std::to_string(window) + " min_periods " +
                     std::to_string(min_periods));
        Op op(window, min_periods);
        for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
        std::vector<typename Op::InnerState> states;
        op.rolling_window.for_each_entry([&](const std::string&, const auto& s) { states.push_back(s); });
        ValueVector expected;
        for (const auto& s : states) expected.push_back(s.result());
        typename Op::InnerState::Columns columns;
        ASSERT_TRUE(columns.load(states));
        ValueVector out(states.size());
        columns.report(out.data());
        EXPECT_TRUE(testing::same_bits(out, expected)) << testing::same_outputs(out, expected);
      });
    }
  }
}

// The scalar and the vector tick agree, over states of every fill and long enough for
// blocks to complete (and, at 256, for the windows to fill and be cut on the way).
TEST(RollingExtremes, ColumnPathsAgree) {
  for (std::uint64_t window : {1u, 3u, 20u, 256u}) {
    for_each_rolling_type([&](auto type, const char* name) {
      using Op = typename decltype(type)::type;
      using Columns = typename Op::InnerState::Columns;
      SCOPED_TRACE(std::string(name) + " window " + std::to_string(window));
      Op op(window, 1);
      const auto ticks = testing::stable_universe_stream({.seed = 3, .ticks = 205});
      for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
      testing::expect_column_paths_agree<Op, Columns>(
          op, [] { return Columns{}; }, static_cast<int>(2 * window + 10), static_cast<unsigned>(window));
    });
  }
}

// The window limit of the blocked states, which is the column form's too: a window of
// 255 or 256 is kept in blocks and runs in columns over a stable universe, one of 257 is
// queued and stays in the states. Either way both forms give the recomputed extremes and
// the same saved states, and where the columns hold the states both of their paths
// agree.
TEST(RollingExtremes, BlockedWindowLimitInBothForms) {
  struct Case {
    std::uint64_t window;
    bool blocked;
  };
  const Case cases[] = {{255, true}, {256, true}, {257, false}};
  for (const Case& c : cases) {
    const auto ticks = at_the_edges(testing::stable_universe_stream(
        {.seed = 21, .ticks = static_cast<int>(2 * c.window + 40), .universe = 9, .distinct_values = 7}));
    for (const RollingKind& kind : kRollingKinds) {
      SCOPED_TRACE(std::string(kind.name) + " window " + std::to_string(c.window));
      const auto expected = testing::reference_outputs(
          ticks, false, {}, [&](const History& h) { return recompute(h, c.window, 1, kind.max, kind.position); });
      auto shared = kind.make(c.window, 1);
      auto fresh = kind.make(c.window, 1);
      for (std::size_t t = 0; t < ticks.size(); ++t) {
        ASSERT_TRUE(testing::same_bits(shared->compute(ticks[t].list, ticks[t].x), expected[t])) << "tick " << t;
        ASSERT_TRUE(testing::same_bits(fresh->compute(share_instruments(*ticks[t].list), ticks[t].x), expected[t]))
            << "tick " << t;
        ASSERT_FALSE(in_columns(*fresh));
      }
      EXPECT_EQ(in_columns(*shared), c.blocked);
      shared->settle();
      EXPECT_EQ(kind.saved(*shared, "s3"), kind.saved(*fresh, "s3"));
      EXPECT_EQ(kind.blocked(*shared, "s3"), c.blocked);
    }
    if (c.blocked) {
      for_each_rolling_type([&](auto type, const char*) {
        using Op = typename decltype(type)::type;
        using Columns = typename Op::InnerState::Columns;
        Op op(c.window, 1);
        for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
        testing::expect_column_paths_agree<Op, Columns>(op, [] { return Columns{}; }, 40, 5);
      });
    }
  }
}

// While the states are in columns their windows are held there only: load() empties
// and releases the states' rings and tails, keeping the rings' bounds, and store() gives
// every state its window back. A store that runs out of memory throws and leaves the
// states (their rings still empty) and the columns as they were: a later store writes
// the same. A tick that runs out of memory (the rows growing, or the tails taking their
// room when the longest window fills) throws before it changes anything.
TEST(RollingExtremes, ColumnsHoldTheWindowsAndStoreAllOrNothing) {
  using State = RollingArgMax::InnerState;
  RollingArgMax op(9, 1);
  const auto ticks = testing::stable_universe_stream({.seed = 5, .ticks = 30});
  for (const testing::Tick& tick : ticks) op.compute(share_instruments(*tick.list), tick.x);
  std::vector<State> original;
  op.rolling_window.for_each_entry([&](const std::string&, const State& s) { original.push_back(s); });
  std::vector<State> states = original;
  State::Columns columns;
  ASSERT_TRUE(columns.load(states));
  for (const State& s : states) {
    ASSERT_NE(s.as_blocked(), nullptr);
    EXPECT_EQ(s.as_blocked()->values.size(), 0u);
    EXPECT_EQ(s.as_blocked()->values.capacity(), 0u);
    EXPECT_EQ(s.as_blocked()->values.bound(), 9u);
    EXPECT_EQ(s.as_blocked()->tail.capacity(), 0u);
  }
  // Every allocation of the store fails once, until one gets through them all.
  const std::vector<State> loaded = states;
  for (std::size_t fail_after = 0;; ++fail_after) {
    SCOPED_TRACE(::testing::Message() << "allocations allowed " << fail_after);
    bool stored = true;
    {
      testing::FailAllocationsAfter guard(fail_after);
      try {
        columns.store(states);
      } catch (const std::bad_alloc&) {
        stored = false;
      }
    }
    if (stored) break;
    for (std::size_t i = 0; i < states.size(); ++i) ASSERT_EQ(codec::encode(states[i]), codec::encode(loaded[i]));
  }
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(codec::encode(states[i]), codec::encode(original[i]));

  // Windows of 3 values in rows of 3 places, of a window of 5: the first tick grows the
  // rows, the third cuts the windows; each of them fails once with no memory, then runs.
  std::vector<State> short_states;
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
    State s = State::empty(5, 1, short_states.size());
    for (double x : {v, kNaN, -v}) s.update(x);
    short_states.push_back(s);
  }
  std::vector<State> reference = short_states;
  State::Columns growing;
  ASSERT_TRUE(growing.load(short_states));
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE(::testing::Message() << "tick " << t);
    ValueVector x(short_states.size()), out(short_states.size()), expected(short_states.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((7 * t + 3 * static_cast<int>(i)) % 5);
    if (t == 0 || t == 2) {
      {
        testing::FailAllocationsAfter guard(0);
        EXPECT_THROW(growing.tick(x.data(), out.data()), std::bad_alloc);
      }
      growing.tick(x.data(), out.data());
    } else {
      // The other ticks allocate nothing.
      testing::FailAllocationsAfter guard(0);
      growing.tick(x.data(), out.data());
    }
    for (std::size_t i = 0; i < x.size(); ++i) expected[i] = reference[i].update(x[i]);
    EXPECT_TRUE(testing::same_bits(out, expected)) << testing::same_outputs(out, expected);
  }
  growing.store(short_states);
  for (std::size_t i = 0; i < short_states.size(); ++i) {
    EXPECT_EQ(codec::encode(short_states[i]), codec::encode(reference[i]));
  }
}

// The column form takes only states it can hold; the others stay where they are.
TEST(RollingExtremes, ColumnFormTakesOnlyStatesItCanHold) {
  using State = RollingArgMax::InnerState;
  using Columns = State::Columns;
  auto state = [](std::initializer_list<double> values) {
    State s = State::empty(3, 1);
    for (double v : values) s.update(v);
    return s;
  };
  using Case = testing::LoadCase<State>;
  const auto blocked = [](void (*change)(State::Blocked&)) {
    return [change](State& s) { change(*s.as_blocked()); };
  };
  const std::vector<Case> cases = {
      {"states it can hold", [](State&) {}, true, true},
      {"the longest window", blocked([](State::Blocked& s) { s.window = Columns::kMaxWindow; }), true, true},
      {"a min_periods no count reaches", blocked([](State::Blocked& s) { s.min_periods = UINT64_MAX; }), true, true},
      {"an empty window", blocked([](State::Blocked& s) { s.values.clear(), s.count = 0, s.front_tag = 2; }), false,
       true},
      {"window 0", blocked([](State::Blocked& s) { s.window = 0; }), true, false},
      {"a window beyond the longest", blocked([](State::Blocked& s) { s.window = Columns::kMaxWindow + 1; }), true,
       false},
      {"a queued window", [](State& s) { s.kept = State::Queued::empty(3, 1); }, false, false},
      {"another window", blocked([](State::Blocked& s) { s.window = 4; }), false, false},
      {"another min_periods", blocked([](State::Blocked& s) { s.min_periods = 2; }), false, false},
      {"more values than the window", blocked([](State::Blocked& s) { s.values.push_back(9.0), s.count += 1; }), false,
       false},
      {"a count that is not the finite values'", blocked([](State::Blocked& s) { s.count = 0; }), false, false},
      {"a tag at the window", blocked([](State::Blocked& s) { s.front_tag = 3; }), false, false},
  };
  testing::expect_load_decisions<Columns, State>(
      [&] { return std::vector<State>{state({1.0, 2.0}), state({kNaN, 3.0, 4.0, 5.0})}; }, cases);
}

// A restored state the columns refuse (a count that disagrees with its window, a tag past
// the window) stays out of the column form and goes on exactly as its own update takes
// it: outputs and saved form.
TEST(RollingExtremes, StateTheColumnsRefuseKeepsItsOwnUpdate) {
  using State = RollingMax::InnerState;
  struct Case {
    const char* what;
    std::function<void(State::Blocked&)> change;
  };
  const Case cases[] = {
      {"a count above the finite values'", [](State::Blocked& s) { s.count = 3; }},
      {"a tag past the window", [](State::Blocked& s) { s.front_tag = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    State odd = State::empty(2, 2);
    odd.update(5.0);
    odd.update(kNaN);
    c.change(*odd.as_blocked());
    RollingMax op(2, 2);
    testing::expect_refused_state_keeps_its_update<double>(op, odd, {kNaN, 1.0, 6.0, kNaN, 2.0},
                                                           [](State& s, double x) { return RollingMax::feed(s, x); });
  }
}

}  // namespace
}  // namespace tarq
