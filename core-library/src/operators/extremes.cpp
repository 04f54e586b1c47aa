#include "tarq/operators/extremes.hpp"

#include <limits>
#include <string>

namespace tarq {

namespace {

// Tags are taken modulo the window; a window of 0 has no tag to give.
[[noreturn]] void fail_remainder_by_zero() {
  throw Failure("attempt to calculate the remainder with a divisor of zero");
}

// Only a state decoded from a corrupt cache file can hold a candidate tag that names no
// input of its window.
[[noreturn, gnu::cold, gnu::noinline]] void fail_outside_window(std::size_t index, std::size_t len) {
  throw Failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                std::to_string(index));
}

// `index` when it names one of the window's `len` values.
std::size_t checked(std::size_t index, std::size_t len) {
  if (index >= len) [[unlikely]] fail_outside_window(index, len);
  return index;
}

// The comparison key of a non-finite input: the far end of the finite range, so that it
// never outranks a finite candidate (and a finite value always outranks it).
template <ExtremeDirection D>
constexpr double kNonFiniteKey =
    D == ExtremeDirection::max ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();

template <ExtremeDirection D>
constexpr bool outranks(double candidate, double key) noexcept {
  if constexpr (D == ExtremeDirection::max) {
    return key < candidate;
  } else {
    return key > candidate;
  }
}

}  // namespace

template <ExtremeDirection D>
void RollingMinMaxState::push(double x) {
  double key = kNonFiniteKey<D>;
  if (is_finite(x)) {
    count += 1;
    key = x;
  }
  std::uint64_t tag = 0;
  if (!positions.empty()) {
    tag = positions.back() + 1;
    if (tag >= window) {
      if (window == 0) fail_remainder_by_zero();
      tag %= window;
    }
  }
  values.push_back(x);
  positions.push_back(tag);
  if (!candidates.empty()) {
    if (window == 0) fail_remainder_by_zero();
    // Candidates the new input ties or beats can never be the extreme again; a candidate
    // holding a non-finite value goes whatever the input.
    do {
      const double b = values[checked(offset(candidates.back()), values.size())];
      if (is_finite(b) && outranks<D>(b, key)) break;
      candidates.pop_back();
    } while (!candidates.empty());
  }
  candidates.push_back(tag);
}

template <ExtremeDirection D>
void RollingMinMaxState::slide(double x) {
  while (!positions.empty() && positions.size() >= window) {
    const std::uint64_t g = positions.front();
    positions.pop_front();
    if (is_finite(values.front())) count -= 1;
    values.pop_front();
    if (!candidates.empty() && candidates.front() == g) candidates.pop_front();
  }
  push<D>(x);
}

void RollingMinMaxState::clear() noexcept {
  count = 0;
  values.clear();
  positions.clear();
  candidates.clear();
}

template <bool Position>
double RollingMinMaxState::result() const {
  if (count < min_periods || candidates.empty()) return kNaN;
  if (window == 0) fail_remainder_by_zero();
  const std::size_t p = checked(offset(candidates.front()), values.size());
  if constexpr (Position) {
    return static_cast<double>(p);
  } else {
    return values[p];
  }
}

template <ExtremeDirection D, bool Position>
ValueVector RollingExtreme<D, Position>::compute(const SharedInstruments& instruments, std::span<const double> values) {
  return this->run_skeleton(instruments, values);
}

template <ExtremeDirection D>
void ExpandingExtreme<D>::before_feed() {
  if (obs_count < reset_freq) return;
  this->rolling_window.for_each_state([](RollingMinMaxState& state) { state.clear(); });
  obs_count = 0;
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
