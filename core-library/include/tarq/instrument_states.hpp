#pragma once
// The per-instrument states of one streaming operator, `rolling_window`: a map from
// instrument name to inner state, with a cache of the tick's list positions.
//
// Per tick x node x instrument this is the hot path of the product. The map only grows,
// so the positions of a list resolve to the same inner states for as long as the list
// and the map's keys stay the same: the cache keeps those positions, keyed on the
// identity of the shared list, and a tick over the same list as the previous one does
// no hashing and builds no set.
//
// The map also keeps which states are absent from the bound list, and how far each
// absent one has been fed, so that a tick costs what its list costs however many names
// the map holds: see "Absent states" below.

#include <algorithm>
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
//
// Absent states. The operator counts its rounds: the ticks on which every state absent
// from the list is fed NaN. Feeding them is left to the moment a state is looked at
// again, so the map keeps, per state, how many of the bound list's positions name it,
// and for a state that none names, the round through which it has been fed (its mark).
// A state owes the rounds after its mark. Binding a list changes these by the names of
// the two lists only: a state that leaves the list is marked at the current round (it
// was fed through it while listed), and one that returns owing rounds is put on the
// returned list, for the operator to feed what it owes before its first update. Reading
// a state that owes rounds (at(), for_each_entry()) throws std::logic_error: the
// operator brings every state up to date first (its settle()).
template <class Inner>
class InstrumentStates {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  InstrumentStates() = default;
  // A copy gets the entries and their marks, but no bound list: the cache belongs to the
  // source's list binding, so the states the source lists are marked at its round, and
  // a state the source was still to bring up to date keeps the mark it had.
  InstrumentStates(const InstrumentStates& other)
      : states_((other.require_home(), other.states_)),
        marks_(other.marks_),
        listed_(other.states_.size(), 0),
        round_(other.round_) {
    rebuild_index(other);
    for (std::size_t i = 0; i < marks_.size(); ++i) {
      if (other.listed_[i] > 0 && (marks_[i] & kReturning) == 0) marks_[i] = round_;
      marks_[i] &= ~kReturning;
    }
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
    const Index index = index_.at(std::string(name));
    require_settled(index);
    return states_[index];
  }

  // Calls f(name, state) on every entry, in first-sight order.
  template <class F>
  void for_each_entry(F&& f) const {
    require_home();
    for (std::size_t i = 0; i < states_.size(); ++i) require_settled(static_cast<Index>(i));
    for (std::size_t i = 0; i < states_.size(); ++i) f(*names_[i], states_[i]);
  }

  // Adds an entry between ticks (when rebuilding decoded states). Returns false, and
  // changes nothing, when the name has an entry already.
  bool insert(std::string name, Inner state) {
    require_home();
    forget_list();
    return add(std::move(name), [&] { return std::move(state); }) != kNone;
  }

  // Calls f on every inner state, mutably. The entries and their names stay, and so do
  // the cache and the marks.
  template <class F>
  void for_each_state(F&& f) {
    require_home();
    for (Inner& state : states_) f(state);
  }

  // Makes `list` the tick's list. The same shared list as last time keeps the cache.
  // Otherwise the work is that of the two lists: their positions are looked up and
  // counted, never the map's other entries.
  void bind(const SharedInstruments& list) {
    if (list_ && list.get() == list_.get()) {
      same_list_ = true;
      return;
    }
    const SharedInstruments& bound = list ? list : empty_list();
    // Everything that allocates comes first, so that a failure leaves the binding as it
    // was. The new slots go into the spare vector, which the old ones then take over, so
    // that a universe changing every tick reuses both buffers.
    std::vector<Index>& slots = spare_slots_;
    slots.assign(bound->size(), kNone);
    if (!index_.empty()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        auto it = index_.find((*bound)[i]);
        if (it != index_.end()) slots[i] = it->second;
      }
    }
    returned_.reserve(returned_.size() + std::min(slots.size(), states_.size()));
    // The new list's names are counted before the old list's are let go, so that a
    // state both name never looks absent.
    for (Index slot : slots) {
      if (slot != kNone && listed_[slot]++ == 0) {
        ++listed_states_;
        if (marks_[slot] != round_) {
          marks_[slot] |= kReturning;
          returned_.push_back(slot);
        }
      }
    }
    unlist();
    slots_.swap(slots);
    list_ = bound;
    same_list_ = false;
    positions_checked_ = false;
    absent_known_ = false;
    direct_ = 0;
    extend_direct();
  }

  // Whether the bound list was the one bound before it too, and gives each of its
  // positions a state of its own: no name without a state, no name twice. The states it
  // does not name are the absent ones. Worked out once per binding, and again after a
  // slot is filled.
  bool stable_list() { return same_list_ && !states_.empty() && every_position_has_its_own_state(); }

  // The number of states no position of the bound list names.
  std::size_t absent_count() const noexcept { return states_.size() - listed_states_; }

  // The rounds so far (see "Absent states" above).
  std::uint64_t round() const noexcept { return round_; }
  // A round begins: every absent state owes it from now on.
  void begin_round() noexcept { ++round_; }
  // The round that began is taken back (it failed before it was over): `fed`, the
  // absent states already fed in it, are marked at the round before, which they have
  // been fed beyond by one NaN that nothing owes.
  void take_back_round(std::span<const Index> fed) noexcept {
    --round_;
    for (Index index : fed) marks_[index] = round_;
  }

  // The states that returned to the list owing rounds, not all of them brought up to
  // date yet (a state that left again since is absent, and skipped).
  std::span<const Index> returned() const noexcept { return returned_; }
  void returned_settled() noexcept { returned_.clear(); }
  // Whether the state at `index` owes rounds: absent and marked before the current
  // round, or returned and not brought up to date yet.
  bool owes(Index index) const noexcept {
    return listed_[index] == 0 ? marks_[index] != round_ : (marks_[index] & kReturning) != 0;
  }
  // The round through which the state at `index` has been fed, while it owes rounds; the
  // operator advances it as it feeds them, and clears the state's returned flag with it.
  std::uint64_t mark(Index index) const noexcept { return marks_[index] & ~kReturning; }
  void set_mark(Index index, std::uint64_t round) noexcept {
    if (listed_[index] == 0) {
      marks_[index] = round;
    } else {
      marks_[index] = round == round_ ? round : (round | kReturning);
    }
  }
  bool listed(Index index) const noexcept { return listed_[index] > 0; }
  // Every state has been fed through the current round (the column form feeds them all).
  void mark_all_settled() noexcept {
    std::fill(marks_.begin(), marks_.end(), round_);
    returned_.clear();
  }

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

  // The indices of the entries whose names occur nowhere in the bound list, in
  // first-sight order: a walk over every entry, for the rare tick that feeds them all
  // in that order. Entries inserted while this list is bound come from the list itself,
  // so the answer stays right until another list is bound.
  std::span<const Index> absent() {
    if (!absent_known_) {
      absent_.clear();
      for (std::size_t i = 0; i < states_.size(); ++i) {
        if (listed_[i] == 0) absent_.push_back(static_cast<Index>(i));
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
        // An entry made at an earlier position of this list: it is listed already.
        slot = it->second;
        ++listed_[slot];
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
    listed_[index] = 1;
    ++listed_states_;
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
  // The top bit of a mark: the state returned to the list owing rounds.
  static constexpr std::uint64_t kReturning = std::uint64_t{1} << 63;

  void require_home() const {
    if (lent_) throw std::logic_error("the states of an operator were read while its column form held them");
  }
  void require_settled(Index index) const {
    if (owes(index)) throw std::logic_error("the states of an operator were read before they were brought up to date");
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
      marks_.push_back(round_);
      listed_.push_back(0);
    } catch (...) {
      if (marks_.size() > index) marks_.pop_back();
      if (names_.size() > index) names_.pop_back();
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
      for (Index slot : slots_) {
        if (slot == kNone || listed_[slot] != 1) {
          own_states_ = false;
          break;
        }
      }
      positions_checked_ = true;
    }
    return own_states_;
  }
  // Lets go of the bound list's positions: a state no position names any more is absent
  // from here on, fed through the current round, unless it returned owing rounds and
  // still owes them, which its mark then says.
  void unlist() noexcept {
    for (Index slot : slots_) {
      if (slot != kNone && --listed_[slot] == 0) {
        --listed_states_;
        marks_[slot] = (marks_[slot] & kReturning) != 0 ? (marks_[slot] & ~kReturning) : round_;
      }
    }
  }
  // Slots, once known, never change while the list is bound, so the direct prefix only
  // grows.
  void extend_direct() noexcept {
    while (direct_ < slots_.size() && slots_[direct_] == direct_) ++direct_;
  }
  void forget_list() noexcept {
    unlist();
    returned_.clear();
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
  std::vector<Index> spare_slots_;     // the slots of the list bound before (see bind())
  std::vector<std::uint64_t> marks_;   // per entry: see "Absent states"
  std::vector<std::uint32_t> listed_;  // per entry: the positions of the bound list naming it
  std::size_t listed_states_ = 0;      // entries with listed_ > 0
  std::uint64_t round_ = 0;            // the rounds so far
  std::vector<Index> returned_;        // entries that returned owing rounds
  std::vector<Index> absent_;    // indices of entries not in the list (see absent())
  std::size_t direct_ = 0;       // leading positions i whose slot is i
  bool absent_known_ = false;
  bool same_list_ = false;          // the last bind() found the list already bound
  bool positions_checked_ = false;  // own_states_ is up to date
  bool own_states_ = false;         // see every_position_has_its_own_state()
  bool lent_ = false;               // see lend()
};

}  // namespace tarq
