#include "tarq/operators/variance_columns.hpp"

#include <immintrin.h>

#include <cmath>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/variance.hpp"

namespace tarq {

bool RollingVarColumns::load(std::span<RollingVarState> states) {
  if (states.empty()) return false;
  const RollingVarState& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const RollingVarState& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.ddof != first.ddof ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  ddof_ = static_cast<double>(first.ddof);
  next_ = 0;
  mean_.resize(n_);
  m2_.resize(n_);
  add_comp_.resize(n_);
  remove_comp_.resize(n_);
  count_.resize(n_);
  size_.resize(n_);
  rows_.assign(n_, window_, 0.0);
  for (RollingVarState& s : states) s.values.reserve(window_);
  for (std::size_t i = 0; i < n_; ++i) {
    const RollingVarState& s = states[i];
    mean_[i] = s.mean;
    m2_[i] = s.m2;
    add_comp_[i] = s.add_comp;
    remove_comp_[i] = s.remove_comp;
    count_[i] = static_cast<double>(s.count);
    size_[i] = static_cast<double>(s.values.size());
    rows_.take(i, s.values, next_);
  }
  return true;
}

void RollingVarColumns::store(std::span<RollingVarState> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    RollingVarState& s = states[i];
    s.mean = mean_[i];
    s.m2 = m2_[i];
    s.add_comp = add_comp_[i];
    s.remove_comp = remove_comp_[i];
    s.count = static_cast<std::uint64_t>(count_[i]);
    const auto size = static_cast<std::size_t>(size_[i]);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

// RollingVarState::variance with the count and ddof as doubles: the compare and the
// divisor are the same, as both are exact.
double RollingVarColumns::output(std::size_t i) const noexcept {
  double v;
  if (count_[i] < min_periods_) {
    v = kNaN;
  } else if (count_[i] <= ddof_) {
    v = 0.0;
  } else {
    v = m2_[i] / (count_[i] - ddof_);
    v = v < 0.0 ? 0.0 : v;
  }
  return std_dev_ ? std::sqrt(v) : v;
}

void RollingVarColumns::report(double* out) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) out[i] = output(i);
}

void RollingVarColumns::tick(Path path, const double* x, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, out);
  } else {
    tick_scalar(x, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
}

// The per-state update of state i, with the window's place given by the row instead of
// a ring: x goes in first, then a full window's oldest value leaves.
inline void RollingVarColumns::step(std::size_t i, double* row, double x) noexcept {
  if (is_finite(x)) {
    count_[i] += 1;
    const double n = count_[i];
    const double m = mean_[i];
    const double c = add_comp_[i];
    const double y = x - c;
    const double d = y - m;
    add_comp_[i] = (m + d) - y;
    const double next = m + d / n;
    m2_[i] = (x - next) * (x - (m - c)) + m2_[i];
    mean_[i] = next;
  }
  if (size_[i] == static_cast<double>(window_)) {
    const double v = row[i];
    if (is_finite(v)) {
      count_[i] -= 1;
      if (count_[i] == 0.0) {
        mean_[i] = 0.0;
        m2_[i] = 0.0;
      } else {
        const double n = count_[i];
        const double m = mean_[i];
        const double c = remove_comp_[i];
        const double y = v - c;
        const double d = y - m;
        remove_comp_[i] = (m + d) - y;
        const double next = m - d / n;
        m2_[i] = m2_[i] - (v - next) * (v - (m - c));
        mean_[i] = next;
      }
    }
  } else {
    size_[i] += 1;
  }
  row[i] = x;
}

void RollingVarColumns::tick_scalar(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  for (std::size_t i = 0; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

// Four states at a time. Each step is computed for all four and kept, by a blend, only
// in the lanes where the per-state update takes it; the kept results are the same
// rounded operations on the same operands. The last n % 4 states go the scalar way.
[[gnu::target("avx2")]] void RollingVarColumns::tick_avx2(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d min_periods = _mm256_set1_pd(min_periods_);
  const __m256d ddof = _mm256_set1_pd(ddof_);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const mean = mean_.data();
  double* const m2 = m2_.data();
  double* const add_comp = add_comp_.data();
  double* const remove_comp = remove_comp_.data();
  double* const count = count_.data();
  double* const size = size_.data();
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const __m256d in = _mm256_loadu_pd(x + i);
    const __m256d oldest = _mm256_loadu_pd(row + i);
    __m256d mu = _mm256_loadu_pd(mean + i);
    __m256d sq = _mm256_loadu_pd(m2 + i);
    __m256d n = _mm256_loadu_pd(count + i);
    const __m256d sz = _mm256_loadu_pd(size + i);
    const __m256d enters = finite_lanes(in);
    const __m256d is_full = _mm256_cmp_pd(sz, full, _CMP_EQ_OQ);
    const __m256d leaves = _mm256_and_pd(is_full, finite_lanes(oldest));
    n = _mm256_add_pd(n, _mm256_and_pd(enters, one));
    __m256d ac = _mm256_loadu_pd(add_comp + i);
    {
      const __m256d y = _mm256_sub_pd(in, ac);
      const __m256d d = _mm256_sub_pd(y, mu);
      const __m256d c = _mm256_sub_pd(_mm256_add_pd(mu, d), y);
      const __m256d next = _mm256_add_pd(mu, _mm256_div_pd(d, n));
      const __m256d q = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(in, next), _mm256_sub_pd(in, _mm256_sub_pd(mu, ac))), sq);
      ac = _mm256_blendv_pd(ac, c, enters);
      sq = _mm256_blendv_pd(sq, q, enters);
      mu = _mm256_blendv_pd(mu, next, enters);
    }
    n = _mm256_sub_pd(n, _mm256_and_pd(leaves, one));
    // The last finite value leaving restarts the moments from nothing.
    const __m256d empties = _mm256_and_pd(leaves, _mm256_cmp_pd(n, zero, _CMP_EQ_OQ));
    const __m256d removes = _mm256_andnot_pd(empties, leaves);
    __m256d rc = _mm256_loadu_pd(remove_comp + i);
    {
      const __m256d y = _mm256_sub_pd(oldest, rc);
      const __m256d d = _mm256_sub_pd(y, mu);
      const __m256d c = _mm256_sub_pd(_mm256_add_pd(mu, d), y);
      const __m256d next = _mm256_sub_pd(mu, _mm256_div_pd(d, n));
      const __m256d q =
          _mm256_sub_pd(sq, _mm256_mul_pd(_mm256_sub_pd(oldest, next), _mm256_sub_pd(oldest, _mm256_sub_pd(mu, rc))));
      rc = _mm256_blendv_pd(rc, c, removes);
      sq = _mm256_blendv_pd(sq, q, removes);
      mu = _mm256_blendv_pd(mu, next, removes);
    }
    mu = _mm256_blendv_pd(mu, zero, empties);
    sq = _mm256_blendv_pd(sq, zero, empties);
    _mm256_storeu_pd(row + i, in);
    _mm256_storeu_pd(mean + i, mu);
    _mm256_storeu_pd(m2 + i, sq);
    _mm256_storeu_pd(count + i, n);
    _mm256_storeu_pd(size + i, _mm256_add_pd(sz, _mm256_andnot_pd(is_full, one)));
    _mm256_storeu_pd(add_comp + i, ac);
    _mm256_storeu_pd(remove_comp + i, rc);
    // The variance: m2 / (count - ddof), 0.0 where that is below zero or where count <=
    // ddof, NaN below min_periods.
    __m256d result = _mm256_div_pd(sq, _mm256_sub_pd(n, ddof));
    result = _mm256_blendv_pd(result, zero, _mm256_cmp_pd(result, zero, _CMP_LT_OQ));
    result = _mm256_blendv_pd(result, zero, _mm256_cmp_pd(n, ddof, _CMP_LE_OQ));
    result = _mm256_blendv_pd(result, nan, _mm256_cmp_pd(n, min_periods, _CMP_LT_OQ));
    if (std_dev_) result = _mm256_sqrt_pd(result);
    _mm256_storeu_pd(out + i, result);
  }
  for (; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

}  // namespace tarq
