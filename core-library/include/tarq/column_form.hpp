#pragma once
// The column form of an operator's states, and its lifecycle.
//
// A state type may offer a column form, `using Columns = C;`, for the ticks of a stable
// universe: C holds every state of an operator field by field, one array per field
// across the instruments, so that a tick advances them all in one pass, several
// instruments per vector instruction, with the same rounded operations per instrument
// as the state's own update. C provides
//   bool load(std::span<Inner> states);        // takes the states' figures (it may move
//                                              //   them out, leaving the states hollow
//                                              //   until store); false, or
//                                              //   std::bad_alloc, with nothing taken,
//                                              //   when one cannot be held
//   void tick(const double* x..., double* out);  // feeds state i x[i]; may throw
//                                              //   std::bad_alloc (its windows grow
//                                              //   with their fill), before any change
//   void report(double* out) const noexcept;   // the states' current outputs
//   void store(std::span<Inner> states) const; // writes the figures back; may throw
//                                              //   std::bad_alloc, and then leaves the
//                                              //   states and itself as they were
//
// ColumnForm decides nothing: the operator's run enters the form on a tick that goes in
// columns and leaves it on one that does not, and everything that reads the states
// from outside a run has the operator leave it first (see InstrumentStates::lend).

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

#include "tarq/failure.hpp"
#include "tarq/instrument_states.hpp"

namespace tarq {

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

// Whether the states of one operator are in their column form, and the form itself while
// they are. While it holds them, the states are lent out of the map (their figures live
// here) and the map refuses every access to them.
template <class Inner>
class ColumnForm {
 public:
  using Columns = typename detail::ColumnsOf<Inner>::type;
  using States = InstrumentStates<Inner>;

  ColumnForm() = default;
  // A copy starts outside the form; copying a form that holds states is refused, as is
  // copying the map that lent them.
  ColumnForm(const ColumnForm& other) : refused_at_(other.refused_at_) { other.require_empty(); }
  ColumnForm& operator=(const ColumnForm& other) {
    other.require_empty();
    columns_.reset();  // the map these held has been replaced by then
    refused_at_ = other.refused_at_;
    return *this;
  }
  ColumnForm(ColumnForm&&) noexcept = default;
  ColumnForm& operator=(ColumnForm&&) noexcept = default;

  bool holds() const noexcept { return columns_ != nullptr; }

  // The form, the states moved into make()'s columns first if they are not there yet;
  // nullptr, with the states left in the map, when they do not fit it or there is no
  // memory for it (the tick then runs on the states themselves, as it would without a
  // column form). A refusal stands until the map gains an entry.
  template <class Make>
  Columns* enter(States& states, Make&& make) {
    if constexpr (HasColumns<Inner>) {
      if (columns_) return columns_.get();
      if (refused_at_ == states.size()) return nullptr;
      std::unique_ptr<Columns> columns;
      try {
        columns = std::make_unique<Columns>(make());
      } catch (const std::bad_alloc&) {
      }
      if (columns) {
        const std::span<Inner> lent = states.lend();
        bool loaded = false;
        try {
          loaded = columns->load(lent);
        } catch (const std::bad_alloc&) {
        } catch (...) {
          states.end_loan();
          throw;
        }
        if (loaded) {
          columns_ = std::move(columns);
          return columns_.get();
        }
        states.end_loan();
      }
      refused_at_ = states.size();
      return nullptr;
    } else {
      static_cast<void>(states);
      static_cast<void>(make);
      return nullptr;
    }
  }

  // Writes the form back into the states and returns them to the map, if the form holds
  // them. Writing back may need memory; without it the call fails and the form keeps
  // the states, whole, as it had them.
  void leave(States& states) {
    if constexpr (HasColumns<Inner>) {
      if (!columns_) return;
      try {
        columns_->store(states.on_loan());
      } catch (const std::bad_alloc&) {
        throw Failure("out of memory: an operator's states could not leave their column form");
      }
      columns_.reset();
      states.end_loan();
    } else {
      static_cast<void>(states);
    }
  }

 private:
  static constexpr std::size_t kNotRefused = static_cast<std::size_t>(-1);
  void require_empty() const {
    if (columns_) throw std::logic_error("an operator was copied while its column form held its states");
  }

  std::unique_ptr<Columns> columns_;
  std::size_t refused_at_ = kNotRefused;  // the map's size when the states last did not fit
};

}  // namespace tarq
