#include "tarq/operators/mean_sum_columns.hpp"

#include <immintrin.h>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/compensated_sum.hpp"
#include "tarq/operators/mean_sum.hpp"

namespace tarq {

bool RollingMeanSumColumns::load(std::span<RollingMeanSumState> states) {
  if (states.empty()) return false;
  const RollingMeanSumState& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const RollingMeanSumState& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.calc_mean != first.calc_mean ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  calc_mean_ = first.calc_mean;
  next_ = 0;
  sum_.resize(n_);
  add_comp_.resize(n_);
  remove_comp_.resize(n_);
  count_.resize(n_);
  size_.resize(n_);
  rows_.assign(n_, window_, 0.0);
  for (RollingMeanSumState& s : states) s.values.reserve(window_);
  for (std::size_t i = 0; i < n_; ++i) {
    const RollingMeanSumState& s = states[i];
    sum_[i] = s.sum;
    add_comp_[i] = s.add_comp;
    remove_comp_[i] = s.remove_comp;
    count_[i] = static_cast<double>(s.count);
    size_[i] = static_cast<double>(s.values.size());
    rows_.take(i, s.values, next_);
  }
  return true;
}

void RollingMeanSumColumns::store(std::span<RollingMeanSumState> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    RollingMeanSumState& s = states[i];
    s.sum = sum_[i];
    s.add_comp = add_comp_[i];
    s.remove_comp = remove_comp_[i];
    s.count = static_cast<std::uint64_t>(count_[i]);
    const auto size = static_cast<std::size_t>(size_[i]);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

double RollingMeanSumColumns::output(std::size_t i) const noexcept {
  if (count_[i] < min_periods_) return kNaN;
  if (calc_mean_) return sum_[i] / count_[i];
  return sum_[i];
}

void RollingMeanSumColumns::report(double* out) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) out[i] = output(i);
}

void RollingMeanSumColumns::tick(Path path, const double* x, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, out);
  } else {
    tick_scalar(x, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
}

// The per-state update of state i, with the window's place given by the row instead of
// a ring.
inline void RollingMeanSumColumns::step(std::size_t i, double* row, double x) noexcept {
  if (size_[i] == static_cast<double>(window_)) {
    const double o = row[i];
    if (is_finite(o)) {
      count_[i] -= 1;
      compensated_add(sum_[i], remove_comp_[i], -o);
    }
  } else {
    size_[i] += 1;
  }
  if (is_finite(x)) {
    count_[i] += 1;
    compensated_add(sum_[i], add_comp_[i], x);
  }
  row[i] = x;
}

void RollingMeanSumColumns::tick_scalar(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  for (std::size_t i = 0; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

// Four states at a time. Each step is computed for all four and kept, by a blend, only
// in the lanes where the per-state update takes it; the kept results are the same
// rounded operations on the same operands. The last n % 4 states go the scalar way.
[[gnu::target("avx2")]] void RollingMeanSumColumns::tick_avx2(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d negate = _mm256_set1_pd(-0.0);
  const __m256d min_periods = _mm256_set1_pd(min_periods_);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const sum = sum_.data();
  double* const add_comp = add_comp_.data();
  double* const remove_comp = remove_comp_.data();
  double* const count = count_.data();
  double* const size = size_.data();
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const __m256d in = _mm256_loadu_pd(x + i);
    const __m256d oldest = _mm256_loadu_pd(row + i);
    __m256d s = _mm256_loadu_pd(sum + i);
    __m256d n = _mm256_loadu_pd(count + i);
    const __m256d sz = _mm256_loadu_pd(size + i);
    const __m256d is_full = _mm256_cmp_pd(sz, full, _CMP_EQ_OQ);
    const __m256d leaves = _mm256_and_pd(is_full, finite_lanes(oldest));
    const __m256d enters = finite_lanes(in);
    n = _mm256_sub_pd(n, _mm256_and_pd(leaves, one));
    __m256d rc = _mm256_loadu_pd(remove_comp + i);
    {
      const __m256d y = _mm256_sub_pd(_mm256_xor_pd(oldest, negate), rc);
      const __m256d t = _mm256_add_pd(s, y);
      const __m256d c = _mm256_sub_pd(_mm256_sub_pd(t, s), y);
      s = _mm256_blendv_pd(s, t, leaves);
      rc = _mm256_blendv_pd(rc, c, leaves);
    }
    n = _mm256_add_pd(n, _mm256_and_pd(enters, one));
    __m256d ac = _mm256_loadu_pd(add_comp + i);
    {
      const __m256d y = _mm256_sub_pd(in, ac);
      const __m256d t = _mm256_add_pd(s, y);
      const __m256d c = _mm256_sub_pd(_mm256_sub_pd(t, s), y);
      s = _mm256_blendv_pd(s, t, enters);
      ac = _mm256_blendv_pd(ac, c, enters);
    }
    _mm256_storeu_pd(row + i, in);
    _mm256_storeu_pd(sum + i, s);
    _mm256_storeu_pd(count + i, n);
    _mm256_storeu_pd(size + i, _mm256_add_pd(sz, _mm256_andnot_pd(is_full, one)));
    _mm256_storeu_pd(remove_comp + i, rc);
    _mm256_storeu_pd(add_comp + i, ac);
    __m256d result = calc_mean_ ? _mm256_div_pd(s, n) : s;
    result = _mm256_blendv_pd(result, nan, _mm256_cmp_pd(n, min_periods, _CMP_LT_OQ));
    _mm256_storeu_pd(out + i, result);
  }
  for (; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

}  // namespace tarq
