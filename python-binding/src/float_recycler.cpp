#include "float_recycler.hpp"

#include <algorithm>
#include <utility>

namespace tarq_py {

void FloatRecycler::start_result() {
  // What was built becomes the last result, and the last result the candidates. The
  // vectors trade places, so that their storage is kept from tick to tick.
  building_.resize(taken_);
  std::swap(building_, last_);
  taken_ = 0;
  next_ = 0;
}

void FloatRecycler::fill(BorrowedRef list, std::span<const double> values) {
  // The positions are kept in locals while the loop runs, since every store into a float
  // could otherwise alias them, and written back however the loop ends.
  struct Positions {
    FloatRecycler& self;
    std::size_t taken;
    std::size_t next;
    ~Positions() {
      self.taken_ = taken;
      self.next_ = next;
    }
  } at{*this, taken_, next_};

  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = nullptr;
#ifndef Py_GIL_DISABLED
    OwnedRef* const candidates = building_.data();
    const std::size_t size = building_.size();
    // The candidates lie in memory that the tick's own work has pushed out of the caches
    // since they were last touched: ask for them well ahead.
    if (at.next + kPrefetchAhead < size) __builtin_prefetch(candidates[at.next + kPrefetchAhead].get(), 1);
    while (at.next < size) {
      OwnedRef& candidate = candidates[at.next++];
      if (Py_REFCNT(candidate.get()) != 1) {
        candidate = OwnedRef();  // someone holds it: ours goes, theirs stays
        continue;
      }
      reinterpret_cast<PyFloatObject*>(candidate.get())->ob_fval = values[i];
      item = candidate.get();
      if (at.taken != at.next - 1) candidates[at.taken] = std::move(candidate);
      ++at.taken;
      break;
    }
#endif
    if (item == nullptr) {
      OwnedRef fresh = checked(PyFloat_FromDouble(values[i]));
      item = fresh.get();
      if (at.taken < building_.size()) {
        building_[at.taken] = std::move(fresh);
      } else {
        building_.push_back(std::move(fresh));
      }
      ++at.taken;
      at.next = std::max(at.next, at.taken);
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), OwnedRef::share(item).release());
  }
}

}  // namespace tarq_py
