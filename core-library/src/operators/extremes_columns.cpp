#include "tarq/operators/extremes_columns.hpp"

#include <immintrin.h>

#include <algorithm>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/extremes.hpp"

namespace tarq {

namespace {

constexpr std::size_t next_row(std::size_t row, std::size_t window) noexcept { return row + 1 == window ? 0 : row + 1; }
constexpr std::size_t previous_row(std::size_t row, std::size_t window) noexcept {
  return row == 0 ? window - 1 : row - 1;
}

// The key order on four lanes (keys are never NaN): a strictly beyond b, as
// detail::outranks(a, b), and a tying or beating b, as !detail::outranks(b, a).
template <ExtremeDirection D>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d beyond(__m256d a, __m256d b) noexcept {
  if constexpr (D == ExtremeDirection::max) {
    return _mm256_cmp_pd(a, b, _CMP_GT_OQ);
  } else {
    return _mm256_cmp_pd(a, b, _CMP_LT_OQ);
  }
}
template <ExtremeDirection D>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d ties_or_beats(__m256d a, __m256d b) noexcept {
  if constexpr (D == ExtremeDirection::max) {
    return _mm256_cmp_pd(a, b, _CMP_GE_OQ);
  } else {
    return _mm256_cmp_pd(a, b, _CMP_LE_OQ);
  }
}

}  // namespace

template <ExtremeDirection D, bool Position>
bool RollingMinMaxColumns<D, Position>::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.values.size() > s.window) return false;
    // The count is that of the finite values in the window, as the update keeps it, so
    // that it never goes below zero here (where the per-state update would wrap).
    std::uint64_t finite_values = 0;
    s.values.for_each([&](double v) { finite_values += is_finite(v) ? 1 : 0; });
    if (s.count != finite_values) return false;
    // A restored tag at or past the window would never come round to 0.
    if (!s.values.empty() && s.front_tag >= s.window) return false;
  }
  n_ = states.size();
  groups_ = (n_ + kLanes - 1) / kLanes;
  window_ = static_cast<std::size_t>(first.window);
  // No count exceeds the window: a larger min_periods is as good as window + 1.
  min_periods_ = static_cast<double>(std::min<std::uint64_t>(first.min_periods, first.window + 1));
  next_ = 0;
  ticks_ = 0;
  count_.resize(n_);
  size_.resize(n_);
  head_key_.resize(n_);
  head_best_.resize(n_);
  head_.resize(groups_);
  values_.assign(n_ * window_, kNaN);
  tail_key_.resize(n_ * window_);
  if constexpr (Position) tail_best_.resize(n_ * window_);
  loaded_size_.resize(n_);
  loaded_tag_.resize(n_);
  for (State& s : states) {
    s.values.reserve(window_);
    if (s.blocked()) {
      if (s.tail.size() < window_) s.tail.resize(window_);
    } else {
      s.candidates.reserve(window_);
    }
  }
  for (std::size_t i = 0; i < n_; ++i) {
    const State& s = states[i];
    count_[i] = static_cast<double>(s.count);
    size_[i] = static_cast<double>(s.values.size());
    loaded_size_[i] = s.values.size();
    loaded_tag_[i] = s.values.empty() ? 0 : s.front_tag;
    // The newest value goes in row window - 1, the oldest of a full window in row 0.
    std::size_t row = window_ - s.values.size();
    s.values.for_each([&](double v) { values_[row++ * n_ + i] = v; });
  }
  // The groups' first heads are 1 to `window` inputs long, the same for the two groups
  // of four that share a cache line, so that their blocks complete on different ticks.
  for (std::size_t g = 0; g < groups_; ++g) {
    const std::size_t h = 1 + (g / 2) % window_;
    complete_scalar(g, window_ - h);
    start_block(g);
    for (std::size_t k = 0; k < h; ++k) {
      const std::size_t row = window_ - h + k;
      for (std::size_t i = g * kLanes; i < std::min(n_, (g + 1) * kLanes); ++i) {
        extend_head(i, values_[row * n_ + i], k);
      }
    }
    head_[g] = h;
  }
  return true;
}

template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::store(std::span<State> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    State& s = states[i];
    s.count = static_cast<std::uint64_t>(count_[i]);
    const auto size = static_cast<std::size_t>(size_[i]);
    s.values.clear();
    // Within the capacity reserved by load(): no allocation.
    std::size_t row = (next_ + window_ - size) % window_;
    for (std::size_t k = 0; k < size; ++k) {
      s.values.push_back(values_[row * n_ + i]);
      row = next_row(row, window_);
    }
    // The oldest value's tag went one further, round at the window, with every value
    // that left.
    const std::uint64_t held = loaded_size_[i] + ticks_;
    const std::uint64_t left = held > window_ ? held - window_ : 0;
    const std::uint64_t tag = (loaded_tag_[i] + left % window_) % window_;
    // The rest follows from the values and the tag, as for a restored state (the tail
    // and the candidates have their room from load()).
    s.rebuild(tag);
  }
}

template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::start_block(std::size_t g) noexcept {
  head_[g] = 0;
  for (std::size_t i = g * kLanes; i < std::min(n_, (g + 1) * kLanes); ++i) head_key_[i] = detail::missing_key<D>();
}

template <ExtremeDirection D, bool Position>
inline void RollingMinMaxColumns<D, Position>::extend_head(std::size_t i, double x, std::size_t h) noexcept {
  const double key = detail::extreme_key<D>(x);
  const bool newest = !detail::outranks<D>(head_key_[i], key);
  head_key_[i] = newest ? key : head_key_[i];
  if constexpr (Position) {
    head_best_[i] = newest ? static_cast<double>(h) : head_best_[i];
  } else {
    head_best_[i] = newest ? x : head_best_[i];
  }
}

template <ExtremeDirection D, bool Position>
inline double RollingMinMaxColumns<D, Position>::output(std::size_t i, std::size_t h,
                                                        std::size_t oldest_row) const noexcept {
  if (count_[i] < min_periods_ || size_[i] == 0.0) return kNaN;
  const std::size_t at = oldest_row * n_ + i;
  const double tail_key = tail_key_[at];
  const bool in_tail = detail::outranks<D>(tail_key, head_key_[i]);
  if constexpr (Position) {
    // The position less the oldest value's: the head's inputs count from the window's
    // size less the head's length.
    const double best = in_tail ? tail_best_[at] : head_best_[i];
    return best - static_cast<double>(h) + size_[i];
  } else {
    // The tail wins only with a key beyond the far end: a finite value, its own key.
    return in_tail ? tail_key : head_best_[i];
  }
}

template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::report(double* out) const noexcept {
  for (std::size_t g = 0; g < groups_; ++g) {
    for (std::size_t i = g * kLanes; i < std::min(n_, (g + 1) * kLanes); ++i) out[i] = output(i, head_[g], next_);
  }
}

template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::tick(Path path, const double* x, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, out);
  } else {
    tick_scalar(x, out);
  }
  next_ = next_row(next_, window_);
  ++ticks_;
}

// Entry q of the block whose oldest value is in row `first` (in row first + q): the best
// key of the block's values from q on, ties to the newer, and the position of the newest
// with it; entry 0 is the empty tail.
template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::complete_scalar(std::size_t g, std::size_t first) noexcept {
  const std::size_t lo = g * kLanes;
  const std::size_t lanes = std::min(n_, lo + kLanes) - lo;
  double best[kLanes], at[kLanes];
  for (std::size_t l = 0; l < lanes; ++l) {
    best[l] = detail::missing_key<D>();
    at[l] = -1.0;
  }
  std::size_t row = previous_row(first, window_);
  for (std::size_t q = window_; q-- > 0;) {
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t k = row * n_ + lo + l;
      const double key = detail::extreme_key<D>(values_[k]);
      const bool newer_loses = detail::outranks<D>(key, best[l]);
      best[l] = newer_loses ? key : best[l];
      at[l] = newer_loses ? static_cast<double>(q) - static_cast<double>(window_) : at[l];
      tail_key_[k] = q == 0 ? detail::missing_key<D>() : best[l];
      if constexpr (Position) tail_best_[k] = q == 0 ? 0.0 : at[l];
    }
    row = previous_row(row, window_);
  }
}

template <ExtremeDirection D, bool Position>
[[gnu::target("avx2")]] void RollingMinMaxColumns<D, Position>::complete_avx2(std::size_t g,
                                                                              std::size_t first) noexcept {
  const std::size_t lo = g * kLanes;
  const __m256d missing = _mm256_set1_pd(detail::missing_key<D>());
  __m256d best = missing;
  __m256d at = _mm256_set1_pd(-1.0);
  std::size_t row = previous_row(first, window_);
  for (std::size_t q = window_; q-- > 0;) {
    const std::size_t k = row * n_ + lo;
    const __m256d v = _mm256_loadu_pd(values_.data() + k);
    const __m256d key = _mm256_blendv_pd(missing, v, finite_lanes(v));
    const __m256d newer_loses = beyond<D>(key, best);
    best = _mm256_blendv_pd(best, key, newer_loses);
    if constexpr (Position) {
      at = _mm256_blendv_pd(at, _mm256_set1_pd(static_cast<double>(q) - static_cast<double>(window_)), newer_loses);
    }
    _mm256_storeu_pd(tail_key_.data() + k, q == 0 ? missing : best);
    if constexpr (Position) _mm256_storeu_pd(tail_best_.data() + k, q == 0 ? _mm256_setzero_pd() : at);
    row = previous_row(row, window_);
  }
}

// The tick of group g the scalar way: `row` is the tick's row, `oldest_row` that of the
// windows' oldest values once it is written.
template <ExtremeDirection D, bool Position>
inline void RollingMinMaxColumns<D, Position>::tick_group(std::size_t g, double* row, const double* x, double* out,
                                                          std::size_t oldest_row) noexcept {
  // A head that has reached the block's length is the whole window: it becomes the tail
  // before the oldest value leaves.
  if (head_[g] == window_) {
    complete_scalar(g, next_);
    start_block(g);
  }
  const std::size_t h = head_[g];
  for (std::size_t i = g * kLanes; i < std::min(n_, (g + 1) * kLanes); ++i) {
    // The row's value is the oldest of a full window, or NaN where the window is not
    // full yet: it leaves, and only a finite one takes its count with it.
    count_[i] = count_[i] - (is_finite(row[i]) ? 1.0 : 0.0) + (is_finite(x[i]) ? 1.0 : 0.0);
    row[i] = x[i];
    size_[i] = std::min(size_[i] + 1.0, static_cast<double>(window_));
    extend_head(i, x[i], h);
    out[i] = output(i, h + 1, oldest_row);
  }
  head_[g] = h + 1;
}

template <ExtremeDirection D, bool Position>
void RollingMinMaxColumns<D, Position>::tick_scalar(const double* x, double* out) noexcept {
  double* const row = values_.data() + next_ * n_;
  const std::size_t oldest_row = next_row(next_, window_);
  for (std::size_t g = 0; g < groups_; ++g) tick_group(g, row, x, out, oldest_row);
}

// Four states at a time, the steps of tick_group on all four lanes, with a blend where
// it chooses. The last n % 4 states go the scalar way.
template <ExtremeDirection D, bool Position>
[[gnu::target("avx2")]] void RollingMinMaxColumns<D, Position>::tick_avx2(const double* x, double* out) noexcept {
  double* const row = values_.data() + next_ * n_;
  const std::size_t oldest_row = next_row(next_, window_);
  const double* const tail_key = tail_key_.data() + oldest_row * n_;
  const double* const tail_best = Position ? tail_best_.data() + oldest_row * n_ : nullptr;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d missing = _mm256_set1_pd(detail::missing_key<D>());
  const __m256d min_periods = _mm256_set1_pd(min_periods_);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const count = count_.data();
  double* const size = size_.data();
  double* const head_key = head_key_.data();
  double* const head_best = head_best_.data();
  std::size_t g = 0;
  for (; (g + 1) * kLanes <= n_; ++g) {
    if (head_[g] == window_) [[unlikely]] {
      complete_avx2(g, next_);
      start_block(g);
    }
    const std::size_t h = head_[g];
    const std::size_t i = g * kLanes;
    const __m256d in = _mm256_loadu_pd(x + i);
    const __m256d enters = finite_lanes(in);
    __m256d n = _mm256_loadu_pd(count + i);
    n = _mm256_sub_pd(n, _mm256_and_pd(finite_lanes(_mm256_loadu_pd(row + i)), one));
    n = _mm256_add_pd(n, _mm256_and_pd(enters, one));
    _mm256_storeu_pd(row + i, in);
    _mm256_storeu_pd(count + i, n);
    const __m256d sz = _mm256_min_pd(_mm256_add_pd(_mm256_loadu_pd(size + i), one), full);
    _mm256_storeu_pd(size + i, sz);
    const __m256d key = _mm256_blendv_pd(missing, in, enters);
    __m256d hk = _mm256_loadu_pd(head_key + i);
    const __m256d newest = ties_or_beats<D>(key, hk);
    hk = _mm256_blendv_pd(hk, key, newest);
    _mm256_storeu_pd(head_key + i, hk);
    __m256d hb = _mm256_loadu_pd(head_best + i);
    hb = _mm256_blendv_pd(hb, Position ? _mm256_set1_pd(static_cast<double>(h)) : in, newest);
    _mm256_storeu_pd(head_best + i, hb);
    head_[g] = h + 1;
    const __m256d tk = _mm256_loadu_pd(tail_key + i);
    const __m256d in_tail = beyond<D>(tk, hk);
    __m256d result;
    if constexpr (Position) {
      const __m256d best = _mm256_blendv_pd(hb, _mm256_loadu_pd(tail_best + i), in_tail);
      result = _mm256_add_pd(_mm256_sub_pd(best, _mm256_set1_pd(static_cast<double>(h + 1))), sz);
    } else {
      result = _mm256_blendv_pd(hb, tk, in_tail);
    }
    result = _mm256_blendv_pd(result, nan, _mm256_cmp_pd(n, min_periods, _CMP_LT_OQ));
    _mm256_storeu_pd(out + i, result);
  }
  for (; g < groups_; ++g) tick_group(g, row, x, out, oldest_row);
}

template class RollingMinMaxColumns<ExtremeDirection::max, false>;
template class RollingMinMaxColumns<ExtremeDirection::max, true>;
template class RollingMinMaxColumns<ExtremeDirection::min, false>;
template class RollingMinMaxColumns<ExtremeDirection::min, true>;

}  // namespace tarq
