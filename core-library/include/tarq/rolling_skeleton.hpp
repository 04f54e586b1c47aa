#pragma once
// The machinery every streaming operator type plugs into: the loops over the tick's
// instrument list, the feeding of instruments absent from a tick and the calc_freq gate.
// A concrete type supplies only its inner state (update rule and output rule) and its
// parameters. The per-instrument map `rolling_window` is InstrumentStates
// (instrument_states.hpp); the column form and its interface are in column_form.hpp,
// and the run below decides, tick by tick, whether the states are in it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tarq/column_form.hpp"
#include "tarq/failure.hpp"
#include "tarq/instrument_states.hpp"
#include "tarq/rolling_operator.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// The calc_freq gate: counts this call, then tells whether the tick is fed. With
// calc_freq f >= 2 the fed calls are those bringing calc_count to 1, f + 1, 2f + 1, ...
inline bool calc_freq_admits(std::uint64_t calc_freq, std::uint64_t& calc_count) {
  calc_count += 1;
  if (calc_freq == 1) return true;
  if (calc_freq == 0) throw Failure("attempt to calculate the remainder with a divisor of zero");
  return calc_count % calc_freq == 1;
}

// Base of every concrete operator type. Derived provides
//   static constexpr OperatorTypeTag type_tag{"Name"};
//   Inner new_inner() const;                       // a fresh, empty inner state
// and optionally
//   void before_feed();                            // runs when a round begins, before
//                                                  //   anything is fed in it
//   static bool creates_state(double x);           // whether a listed instrument
//   static double output_without_state(double x);  //   without a state gets one for
//                                                  //   input x; if not, its output
//   double feed(Inner&, double x [, double y]);    // the update of one state; by
//                                                  //   default Inner::update(x [, y])
//   double report(const Inner&);                   // the current statistic, for the
//                                                  //   calc_freq gate; by default
//                                                  //   Inner::current()
//   Inner::Columns make_columns() const;           // an empty column form set up for
//                                                  //   this operator (when its columns
//                                                  //   need the operator's settings, such
//                                                  //   as an output rule of its own)
// and its compute() calls run_skeleton, run_listed or report_current.
//
// The states are in the column form (a type with one) from the second tick in a row over
// the same list that gives every listed position its own state, for as long as such
// ticks follow and the states the list leaves out are no more than those it names:
// each run decides whether its tick goes in columns or leaves them. Between runs the
// states may still be there.
//
// An instrument absent from a tick is fed NaN on it, but not at once: the map counts the
// rounds (ticks that feed the absent states) and each state's mark (instrument_states.hpp),
// and a state is fed what it owes when it is looked at again: when it returns to the
// list, before its first update; when the states enter their column form, which feeds
// every state; and in settle(), which whatever reads the states from outside a run calls
// first (the node's snapshot does, before it encodes the operator). Most states come to
// rest under NaN feeds (their window holds only NaN, their sums stay put), so catching
// up costs at most a window's worth of updates however long the absence: a state type
// tells how many with
//   std::uint64_t quiet_after() const;   // NaN feeds after which more of them change
//                                        //   nothing that can be read of the state,
//   std::uint64_t quiet_period() const;  //   or only with this period (default 1)
// (without quiet_after(), every owed NaN is fed). A type whose catching up needs more
// than NaN feeds (the expanding types' resets) defines
//   void catch_up(Inner&, std::uint64_t& mark, std::uint64_t round);
// which feeds the state from its mark to the round, advancing the mark as it goes.
// A state that a NaN feed may fail on (`bool nan_feed_can_fail() const`: a window of 0,
// as only a restored state or a misconfigured operator holds) switches its operator to
// feeding every absent state NaN on every tick, at once and in first-sight order, so
// that a failure is raised on the very tick, after the very states, that feeding them
// at once gives: the switch lasts, since the map never forgets a state. A type with a
// before_feed() but no catch_up() feeds eagerly from the start.
//
// The loops are templates instantiated where a type defines compute(), next to its
// inner update, so that the update is inlined into the loop over the instruments.
template <class Derived, class Inner, class Interface>
class PerInstrumentOperator : public Interface {
 public:
  using InnerState = Inner;
  using States = InstrumentStates<Inner>;

  OperatorTypeId type_id() const noexcept override { return &Derived::type_tag; }

  // Writes the column form back into the states, if they are in it. Fails (the states
  // staying in the form, whole) when writing back needs memory there is none of.
  void leave_columns() override {
    if (!column_form_.holds()) return;
    column_form_.leave(rolling_window);
    // The columns fed every state, absent or not, on every round they ran.
    rolling_window.mark_all_settled();
  }
  bool in_columns() const noexcept { return column_form_.holds(); }

  // Leaves the column form and feeds every state what it owes, so that each reads as if
  // every absent instrument had been fed NaN on every round.
  void settle() override {
    leave_columns();
    settle_returned();
    settle_absent();
  }

  States rolling_window;

 protected:
  // The full skeleton: (1) find the instruments absent from the whole list, (2) feed
  // each of them NaN on every input, (3) feed positions 0 .. n-1 in list order, where n
  // is the shortest of the list and the inputs, inserting new states on first sight,
  // (4) return the n outputs. Step (2) is a round (above): the absent states are fed
  // when they are next looked at.
  template <class... Inputs>
  ValueVector run_skeleton(const SharedInstruments& list, Inputs... inputs) {
    rolling_window.bind(list);
    watch_new_states();
    // A stable universe (no instrument new, none listed twice): steps (2) and (3) in one
    // pass over the column form.
    if constexpr (HasColumns<Inner>) {
      static_assert(!requires(Derived& d) { d.before_feed(); }, "the column form runs no before_feed()");
      if (auto* columns = columns_for_tick(inputs.size()...)) {
        const std::size_t n = rolling_window.list().size();
        ValueVector out(n);
        if (rolling_window.list_is_states()) {
          columns->tick(inputs.data()..., out.data());
        } else {
          // The columns are fed by state: a listed position's input goes to its state,
          // and an absent state gets NaN; the outputs come back to the positions.
          const auto* const slots = rolling_window.slots();
          const std::size_t m = rolling_window.size();
          auto by_state = [&](std::span<const double> in) {
            ValueVector all(m, kNaN);
            for (std::size_t i = 0; i < n; ++i) all[slots[i]] = in[i];
            return all;
          };
          ValueVector all_out(m);
          columns->tick(by_state(inputs).data()..., all_out.data());
          for (std::size_t i = 0; i < n; ++i) out[i] = all_out[slots[i]];
        }
        rolling_window.begin_round();
        return out;
      }
    }
    settle_returned();
    if (eager_) return feed_absent_and_listed(inputs...);
    rolling_window.begin_round();
    if constexpr (requires(Derived& d) { d.before_feed(); }) derived().before_feed();
    return feed_listed(inputs...);
  }

  // Step (3) alone: instruments absent from the tick are left untouched. The column form
  // feeds every state, so it runs only over a list that is the states themselves, in
  // their order (over the same states in another order, the rearranging would cost
  // more than the states' own loop).
  template <class... Inputs>
  ValueVector run_listed(const SharedInstruments& list, Inputs... inputs) {
    rolling_window.bind(list);
    if constexpr (HasColumns<Inner>) {
      if (rolling_window.list_is_states()) {
        if (auto* columns = columns_for_tick(inputs.size()...)) {
          ValueVector out(rolling_window.list().size());
          columns->tick(inputs.data()..., out.data());
          return out;
        }
      }
    }
    leave_columns();
    return feed_listed(inputs...);
  }

  // A tick the calc_freq gate does not feed: every listed name (the whole list, whatever
  // the inputs' lengths) reports its state's current statistic; nothing is fed.
  ValueVector report_current(const SharedInstruments& list) {
    rolling_window.bind(list);
    watch_new_states();
    const std::size_t n = rolling_window.list().size();
    ValueVector out(n);
    if constexpr (HasColumns<Inner>) {
      if (auto* columns = columns_for_tick()) {
        if (rolling_window.list_is_states()) {
          columns->report(out.data());
        } else {
          const auto* const slots = rolling_window.slots();
          ValueVector all(rolling_window.size());
          columns->report(all.data());
          for (std::size_t i = 0; i < n; ++i) out[i] = all[slots[i]];
        }
        return out;
      }
    }
    settle_returned();
    for (std::size_t i = 0; i < n; ++i) out[i] = derived().report(state_at(i));
    return out;
  }

  // The run's decision for this tick: the column form, for a tick that feeds every state
  // once (each listed position its own state, every absent state NaN) over the list of
  // the previous tick (on a universe that changes every tick, moving the states back and
  // forth would cost more than it gains), with every input as long as the list (a report
  // passes no sizes), when the absent states are no more than the listed ones (the form
  // feeds them all on every round; many absent states cost nothing outside it). The
  // states enter the form if they are not in it yet, brought up to date first.
  // Otherwise, or when they do not fit the form, nullptr, and the states are out of it.
  template <class... Sizes>
  typename ColumnForm<Inner>::Columns* columns_for_tick(Sizes... sizes) {
    [[maybe_unused]] const std::size_t n = rolling_window.list().size();
    if (((sizes == n) && ...) && rolling_window.stable_list() && (eager_ || rolling_window.absent_count() <= n)) {
      if (!column_form_.holds()) {
        settle_returned();
        settle_absent();
      }
      return column_form_.enter(rolling_window, [this] { return new_columns(); });
    }
    leave_columns();
    return nullptr;
  }

  // Whether every absent state is fed on every tick (see above).
  bool feeds_absent_eagerly() const noexcept { return eager_; }

  // Most updates wait on memory, not on arithmetic: over thousands of instruments a
  // state and the window it points to are rarely in the cache. A state type with
  // prefetch() (which asks for the lines its next update touches) has the loops ask
  // for them ahead: the state itself 2 * kAhead positions ahead, its window kAhead
  // ahead, when the state's pointers have arrived. The hooks are forced inline: a
  // function that only prefetches has no effect the compiler must keep, and GCC drops a
  // call to one that it did not inline early.
  static constexpr bool kPrefetches = requires(const Inner& s) { s.prefetch(); };
  static constexpr std::size_t kAhead = 8;

  [[gnu::always_inline]] static void prefetch_state(const Inner& state) noexcept {
    constexpr std::uintptr_t kLine = 64;
    const auto first = reinterpret_cast<std::uintptr_t>(&state) & ~(kLine - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(&state) + sizeof(Inner) - 1;
    for (std::uintptr_t line = first; line <= last; line += kLine) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  // The same for states reached through a list of indices (kNone: none to ask for).
  [[gnu::always_inline]] static void prefetch_ahead(const Inner* states, const typename States::Index* indices,
                                                    std::size_t i, std::size_t n) noexcept {
    if (i + 2 * kAhead >= n) return;
    const typename States::Index far = indices[i + 2 * kAhead];
    const typename States::Index near = indices[i + kAhead];
    if (far != States::kNone) prefetch_state(states[far]);
    if (near != States::kNone) states[near].prefetch();
  }

  // An empty column form, or make_columns() where the type defines it.
  auto new_columns() const {
    if constexpr (requires(const Derived& d) { d.make_columns(); }) {
      return derived().make_columns();
    } else {
      return typename ColumnForm<Inner>::Columns{};
    }
  }

  // The defaults of the per-state hooks; a type with a rule of its own hides them.
  template <class... X>
  static double feed(Inner& state, X... x) {
    return state.update(x...);
  }
  static double report(const Inner& state) { return state.current(); }

  // The state of position i of the bound list, created on first sight.
  Inner& state_at(std::size_t i) {
    return rolling_window.state(rolling_window.find_or_insert(i, [this] { return derived().new_inner(); }));
  }

 private:
  using Index = typename States::Index;

  // A type whose before_feed() changes states, with no catch_up() to bring an absent
  // state through those changes, feeds its absent states eagerly.
  static constexpr bool kEagerByType = requires(Derived& d) { d.before_feed(); } &&
                                       !requires(Derived& d, Inner& s, std::uint64_t& m) { d.catch_up(s, m, m); };

  ColumnForm<Inner> column_form_;
  bool eager_ = kEagerByType;  // see nan_feed_can_fail() above
  std::size_t watched_ = 0;    // the states looked at for it so far

  Derived& derived() noexcept { return static_cast<Derived&>(*this); }
  const Derived& derived() const noexcept { return static_cast<const Derived&>(*this); }

  // Looks at the states made or restored since the last run: one that a NaN feed may
  // fail on switches the operator to feeding its absent states eagerly.
  void watch_new_states() {
    if (eager_ || column_form_.holds()) return;
    for (; watched_ < rolling_window.size(); ++watched_) {
      if constexpr (requires(const Inner& s) { s.nan_feed_can_fail(); }) {
        if (rolling_window.state(static_cast<Index>(watched_)).nan_feed_can_fail()) {
          // The states still owing rounds are fed them before the next round.
          eager_ = true;
          return;
        }
      }
    }
  }

  // One NaN on every input.
  void feed_nan(Inner& state) {
    if constexpr (std::is_same_v<Interface, RollingOperator2>) {
      static_cast<void>(derived().feed(state, kNaN, kNaN));
    } else {
      static_cast<void>(derived().feed(state, kNaN));
    }
  }

  // Feeds the state at `index` the rounds it owes, keeping its mark where the feeding
  // got to should a feed fail.
  void catch_up(Index index) {
    struct KeepMark {
      States& states;
      Index index;
      std::uint64_t mark;
      ~KeepMark() { states.set_mark(index, mark); }
    } kept{rolling_window, index, rolling_window.mark(index)};
    Inner& state = rolling_window.state(index);
    const std::uint64_t round = rolling_window.round();
    if constexpr (requires(Derived& d, std::uint64_t& m) { d.catch_up(state, m, round); }) {
      derived().catch_up(state, kept.mark, round);
    } else {
      // Past quiet_after() feeds only whole periods are left out.
      std::uint64_t quiet = round - kept.mark;
      std::uint64_t skipped = 0;
      if constexpr (requires { state.quiet_after(); }) {
        quiet = state.quiet_after();
        std::uint64_t period = 1;
        if constexpr (requires { state.quiet_period(); }) period = std::max<std::uint64_t>(1, state.quiet_period());
        if (round - kept.mark > quiet) skipped = (round - kept.mark - quiet) / period * period;
      }
      for (std::uint64_t fed = 0; kept.mark != round; ++fed) {
        if (fed == quiet) {
          kept.mark += skipped;
          if (kept.mark == round) break;
        }
        feed_nan(state);
        ++kept.mark;
      }
    }
  }

  // The states that returned to the list owing rounds, before their first update.
  void settle_returned() {
    for (Index index : rolling_window.returned()) {
      if (rolling_window.listed(index) && rolling_window.owes(index)) catch_up(index);
    }
    rolling_window.returned_settled();
  }
  // Every absent state that owes rounds.
  void settle_absent() {
    if (rolling_window.absent_count() == 0) return;
    const std::size_t m = rolling_window.size();
    for (std::size_t i = 0; i < m; ++i) {
      const auto index = static_cast<Index>(i);
      if (!rolling_window.listed(index) && rolling_window.owes(index)) catch_up(index);
    }
  }

  // The tick of an operator that feeds its absent states eagerly: each of them NaN in
  // first-sight order, then the listed positions. A failure takes the round back, the
  // states fed before it keeping their NaN, as they would.
  template <class... Inputs>
  ValueVector feed_absent_and_listed(Inputs... inputs) {
    settle_absent();
    std::span<const Index> absent = rolling_window.absent();
    rolling_window.begin_round();
    if constexpr (requires(Derived& d) { d.before_feed(); }) derived().before_feed();
    Inner* const states = rolling_window.states();
    const std::uint64_t round = rolling_window.round();
    std::size_t k = 0;
    try {
      for (; k < absent.size(); ++k) {
        if constexpr (kPrefetches) prefetch_ahead(states, absent.data(), k, absent.size());
        feed_nan(states[absent[k]]);
        rolling_window.set_mark(absent[k], round);
      }
    } catch (...) {
      rolling_window.take_back_round(absent.first(k));
      throw;
    }
    return feed_listed(inputs...);
  }

  template <class... Inputs>
  ValueVector feed_listed(Inputs... inputs) {
    const std::size_t n = std::min({rolling_window.list().size(), inputs.size()...});
    ValueVector out(n);
    double* const result = out.data();
    // Positions whose state sits at the same index: no slot lookup, no state to create.
    const std::size_t direct = std::min(n, rolling_window.direct());
    Inner* const states = rolling_window.states();
    std::size_t i = 0;
    if constexpr (kPrefetches) {
      for (; i + 2 * kAhead < direct; ++i) {
        prefetch_state(states[i + 2 * kAhead]);
        states[i + kAhead].prefetch();
        result[i] = derived().feed(states[i], inputs[i]...);
      }
    }
    for (; i < direct; ++i) result[i] = derived().feed(states[i], inputs[i]...);
    // The rest through their slots; a position without a state yet leaves the inner
    // loop to create it (or to give the output of an instrument without one).
    while (i < n) {
      const typename States::Index* const slots = rolling_window.slots();
      Inner* const mapped = rolling_window.states();
      for (; i < n; ++i) {
        const typename States::Index index = slots[i];
        if (index == States::kNone) break;
        if constexpr (kPrefetches) prefetch_ahead(mapped, slots, i, n);
        result[i] = derived().feed(mapped[index], inputs[i]...);
      }
      if (i == n) break;
      typename States::Index index = rolling_window.find(i);
      if (index == States::kNone) {
        if constexpr (requires { Derived::creates_state(0.0); }) {
          if (!Derived::creates_state(inputs[i]...)) {
            result[i] = Derived::output_without_state(inputs[i]...);
            ++i;
            continue;
          }
        }
        index = rolling_window.find_or_insert(i, [this] { return derived().new_inner(); });
      }
      result[i] = derived().feed(rolling_window.state(index), inputs[i]...);
      ++i;
    }
    return out;
  }
};

}  // namespace tarq
