#pragma once
// Rolling and expanding extremes: RollingMax, RollingMin, RollingArgMax, RollingArgMin
// over the last `window` inputs of each instrument, ExpandingMax and ExpandingMin over
// the inputs since the last reset.
//
// Inputs are compared by key: a finite value is its own key, a missing one (NaN or an
// infinity) takes the far end of the finite range, so that it never outranks a finite
// value. The extreme of a window is the newest input whose key is the best of the
// window, unless that key is the far end itself: then it is the newest input (a NaN or
// an infinity is then the output, when min_periods lets one through). The arg types
// give the extreme's offset from the window's oldest input.
//
// A rolling window is kept in blocks up to kBlockedExtremeWindow (extremes_blocked.hpp)
// and as a queue of candidates above (extremes_queued.hpp); every state writes the same
// saved form (extremes_saved.hpp).

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tarq/binary_codec.hpp"
#include "tarq/operators/extremes_blocked.hpp"
#include "tarq/operators/extremes_columns.hpp"
#include "tarq/operators/extremes_queued.hpp"
#include "tarq/operators/extremes_rule.hpp"
#include "tarq/operators/extremes_saved.hpp"
#include "tarq/ring.hpp"
#include "tarq/rolling_skeleton.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// The state of one instrument of a rolling extreme: its window in blocks or queued, as
// its window's length says.
template <ExtremeDirection D, bool Position>
struct RollingExtremeState {
  using Blocked = BlockedExtremeState<D, Position>;
  using Queued = QueuedExtremeState<D, Position>;
  static constexpr std::uint64_t kBlockedWindow = kBlockedExtremeWindow;

  std::variant<Blocked, Queued> kept;

  // The form a stable universe's ticks run in (blocked windows only).
  using Columns = RollingExtremeColumns<D, Position>;

  static bool blocked(std::uint64_t window) noexcept { return window <= kBlockedWindow; }

  // A new state of an operator with these parameters: no input yet. `index`: the
  // instrument's index in its operator, which shortens a blocked window's first block.
  static RollingExtremeState empty(std::uint64_t window, std::uint64_t min_periods, std::uint64_t index = 0) {
    if (blocked(window)) return {Blocked::empty(window, min_periods, index)};
    return {Queued::empty(window, min_periods)};
  }

  Blocked* as_blocked() noexcept { return std::get_if<Blocked>(&kept); }
  const Blocked* as_blocked() const noexcept { return std::get_if<Blocked>(&kept); }
  Queued* as_queued() noexcept { return std::get_if<Queued>(&kept); }
  const Queued* as_queued() const noexcept { return std::get_if<Queued>(&kept); }

  // Calls f on the state's window, blocked or queued.
  template <class F>
  [[gnu::always_inline]] decltype(auto) visit(F&& f) {
    if (Blocked* b = as_blocked()) return f(*b);
    return f(*as_queued());
  }
  template <class F>
  [[gnu::always_inline]] decltype(auto) visit(F&& f) const {
    if (const Blocked* b = as_blocked()) return f(*b);
    return f(*as_queued());
  }

  [[gnu::always_inline]] void prefetch() const noexcept {
    visit([](const auto& s) { s.prefetch(); });
  }
  // The window slides by x; its result after that.
  [[gnu::always_inline]] double update(double x) {
    return visit([x](auto& s) {
      s.slide(x);
      return s.result();
    });
  }
  [[gnu::always_inline]] double result() const {
    return visit([](const auto& s) { return s.result(); });
  }
  std::uint64_t quiet_after() const noexcept {
    return visit([](const auto& s) { return s.quiet_after(); });
  }
  std::uint64_t quiet_period() const noexcept {
    return visit([](const auto& s) { return s.quiet_period(); });
  }
  bool nan_feed_can_fail() const noexcept {
    return visit([](const auto& s) { return s.nan_feed_can_fail(); });
  }
};

// The inputs of an expanding extreme since its segment started. With no input leaving,
// the extreme only changes when a new key ties or beats the best so far, so the state
// keeps that key and the extreme's value instead of a queue; `values` is kept for the
// saved form.
template <ExtremeDirection D>
struct ExpandingMinMaxState {
  std::uint64_t window = 0;  // the modulus of the position tags (the operator's reset_freq)
  std::uint64_t min_periods = 0;
  std::uint64_t count = 0;       // finite values in `values`
  Ring<double> values;           // every input since the segment started, oldest first
  std::uint64_t front_tag = 0;   // the position tag of values.front()
  double best_key = extremes_rule::missing_key<D>();
  double extreme = kNaN;         // the newest input that reached best_key

  // A new state of an operator with these parameters: no input yet, a queue that grows
  // up to the window.
  static ExpandingMinMaxState empty(std::uint64_t window, std::uint64_t min_periods) {
    ExpandingMinMaxState s;
    s.window = window;
    s.min_periods = min_periods;
    s.values = Ring<double>(window);
    return s;
  }

  // The place of the next input.
  [[gnu::always_inline]] void prefetch() const noexcept { values.prefetch(values.size()); }
  // Only a window of 0 has a NaN feed fail (its tags are remainders by the window).
  bool nan_feed_can_fail() const noexcept { return window == 0; }

  // Appends x; x becomes the extreme when its key ties or beats the best so far.
  [[gnu::always_inline]] void push(double x) {
    const double key = extremes_rule::key_of<D, double>(x);
    count += is_finite(x) ? 1 : 0;
    // x would take the tag after the newest's, a remainder by the window.
    if (!values.empty() && window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    values.push_back(x);
    extremes_rule::join_head<D, double>(key, x, best_key, extreme);
  }
  // NaN when too few finite values or no input; otherwise the extreme's value.
  [[gnu::always_inline]] double result() const {
    if (count < min_periods || values.empty()) return kNaN;
    if (window == 0) [[unlikely]] detail::fail_remainder_by_zero();
    return extreme;
  }
  // Empties the segment (count 0); window and min_periods stay.
  void clear() noexcept {
    count = 0;
    values.clear();
    front_tag = 0;
    best_key = extremes_rule::missing_key<D>();
    extreme = kNaN;
  }

  // Recomputes the extreme from `values`, whose oldest value is tagged `tag` (a saved
  // segment being restored); window, min_periods and count stay as they are.
  void rebuild(std::uint64_t tag) {
    front_tag = values.empty() ? 0 : tag;
    best_key = extremes_rule::missing_key<D>();
    extreme = kNaN;
    values.for_each([&](double v) {
      extremes_rule::join_head<D, double>(extremes_rule::key_of<D, double>(v), v, best_key, extreme);
    });
  }
  // The offsets of the candidates from the oldest value, oldest first.
  std::vector<std::size_t> candidate_offsets() const { return detail::candidate_offsets_of<D>(values); }
};

namespace codec {

template <ExtremeDirection D>
struct Codec<ExpandingMinMaxState<D>> : ExtremeSavedForm<ExpandingMinMaxState<D>> {};

// A rolling window writes the saved form of its blocks or its queue. Reading keeps the
// state its owner made when the window read is kept the same way, and otherwise puts
// the other kind in its place (with the growth bound its owner gave the values).
template <ExtremeDirection D, bool Position>
struct Codec<RollingExtremeState<D, Position>> {
  using State = RollingExtremeState<D, Position>;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 48;
  static constexpr bool plain = false;

  static std::size_t size(const State& s) {
    return s.visit([](const auto& kept) { return encoded_size(kept); });
  }
  static void write(Writer& w, const State& s) {
    s.visit([&](const auto& kept) { codec::write(w, kept); });
  }
  static void read(Reader& r, State& s) {
    Reader ahead = r;
    const bool blocked = State::blocked(ahead.u64());
    if (blocked && s.as_blocked() == nullptr) {
      typename State::Blocked b;
      b.values = Ring<double>(s.as_queued()->values.bound());
      s.kept = std::move(b);
    } else if (!blocked && s.as_queued() == nullptr) {
      typename State::Queued q;
      q.values = Ring<double>(s.as_blocked()->values.bound());
      q.candidates = Ring<typename State::Queued::Candidate>(q.values.bound());
      s.kept = std::move(q);
    }
    s.visit([&](auto& kept) { codec::read(r, kept); });
  }
};

}  // namespace codec

// RollingMax, RollingMin, RollingArgMax, RollingArgMin.
template <ExtremeDirection D, bool Position>
class RollingExtreme final
    : public PerInstrumentOperator<RollingExtreme<D, Position>, RollingExtremeState<D, Position>, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? (Position ? "RollingArgMax" : "RollingMax")
                                                                        : (Position ? "RollingArgMin" : "RollingMin")};

  RollingExtreme() = default;
  RollingExtreme(std::uint64_t window_, std::uint64_t min_periods_) : window(window_), min_periods(min_periods_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;

  static constexpr auto field_list() {
    using T = RollingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window};
  }

  RollingExtremeState<D, Position> new_inner() const {
    return RollingExtremeState<D, Position>::empty(window, min_periods, this->rolling_window.size());
  }
  [[gnu::always_inline]] static double feed(RollingExtremeState<D, Position>& state, double x) {
    return state.update(x);
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return window; }
};

using RollingMax = RollingExtreme<ExtremeDirection::max, false>;
using RollingMin = RollingExtreme<ExtremeDirection::min, false>;
using RollingArgMax = RollingExtreme<ExtremeDirection::max, true>;
using RollingArgMin = RollingExtreme<ExtremeDirection::min, true>;

// ExpandingMax, ExpandingMin: the extreme since the last reset, every reset_freq ticks.
template <ExtremeDirection D>
class ExpandingExtreme final
    : public PerInstrumentOperator<ExpandingExtreme<D>, ExpandingMinMaxState<D>, RollingOperator> {
 public:
  static constexpr OperatorTypeTag type_tag{D == ExtremeDirection::max ? "ExpandingMax" : "ExpandingMin"};

  ExpandingExtreme() = default;
  explicit ExpandingExtreme(std::uint8_t reset_freq_) : window(reset_freq_), reset_freq(reset_freq_) {}

  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
  // rolling_window (inherited) comes here in declaration order.
  std::uint8_t obs_count = 0;
  std::uint8_t reset_freq = 0;

  static constexpr auto field_list() {
    using T = ExpandingExtreme;
    return std::tuple{&T::window, &T::min_periods, &T::rolling_window, &T::obs_count, &T::reset_freq};
  }

  ExpandingMinMaxState<D> new_inner() const { return ExpandingMinMaxState<D>::empty(window, min_periods); }
  // The reset tick: once reset_freq ticks have passed, every state is emptied (its
  // entry stays) and a new segment starts. The listed states are emptied at once, an
  // absent one when it is brought up to date (catch_up).
  void before_feed();
  static double feed(ExpandingMinMaxState<D>& state, double x) {
    state.push(x);
    return state.result();
  }
  // Feeds an absent state its NaN from `mark` to `round`: only the last reset among
  // them counts, since it empties the state, and a segment is at most 256 ticks long.
  void catch_up(ExpandingMinMaxState<D>& state, std::uint64_t& mark, std::uint64_t round) {
    if (last_reset_ > mark) {
      state.clear();
      mark = last_reset_ - 1;
    }
    for (; mark != round; ++mark) static_cast<void>(feed(state, kNaN));
  }
  ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) override;
  std::uint64_t lookback() const noexcept override { return reset_freq; }

 private:
  std::uint64_t last_reset_ = 0;  // the round of the last reset tick (see catch_up)
};

using ExpandingMax = ExpandingExtreme<ExtremeDirection::max>;
using ExpandingMin = ExpandingExtreme<ExtremeDirection::min>;

extern template class RollingExtreme<ExtremeDirection::max, false>;
extern template class RollingExtreme<ExtremeDirection::min, false>;
extern template class RollingExtreme<ExtremeDirection::max, true>;
extern template class RollingExtreme<ExtremeDirection::min, true>;
extern template class ExpandingExtreme<ExtremeDirection::max>;
extern template class ExpandingExtreme<ExtremeDirection::min>;

}  // namespace tarq
