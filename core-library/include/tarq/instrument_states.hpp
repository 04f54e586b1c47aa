#pragma once
// The per-instrument states of one streaming operator, `rolling_window`: a map from
// instrument name to inner state, with a cache of the tick's list positions.
//
// Per tick x node x instrument this is the hot path of the product. The map only grows,
// so the positions of a list resolve to the same inner states for as long as the list
// and the map's keys stay the same: the cache keeps those positions and the set of
// absent instruments, keyed on the identity of the shared list, and a tick over the
// same list as the previous one does no hashing and builds no set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

// The states sit contiguously in one vector, in the order their instruments were first
// seen, and a hash map leads from a name to its index; that order is also the map's
// iteration order. Entries are never removed, so an index, once given, names the same
// state for the life of the operator, and the positions of a list resolve to the same
// indices for as long as the list stays the same. A tick over the same list as the
// previous one does no hashing and builds no set, and on a stable universe it walks the
// states in memory order.
//
// The states can be lent out whole (to the operator's column form, which then holds
// their figures): while they are, every access to them or to the entries throws
// std::logic_error, and only the list binding works. Nothing here moves them back; the
// borrower does, at a point of its own choosing.
template <class Inner>
class InstrumentStates {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  InstrumentStates() = default;
  // A copy gets the entries only: the cache belongs to the source's list binding.
  InstrumentStates(const InstrumentStates& other) : states_((other.require_home(), other.states_)) {
    rebuild_index(other);
  }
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
    require_home();
    return states_[index_.at(std::string(name))];
  }

  // Calls f(name, state) on every entry, in first-sight order.
  template <class F>
  void for_each_entry(F&& f) const {
    require_home();
    for (std::size_t i = 0; i < states_.size(); ++i) f(*names_[i], states_[i]);
  }

  // Adds an entry between ticks (when rebuilding decoded states). Returns false, and
  // changes nothing, when the name has an entry already.
  bool insert(std::string name, Inner state) {
    require_home();
    forget_list();
    return add(std::move(name), [&] { return std::move(state); }) != kNone;
  }

  // Calls f on every inner state, mutably (for example to empty them all on a reset
  // tick). The entries and their names stay, and so does the cache.
  template <class F>
  void for_each_state(F&& f) {
    require_home();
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

  // Whether the bound list was the one bound before it too, and gives each of its
  // positions a state of its own: no name without a state, no name twice. The states it
  // does not name are the absent ones. Worked out once per binding, and again after a
  // slot is filled.
  bool stable_list() { return same_list_ && !states_.empty() && every_position_has_its_own_state(); }

  // The number of leading positions of the bound list whose state is the one at the
  // same index: list position i < direct() is state(i), with no slot to look up. A list
  // whose instruments got their states in list order (the usual case: a stable
  // universe) is direct in full.
  std::size_t direct() const noexcept { return direct_; }
  // Whether list position i is state i for every position, and there are no other
  // states.
  bool list_is_states() const noexcept { return direct_ == slots_.size() && direct_ == states_.size(); }

  Inner* states() {
    require_home();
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
    require_home();
    return states_[index];
  }
  const Inner& state(Index index) const {
    require_home();
    return states_[index];
  }

  const InstrumentList& list() const noexcept { return *list_; }

  // Lends every state out; they stay lent until end_loan(). Requires that they are not.
  std::span<Inner> lend() {
    require_home();
    lent_ = true;
    return states_;
  }
  // The lent states, for the borrower to write back into.
  std::span<Inner> on_loan() noexcept { return states_; }
  void end_loan() noexcept { lent_ = false; }
  bool lent() const noexcept { return lent_; }

 private:
  static const SharedInstruments& empty_list() {
    static const SharedInstruments empty = std::make_shared<const InstrumentList>();
    return empty;
  }
  void require_home() const {
    if (lent_) throw std::logic_error("the states of an operator were read while its column form held them");
  }
  // Adds an entry for `name` whose state make() builds, and returns its index; kNone when
  // the name has an entry already. A failure leaves the entries as they were.
  template <class Name, class Make>
  Index add(Name&& name, Make&& make) {
    require_home();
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
  // Whether every slot of the bound list is known and no two are the same.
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

  std::vector<Inner> states_;                     // first-sight order
  std::unordered_map<std::string, Index> index_;  // name -> index into states_
  std::vector<const std::string*> names_;         // names_[i]: the key of states_[i]
  SharedInstruments list_;       // held, so its address cannot be reused by another list
  std::vector<Index> slots_;     // index per list position, kNone until it exists
  std::vector<Index> absent_;    // indices of entries not in the list
  std::size_t direct_ = 0;       // leading positions i whose slot is i
  bool absent_known_ = false;
  bool same_list_ = false;          // the last bind() found the list already bound
  bool positions_checked_ = false;  // own_states_ is up to date
  bool own_states_ = false;         // see every_position_has_its_own_state()
  bool lent_ = false;               // see lend()
};

}  // namespace tarq
