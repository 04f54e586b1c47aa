#include "tarq/operators/extremes.hpp"

namespace tarq {

template <class Derived>
ValueVector not_built(Derived&) {
  throw Failure("extremes are not built yet");
}

template <ExtremeDirection D, bool Position>
ValueVector RollingExtreme<D, Position>::compute(const SharedInstruments&, std::span<const double>) {
  return not_built(*this);
}

template <ExtremeDirection D>
void ExpandingExtreme<D>::before_feed() {}

template <ExtremeDirection D>
ValueVector ExpandingExtreme<D>::compute(const SharedInstruments&, std::span<const double>) {
  return not_built(*this);
}

template class RollingExtreme<ExtremeDirection::max, false>;
template class RollingExtreme<ExtremeDirection::min, false>;
template class RollingExtreme<ExtremeDirection::max, true>;
template class RollingExtreme<ExtremeDirection::min, true>;
template class ExpandingExtreme<ExtremeDirection::max>;
template class ExpandingExtreme<ExtremeDirection::min>;

}  // namespace tarq
