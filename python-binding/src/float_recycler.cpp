#include "float_recycler.hpp"

namespace tarq_py {

void FloatRecycler::start_result() {
  // The vectors trade places so that their storage is kept from tick to tick.
  candidates_.clear();
  std::swap(candidates_, last_);
  std::swap(last_, current_);
  next_ = 0;
  current_.reserve(last_.size());
}

}  // namespace tarq_py
