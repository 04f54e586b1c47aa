#pragma once
// The machinery every streaming operator type plugs into: the per-instrument map
// `rolling_window`, the feeding of instruments absent from a tick, the main loop over
// the tick's instrument list and the calc_freq gate. A concrete type supplies only its
// inner state (update rule and output rule) and its parameters.
//
// Per tick x node x instrument this is the hot path of the product. The map only grows,
// so the positions of a list resolve to the same inner states for as long as the list
// and the map's keys stay the same: InstrumentStates caches those positions and the set
// of absent instruments, keyed on the identity of the shared list, and a tick over the
// same list as the previous one does no hashing and builds no set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/rolling_operator.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// A state type may also offer a column form, `using Columns = C;`, for the ticks of a
// stable universe: C holds every state of an operator field by field, one array per
// field across the instruments, so that a tick advances them all in one pass, several
// instruments per vector instruction, with the same rounded operations per instrument
// as the state's own update. C provides
//   bool load(std::span<Inner> states);        // takes the states' figures; false (and
//                                              //   nothing taken) when one cannot be held
//   void tick(const double* x..., double* out);  // feeds state i x[i]; may throw
//                                              //   std::bad_alloc, before any change
//   void report(double* out) const noexcept;   // the states' current outputs
//   void store(std::span<Inner> states) const;  // writes the figures back; all or
//                                              //   nothing, may throw std::bad_alloc
template <class Inner>
concept HasColumns = requires { typename Inner::Columns; };

namespace detail {
struct NoColumns {};
template <class Inner>
struct ColumnsOf {
  using type = NoColumns;
};
template <HasColumns Inner>
struct ColumnsOf<Inner> {
  using type = typename Inner::Columns;
};
}  // namespace detail

// The per-instrument states of one operator: a map from instrument name to inner state.
//
// The states sit contiguously in one vector, in the order their instruments were first
// seen, and a hash map leads from a name to its index; that order is also the map's
// iteration order. Entries are never removed, so an index, once given, names the same
// state for the life of the operator, and the positions of a list resolve to the same
// indices for as long as the list stays the same: the cache below keeps them, with the
// indices of the absent instruments, keyed on the identity of the shared list. A tick
// over the same list as the previous one does no hashing and builds no set, and on a
// stable universe it walks the states in memory order.
//
// For a type with a column form, the states move into it on the second tick in a row
// over the same list, when that list has a state for every position and names none
// twice (see columns_for), and stay there while such ticks follow. Meanwhile the states in the vector are out of
// date: every access to them writes the columns back first (settle), so that nothing
// outside sees the difference.
template <class Inner>
class InstrumentStates {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;
  using Columns = typename detail::ColumnsOf<Inner>::type;

  InstrumentStates() = default;
  // A copy gets the entries only: the cache belongs to the source's list binding.
  InstrumentStates(const InstrumentStates& other) : states_((other.settle(), other.states_)) { rebuild_index(other); }
  InstrumentStates& operator=(const InstrumentStates& other) {
    if (this != &other) {
      InstrumentStates copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  InstrumentStates(InstrumentStates&&) noexcept = default;
  InstrumentStates& operator=(InstrumentStates&&) noexcept = default;

  std::size_t size() const noexcept { return states_.size(); }
  bool empty() const noexcept { return states_.empty(); }
  bool contains(std::string_view name) const { return index_.contains(std::string(name)); }
  // The state of `name`; throws std::out_of_range when there is none.
  const Inner& at(std::string_view name) const {
    settle();
    return states_[index_.at(std::string(name))];
  }

  // Calls f(name, state) on every entry, in first-sight order.
  template <class F>
  void for_each_entry(F&& f) const {
    settle();
    for (std::size_t i = 0; i < states_.size(); ++i) f(*names_[i], states_[i]);
  }

  // Adds an entry between ticks (when rebuilding decoded states). Returns false, and
  // changes nothing, when the name has an entry already.
  bool insert(std::string name, Inner state) {
    forget_list();
    return add(std::move(name), [&] { return std::move(state); }) != kNone;
  }

  // Calls f on every inner state, mutably (for example to empty them all on a reset
  // tick). The entries and their names stay, and so does the cache.
  template <class F>
  void for_each_state(F&& f) {
    settle();
    columns_refused_ = false;
    for (Inner& state : states_) f(state);
  }

  // Makes `list` the tick's list. The same shared list as last time keeps the cache.
  void bind(const SharedInstruments& list) {
    if (list_ && list.get() == list_.get()) {
      same_list_ = true;
      return;
    }
    same_list_ = false;
    positions_checked_ = false;
    // Unbound until the slots are rebuilt: a failed allocation must not leave the new
    // list paired with the old list's slots.
    list_.reset();
    absent_known_ = false;
    direct_ = 0;
    const SharedInstruments& bound = list ? list : empty_list();
    slots_.assign(bound->size(), kNone);
    if (!index_.empty()) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto it = index_.find((*bound)[i]);
        if (it != index_.end()) slots_[i] = it->second;
      }
    }
    list_ = bound;
    extend_direct();
  }

  // The number of leading positions of the bound list whose state is the one at the
  // same index: list position i < direct() is state(i), with no slot to look up. A list
  // whose instruments got their states in list order (the usual case: a stable
  // universe) is direct in full.
  std::size_t direct() const noexcept { return direct_; }
  Inner* states() {
    settle();
    return states_.data();
  }
  // The slot of every position of the bound list (kNone: no state found yet); find()
  // fills them in.
  const Index* slots() const noexcept { return slots_.data(); }

  // The indices of the entries whose names occur nowhere in the bound list. Entries
  // inserted while this list is bound come from the list itself, so the answer stays
  // right until another list is bound.
  std::span<const Index> absent() {
    if (!absent_known_) {
      absent_.clear();
      if (!states_.empty()) {
        std::vector<bool> listed(states_.size(), false);
        for (Index slot : slots_) {
          if (slot != kNone) listed[slot] = true;
        }
        for (std::size_t i = 0; i < listed.size(); ++i) {
          if (!listed[i]) absent_.push_back(static_cast<Index>(i));
        }
      }
      absent_known_ = true;
    }
    return absent_;
  }

  // The index of list position i, or kNone when the instrument has no entry yet.
  Index find(std::size_t i) {
    Index& slot = slots_[i];
    if (slot == kNone) {
      auto it = index_.find((*list_)[i]);
      if (it != index_.end()) {
        slot = it->second;
        positions_checked_ = false;
      }
    }
    return slot;
  }

  // The index of list position i, inserting make() under a copy of the name first.
  template <class Make>
  Index find_or_insert(std::size_t i, Make&& make) {
    const Index found = find(i);
    if (found != kNone) return found;
    const Index index = add((*list_)[i], make);
    slots_[i] = index;
    positions_checked_ = false;
    if (i == direct_) extend_direct();
    return index;
  }

  Inner& state(Index index) {
    settle();
    return states_[index];
  }
  const Inner& state(Index index) const {
    settle();
    return states_[index];
  }

  // The column form, for a tick that feeds every state once: each listed position its
  // own state (no name without one, no name twice), every absent state NaN. The bound
  // list must also have been the previous tick's (on a universe that changes every tick,
  // moving the states back and forth would cost more than it gains), and every input as
  // long as it (a report passes no sizes). The states move into make()'s columns when
  // they are not there yet. nullptr when the tick is not such a tick, or the states do
  // not fit the column form; the states are then back in the vector.
  template <class Make, class... Sizes>
  Columns* columns_for(Make&& make, Sizes... sizes) {
    if constexpr (HasColumns<Inner>) {
      const std::size_t n = slots_.size();
      const bool every_state_once =
          same_list_ && !states_.empty() && ((sizes == n) && ...) && every_position_has_its_own_state();
      if (!every_state_once) {
        settle();
        return nullptr;
      }
      if (!columns_) {
        if (columns_refused_) return nullptr;
        // The column form is a second copy of the states: without the memory for it,
        // the tick runs on the states themselves, as it would have without it.
        try {
          auto columns = std::make_unique<Columns>(make());
          if (!columns->load(std::span<Inner>(states_))) {
            columns_refused_ = true;
            return nullptr;
          }
          columns_ = std::move(columns);
        } catch (const std::bad_alloc&) {
          columns_refused_ = true;
          return nullptr;
        }
      }
      return columns_.get();
    } else {
      return nullptr;
    }
  }
  // Whether list position i is state i for every position, and there are no other
  // states: the column form's inputs and outputs are then the list's own.
  bool list_is_states() const noexcept { return direct_ == slots_.size() && direct_ == states_.size(); }

  // Whether the states are in the column form now.
  bool in_columns() const noexcept { return columns_ != nullptr; }

  // Writes the column form back into the states, if they are in it. Const, as the
  // columns are the states' figures while they exist: writing them back changes
  // nothing an observer can see. An operator is used by one thread at a time (its
  // node's lock), so no reader races this.
  void settle() const {
    if constexpr (HasColumns<Inner>) {
      if (columns_) {
        columns_->store(std::span<Inner>(states_));
        columns_.reset();
      }
    }
  }

  const InstrumentList& list() const noexcept { return *list_; }

 private:
  static const SharedInstruments& empty_list() {
    static const SharedInstruments empty = std::make_shared<const InstrumentList>();
    return empty;
  }
  // Adds an entry for `name` whose state make() builds, and returns its index; kNone when
  // the name has an entry already. A failure leaves the entries as they were.
  template <class Name, class Make>
  Index add(Name&& name, Make&& make) {
    settle();
    columns_refused_ = false;
    if (states_.size() >= kNone) throw Failure("too many instruments in one operator");
    const auto index = static_cast<Index>(states_.size());
    auto [it, inserted] = index_.try_emplace(std::forward<Name>(name), index);
    if (!inserted) return kNone;
    try {
      states_.push_back(make());
      names_.push_back(&it->first);
    } catch (...) {
      if (states_.size() > index) states_.pop_back();
      index_.erase(it);
      throw;
    }
    return index;
  }
  void rebuild_index(const InstrumentStates& other) {
    index_.reserve(other.index_.size());
    names_.reserve(other.names_.size());
    for (std::size_t i = 0; i < other.names_.size(); ++i) {
      auto it = index_.emplace(*other.names_[i], static_cast<Index>(i)).first;
      names_.push_back(&it->first);
    }
  }
  // Whether every slot of the bound list is known and no two are the same; worked out
  // once per binding, and again after a slot is filled.
  bool every_position_has_its_own_state() {
    if (!positions_checked_) {
      own_states_ = true;
      std::vector<bool> taken(states_.size(), false);
      for (Index slot : slots_) {
        if (slot == kNone || taken[slot]) {
          own_states_ = false;
          break;
        }
        taken[slot] = true;
      }
      positions_checked_ = true;
    }
    return own_states_;
  }
  // Slots, once known, never change while the list is bound, so the direct prefix only
  // grows.
  void extend_direct() noexcept {
    while (direct_ < slots_.size() && slots_[direct_] == direct_) ++direct_;
  }
  void forget_list() noexcept {
    direct_ = 0;
    list_.reset();
    slots_.clear();
    absent_.clear();
    absent_known_ = false;
  }

  mutable std::vector<Inner> states_;  // first-sight order; mutable for settle() only
  std::unordered_map<std::string, Index> index_;     // name -> index into states_
  std::vector<const std::string*> names_;            // names_[i]: the key of states_[i]
  SharedInstruments list_;       // held, so its address cannot be reused by another list
  std::vector<Index> slots_;     // index per list position, kNone until it exists
  std::vector<Index> absent_;    // indices of entries not in the list
  std::size_t direct_ = 0;       // leading positions i whose slot is i
  bool absent_known_ = false;
  bool same_list_ = false;       // the last bind() found the list already bound
  bool positions_checked_ = false;  // own_states_ is up to date
  bool own_states_ = false;         // see every_position_has_its_own_state()
  // While set, the states' figures are here and not in states_ (see settle()).
  mutable std::unique_ptr<Columns> columns_;
  bool columns_refused_ = false;  // the states did not fit the column form when last tried
};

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
//   void before_feed();                            // runs after the absent instruments
//                                                  //   are known, before anything is
//                                                  //   fed; it changes states through
//                                                  //   rolling_window.for_each_state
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
// The loops are templates instantiated where a type defines compute(), next to its
// inner update, so that the update is inlined into the loop over the instruments.
template <class Derived, class Inner, class Interface>
class PerInstrumentOperator : public Interface {
 public:
  using InnerState = Inner;
  using States = InstrumentStates<Inner>;

  OperatorTypeId type_id() const noexcept override { return &Derived::type_tag; }

  States rolling_window;

 protected:
  // The full skeleton: (1) find the instruments absent from the whole list, (2) feed
  // each of them NaN on every input, (3) feed positions 0 .. n-1 in list order, where n
  // is the shortest of the list and the inputs, inserting new states on first sight,
  // (4) return the n outputs.
  template <class... Inputs>
  ValueVector run_skeleton(const SharedInstruments& list, Inputs... inputs) {
    rolling_window.bind(list);
    // A stable universe (no instrument new, none listed twice): steps (2) and (3) in one
    // pass over the column form.
    if constexpr (HasColumns<Inner>) {
      static_assert(!requires(Derived& d) { d.before_feed(); }, "the column form runs no before_feed()");
      if (auto* columns = rolling_window.columns_for([this] { return new_columns(); }, inputs.size()...)) {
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
        return out;
      }
    }
    std::span<const typename States::Index> absent = rolling_window.absent();
    if constexpr (requires(Derived& d) { d.before_feed(); }) derived().before_feed();
    Inner* const states = rolling_window.states();
    for (std::size_t k = 0; k < absent.size(); ++k) {
      if constexpr (kPrefetches) prefetch_ahead(states, absent.data(), k, absent.size());
      static_cast<void>(derived().feed(states[absent[k]], (static_cast<void>(inputs), kNaN)...));
    }
    return feed_listed(inputs...);
  }

  // Step (3) alone: instruments absent from the tick are left untouched.
  template <class... Inputs>
  ValueVector run_listed(const SharedInstruments& list, Inputs... inputs) {
    rolling_window.bind(list);
    return feed_listed(inputs...);
  }

  // A tick the calc_freq gate does not feed: every listed name (the whole list, whatever
  // the inputs' lengths) reports its state's current statistic; nothing is fed.
  ValueVector report_current(const SharedInstruments& list) {
    rolling_window.bind(list);
    const std::size_t n = rolling_window.list().size();
    ValueVector out(n);
    if constexpr (HasColumns<Inner>) {
      if (auto* columns = rolling_window.columns_for([this] { return new_columns(); })) {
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
    for (std::size_t i = 0; i < n; ++i) out[i] = derived().report(state_at(i));
    return out;
  }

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
      return typename States::Columns{};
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
  Derived& derived() noexcept { return static_cast<Derived&>(*this); }
  const Derived& derived() const noexcept { return static_cast<const Derived&>(*this); }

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
