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
#include <utility>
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

  // A float holding `value` for the result being built (a new reference). Throws
  // PythonError if a float cannot be allocated, std::bad_alloc if the recycler's own
  // bookkeeping cannot grow.
  OwnedRef make(double value) {
    current_.emplace_back();  // may throw before any reference is taken
    OwnedRef& slot = current_.back();
#ifndef Py_GIL_DISABLED
    while (next_ < candidates_.size()) {
      OwnedRef candidate = std::move(candidates_[next_++]);
      if (Py_REFCNT(candidate.get()) == 1) {
        reinterpret_cast<PyFloatObject*>(candidate.get())->ob_fval = value;
        slot = std::move(candidate);
        return OwnedRef::share(slot.get());
      }
      // Someone holds it: leaving the loop's scope lets ours go.
    }
#endif
    PyObject* fresh = PyFloat_FromDouble(value);
    if (fresh == nullptr) {
      current_.pop_back();
      throw_python_error();
    }
    slot = OwnedRef::steal(fresh);
    return OwnedRef::share(fresh);
  }

 private:
  std::vector<OwnedRef> candidates_;  // the floats of the result before the last; taken from next_ on
  std::size_t next_ = 0;
  std::vector<OwnedRef> last_;     // the floats of the last result
  std::vector<OwnedRef> current_;  // the floats of the result being built
};

}  // namespace tarq_py
