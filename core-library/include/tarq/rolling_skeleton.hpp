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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/rolling_operator.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// Map from instrument name to inner state, plus the position cache for the last list.
// Inner states live in the map's nodes, whose addresses never move, so cached pointers
// stay valid while entries are added.
template <class Inner>
class InstrumentStates {
 public:
  using Map = std::unordered_map<std::string, Inner>;

  InstrumentStates() = default;
  // A copy gets the entries only: the cached pointers lead into the source's map.
  InstrumentStates(const InstrumentStates& other) : map_(other.map_) {}
  InstrumentStates& operator=(const InstrumentStates& other) {
    if (this != &other) {
      Map copy = other.map_;
      forget_list();
      map_.swap(copy);
    }
    return *this;
  }
  // Moving hands the map's nodes over unchanged, so the cache stays valid with them.
  InstrumentStates(InstrumentStates&&) = default;
  InstrumentStates& operator=(InstrumentStates&&) = default;

  const Map& map() const noexcept { return map_; }
  // Direct access for decoding and restoring, between ticks: forgets the cached list,
  // since the keys may change behind it. Not for use inside compute(), where the bound
  // list is in use; change the states there with for_each_state.
  Map& mutable_map() noexcept {
    forget_list();
    return map_;
  }

  // Calls f on every inner state, mutably, in map order (for example to empty them all
  // on a reset tick). The entries and their names stay, and so does the cache.
  template <class F>
  void for_each_state(F&& f) {
    for (auto& entry : map_) f(entry.second);
  }

  // Makes `list` the tick's list. The same shared list as last time keeps the cache.
  void bind(const SharedInstruments& list) {
    if (list_ && list.get() == list_.get()) return;
    // Unbound until the slots are rebuilt: a failed allocation must not leave the new
    // list paired with the old list's slots.
    list_.reset();
    absent_known_ = false;
    const SharedInstruments& bound = list ? list : empty_list();
    slots_.assign(bound->size(), nullptr);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto it = map_.find((*bound)[i]);
      if (it != map_.end()) slots_[i] = &it->second;
    }
    list_ = bound;
  }

  // The states of the entries whose names occur nowhere in the bound list. Entries
  // inserted while this list is bound come from the list itself, so the answer stays
  // right until another list is bound.
  std::span<Inner* const> absent() {
    if (!absent_known_) {
      std::unordered_set<std::string_view> listed(list_->begin(), list_->end());
      absent_.clear();
      for (auto& [name, state] : map_) {
        if (!listed.contains(name)) absent_.push_back(&state);
      }
      absent_known_ = true;
    }
    return absent_;
  }

  // The state of list position i, or nullptr when the instrument has none yet.
  Inner* find(std::size_t i) {
    Inner*& slot = slots_[i];
    if (slot == nullptr) {
      auto it = map_.find((*list_)[i]);
      if (it != map_.end()) slot = &it->second;
    }
    return slot;
  }

  // The state of list position i, inserting make() under a copy of the name first.
  template <class Make>
  Inner& find_or_insert(std::size_t i, Make&& make) {
    if (Inner* found = find(i)) return *found;
    auto [it, inserted] = map_.emplace((*list_)[i], make());
    slots_[i] = &it->second;
    return it->second;
  }

  const InstrumentList& list() const noexcept { return *list_; }

 private:
  static const SharedInstruments& empty_list() {
    static const SharedInstruments empty = std::make_shared<const InstrumentList>();
    return empty;
  }
  void forget_list() noexcept {
    list_.reset();
    slots_.clear();
    absent_.clear();
    absent_known_ = false;
  }

  Map map_;
  SharedInstruments list_;      // held, so its address cannot be reused by another list
  std::vector<Inner*> slots_;   // state per list position, nullptr until it exists
  std::vector<Inner*> absent_;  // states of map entries not in the list
  bool absent_known_ = false;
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
//   void before_feed();                            // optional: runs after the absent
//                                                  //   instruments are known, before
//                                                  //   anything is fed; it changes
//                                                  //   states through
//                                                  //   rolling_window.for_each_state
// and its compute() calls run_skeleton, run_listed or report_current. Inner provides
//   double update(double x)  (or update(double x, double y) for two inputs)
//   double current() const   (only for types behind the calc_freq gate)
template <class Derived, class Inner, class Interface>
class PerInstrumentOperator : public Interface {
 public:
  using InnerState = Inner;

  OperatorTypeId type_id() const noexcept override { return &Derived::type_tag; }

  InstrumentStates<Inner> rolling_window;

 protected:
  // The full skeleton: (1) find the instruments absent from the whole list, (2) feed
  // each of them NaN on every input, (3) feed positions 0 .. n-1 in list order, where n
  // is the shortest of the list and the inputs, inserting new states on first sight,
  // (4) return the n outputs.
  template <class... Inputs>
  ValueVector run_skeleton(const SharedInstruments& list, Inputs... inputs) {
    rolling_window.bind(list);
    std::span<Inner* const> absent = rolling_window.absent();
    if constexpr (requires(Derived& d) { d.before_feed(); }) derived().before_feed();
    for (Inner* state : absent) static_cast<void>(state->update((static_cast<void>(inputs), kNaN)...));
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
    ValueVector out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(state_at(i).current());
    return out;
  }

  // The state of position i of the bound list, created on first sight.
  Inner& state_at(std::size_t i) {
    return rolling_window.find_or_insert(i, [this] { return derived().new_inner(); });
  }

 private:
  Derived& derived() noexcept { return static_cast<Derived&>(*this); }

  template <class... Inputs>
  ValueVector feed_listed(Inputs... inputs) {
    const std::size_t n = std::min({rolling_window.list().size(), inputs.size()...});
    ValueVector out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(state_at(i).update(inputs[i]...));
    return out;
  }
};

}  // namespace tarq
