/*
 * Out-of-line members of the rolling and expanding extreme operators, plus the thrower for a zero
 * remainder divisor. Both compute() calls run the shared skeleton. The expanding form also counts
 * observations and, once the count reaches reset_freq, clears its states in before_feed() ahead of
 * the next feed.
 */
#include "tarq/operators/extremes.hpp"

namespace tarq {

void detail::fail_remainder_by_zero() { throw Failure("attempt to calculate the remainder with a divisor of zero"); }

template <ExtremeDirection D, bool Position>
ValueVector RollingExtreme<D, Position>::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return this->run_skeleton(instruments, values);
}

template <ExtremeDirection D>
void ExpandingExtreme<D>::before_feed() {
  // compute() raises obs_count by one per call. With reset_freq 3, for example, three computes
  // bring it to 3, and the next before_feed() clears the states and zeroes the count.
  if (obs_count < reset_freq) return;
  obs_count = 0;
  // When absent instruments are fed eagerly, every state is cleared; otherwise only the listed
  // instruments' slots are cleared, and the round is kept in last_reset_.
  if (this->feeds_absent_eagerly()) {
    this->rolling_window.for_each_state([](ExpandingMinMaxState<D>& state) { state.clear(); });
    return;
  }
  last_reset_ = this->rolling_window.round();
  const auto* const slots = this->rolling_window.slots();
  const std::size_t n = this->rolling_window.list().size();
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i] != InstrumentStates<ExpandingMinMaxState<D>>::kNone) this->rolling_window.state(slots[i]).clear();
  }
}

template <ExtremeDirection D>
ValueVector ExpandingExtreme<D>::compute(const SharedInstruments& instruments, std::span<const double> values) {
  ValueVector out = this->run_skeleton(instruments, values);
  obs_count += 1;
  return out;
}

template class RollingExtreme<ExtremeDirection::max, false>;
template class RollingExtreme<ExtremeDirection::min, false>;
template class RollingExtreme<ExtremeDirection::max, true>;
template class RollingExtreme<ExtremeDirection::min, true>;
template class ExpandingExtreme<ExtremeDirection::max>;
template class ExpandingExtreme<ExtremeDirection::min>;

}  // namespace tarq
