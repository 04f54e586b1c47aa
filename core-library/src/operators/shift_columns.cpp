#include "tarq/operators/shift_columns.hpp"

#include <immintrin.h>

#include <algorithm>

#include "tarq/operators/shift_fill_cumulative.hpp"

namespace tarq {

bool ShiftColumns::load(std::span<ShiftState> states) {
  if (states.empty()) return false;
  const std::uint64_t limit = states.front().limit;
  if (limit == 0 || limit > kMaxLimit) return false;
  for (const ShiftState& s : states) {
    // A queue longer than its limit never shrinks back to it, and gives its own front.
    if (s.limit != limit || s.values.size() > limit) return false;
  }
  n_ = states.size();
  limit_ = static_cast<std::size_t>(limit);
  next_ = 0;
  ticks_ = 0;
  held_.resize(n_);
  rows_.assign(n_, limit_, kNaN);
  for (ShiftState& s : states) s.values.reserve(limit_);
  for (std::size_t i = 0; i < n_; ++i) {
    const ShiftState& s = states[i];
    held_[i] = static_cast<std::uint32_t>(s.values.size());
    rows_.take(i, s.values, next_);
  }
  return true;
}

std::size_t ShiftColumns::size(std::size_t i) const noexcept {
  return std::min(static_cast<std::size_t>(held_[i]) + ticks_, limit_);
}

void ShiftColumns::store(std::span<ShiftState> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    ShiftState& s = states[i];
    const std::size_t size = this->size(i);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

void ShiftColumns::report(double* out) const noexcept {
  // The front of a full queue is where the next tick writes; a queue not full has NaN
  // there.
  const double* const front = rows_.row(next_);
  std::copy(front, front + n_, out);
}

void ShiftColumns::tick(Path path, const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  next_ = next_ + 1 == limit_ ? 0 : next_ + 1;
  // With a limit of 1 this is the row just written: the output is the input.
  const double* const front = rows_.row(next_);
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, row, front, out);
  } else {
    tick_scalar(x, row, front, out);
  }
  if (ticks_ < limit_) ++ticks_;
}

// The update of every state: the input replaces the value that leaves a full queue (or
// takes the next free place), then the output is the queue's new front, or the NaN of a
// place not reached yet. The write comes first, for the limit of 1.
void ShiftColumns::tick_scalar(const double* in, double* row, const double* front, double* out) noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    row[i] = in[i];
    out[i] = front[i];
  }
}

[[gnu::target("avx2")]] void ShiftColumns::tick_avx2(const double* in, double* row, const double* front,
                                                    double* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    _mm256_storeu_pd(row + i, _mm256_loadu_pd(in + i));
    _mm256_storeu_pd(out + i, _mm256_loadu_pd(front + i));
  }
  for (; i < n_; ++i) {
    row[i] = in[i];
    out[i] = front[i];
  }
}

}  // namespace tarq
