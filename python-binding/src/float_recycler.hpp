#pragma once
// The float objects of the engine's results, reused from tick to tick.
//
// A tick's result holds one float object per factor and instrument, tens of thousands of
// them; allocating them and freeing the previous tick's costs more than the core's whole
// tick. The recycler keeps a reference to every float it has handed out in the last two
// results. A float whose only remaining reference is the recycler's can no longer be
// reached by anyone, so the next result takes it, its value overwritten, instead of
// allocating a new one; and when the caller drops a result, its floats lose one reference
// each and none of them is freed. A float that someone still holds is let go, unchanged:
// it stays the holder's.
//
// Two results back, because a caller's `result = engine.compute()` releases the previous
// result only once the new one is built: while tick t is built, the floats of tick t-1
// are still in the caller's hands, and those of tick t-2 are free to take.
//
// Floats hold no references, so keeping them can form no reference cycle. Reuse needs the
// interpreter lock to make a reference count of 1 mean "nobody else": in a build without
// that lock every float is a new one.

#include <cstddef>
#include <span>
#include <vector>

#include "errors.hpp"
#include "owned_ref.hpp"

namespace tarq_py {

class FloatRecycler {
 public:
  FloatRecycler() = default;
  FloatRecycler(FloatRecycler&&) noexcept = default;
  FloatRecycler& operator=(FloatRecycler&&) = delete;

  // Begins a new result: the floats of the result before the last become the ones to
  // take, and whatever of them the last result did not take is let go.
  void start_result();

  // Stores a float for each value into items 0.. of `list`, a new list of at least that
  // many unset items: new references, which the list takes over. Throws PythonError if a
  // float cannot be allocated and std::bad_alloc if the recycler's own bookkeeping cannot
  // grow; the items stored until then are set, the others still unset.
  void fill(BorrowedRef list, std::span<const double> values);

 private:
  static constexpr std::size_t kPrefetchAhead = 16;

  // The result being built, in place of the one before the last: building_[0, taken_)
  // holds the floats handed out so far, [taken_, next_) nothing, and [next_, end) the
  // candidates still to look at.
  std::vector<OwnedRef> building_;
  std::size_t taken_ = 0;
  std::size_t next_ = 0;
  std::vector<OwnedRef> last_;  // the floats of the last result
};

}  // namespace tarq_py
