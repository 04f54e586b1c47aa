#include "tarq/operators/regression_columns.hpp"

#include <immintrin.h>

#include <cmath>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/compensated_sum.hpp"
#include "tarq/operators/regression.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

namespace {

using State = RollingSingleVariateRegressorState;

}  // namespace

bool RollingSingleVariateRegressorColumns::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.residual != first.residual ||
        s.values.size() > s.window) {
      return false;
    }
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  residual_ = first.residual;
  next_ = 0;
  sum_yy_.resize(n_);
  sum_xy_.resize(n_);
  add_comp_yy_.resize(n_);
  remove_comp_yy_.resize(n_);
  add_comp_xy_.resize(n_);
  remove_comp_xy_.resize(n_);
  size_.resize(n_);
  rows_.assign(n_, window_, 0.0);
  for (State& s : states) s.values.reserve(window_);
  for (std::size_t i = 0; i < n_; ++i) {
    const State& s = states[i];
    sum_yy_[i] = s.sum_yy;
    sum_xy_[i] = s.sum_xy;
    add_comp_yy_[i] = s.add_comp_yy;
    remove_comp_yy_[i] = s.remove_comp_yy;
    add_comp_xy_[i] = s.add_comp_xy;
    remove_comp_xy_[i] = s.remove_comp_xy;
    size_[i] = static_cast<double>(s.values.size());
    rows_.take(i, s.values, next_);
  }
  return true;
}

void RollingSingleVariateRegressorColumns::store(std::span<State> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    State& s = states[i];
    s.sum_yy = sum_yy_[i];
    s.sum_xy = sum_xy_[i];
    s.add_comp_yy = add_comp_yy_[i];
    s.remove_comp_yy = remove_comp_yy_[i];
    s.add_comp_xy = add_comp_xy_[i];
    s.remove_comp_xy = remove_comp_xy_[i];
    const auto size = static_cast<std::size_t>(size_[i]);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

double RollingSingleVariateRegressorColumns::slope(std::size_t i) const noexcept {
  return std::fabs(sum_yy_[i]) < State::kMinSumYY ? kNaN : sum_xy_[i] / sum_yy_[i];
}

void RollingSingleVariateRegressorColumns::report(double* out) const noexcept {
  if (!residual_) {
    for (std::size_t i = 0; i < n_; ++i) out[i] = slope(i);
    return;
  }
  // The newest pair of a non-empty window is in the row before next_.
  const std::size_t newest = (next_ + window_ - 1) % window_;
  const double* const row_x = rows_.row(newest);
  const double* const row_y = rows_.row(newest, 1);
  for (std::size_t i = 0; i < n_; ++i) {
    const double beta = slope(i);
    const double x = row_x[i], y = row_y[i];
    out[i] = size_[i] != 0.0 && is_finite(x) && is_finite(y) ? x - beta * y : kNaN;
  }
}

void RollingSingleVariateRegressorColumns::tick(Path path, const double* x, const double* y, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, y, out);
  } else {
    tick_scalar(x, y, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
}

// The per-state update of state i, with the window's place given by the rows instead of
// a ring; returns the output.
inline double RollingSingleVariateRegressorColumns::step(std::size_t i, double* row_x, double* row_y, double x,
                                                         double y) noexcept {
  if (size_[i] == static_cast<double>(window_)) {
    const double ox = row_x[i], oy = row_y[i];
    if (is_finite(ox) && is_finite(oy)) {
      compensated_add(sum_yy_[i], remove_comp_yy_[i], (-oy) * oy);
      compensated_add(sum_xy_[i], remove_comp_xy_[i], (-ox) * oy);
    }
  } else {
    size_[i] += 1;
  }
  const bool complete = is_finite(x) && is_finite(y);
  if (complete) {
    compensated_add(sum_yy_[i], add_comp_yy_[i], y * y);
    compensated_add(sum_xy_[i], add_comp_xy_[i], x * y);
  }
  row_x[i] = x;
  row_y[i] = y;
  const double beta = slope(i);
  if (!residual_) return beta;
  return complete ? x - beta * y : kNaN;
}

void RollingSingleVariateRegressorColumns::tick_scalar(const double* x, const double* y, double* out) noexcept {
  double* const row_x = rows_.row(next_);
  double* const row_y = rows_.row(next_, 1);
  for (std::size_t i = 0; i < n_; ++i) out[i] = step(i, row_x, row_y, x[i], y[i]);
}

// Four states at a time. Each step is computed for all four and kept, by a blend, only
// in the lanes where the per-state update takes it; the kept results are the same
// rounded operations on the same operands. The last n % 4 states go the scalar way.
[[gnu::target("avx2")]] void RollingSingleVariateRegressorColumns::tick_avx2(const double* x, const double* y,
                                                                             double* out) noexcept {
  double* const row_x = rows_.row(next_);
  double* const row_y = rows_.row(next_, 1);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d negate = _mm256_set1_pd(-0.0);
  const __m256d min_sum_yy = _mm256_set1_pd(State::kMinSumYY);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const sum_yy = sum_yy_.data();
  double* const sum_xy = sum_xy_.data();
  double* const add_comp_yy = add_comp_yy_.data();
  double* const remove_comp_yy = remove_comp_yy_.data();
  double* const add_comp_xy = add_comp_xy_.data();
  double* const remove_comp_xy = remove_comp_xy_.data();
  double* const size = size_.data();
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const __m256d in_x = _mm256_loadu_pd(x + i);
    const __m256d in_y = _mm256_loadu_pd(y + i);
    const __m256d old_x = _mm256_loadu_pd(row_x + i);
    const __m256d old_y = _mm256_loadu_pd(row_y + i);
    const __m256d sz = _mm256_loadu_pd(size + i);
    const __m256d is_full = _mm256_cmp_pd(sz, full, _CMP_EQ_OQ);
    const __m256d leaves = _mm256_and_pd(is_full, _mm256_and_pd(finite_lanes(old_x), finite_lanes(old_y)));
    const __m256d complete = _mm256_and_pd(finite_lanes(in_x), finite_lanes(in_y));
    __m256d syy = _mm256_loadu_pd(sum_yy + i);
    __m256d sxy = _mm256_loadu_pd(sum_xy + i);
    __m256d rc_yy = _mm256_loadu_pd(remove_comp_yy + i);
    __m256d rc_xy = _mm256_loadu_pd(remove_comp_xy + i);
    __m256d ac_yy = _mm256_loadu_pd(add_comp_yy + i);
    __m256d ac_xy = _mm256_loadu_pd(add_comp_xy + i);
    compensated_add_where(leaves, syy, rc_yy, _mm256_mul_pd(_mm256_xor_pd(old_y, negate), old_y));
    compensated_add_where(leaves, sxy, rc_xy, _mm256_mul_pd(_mm256_xor_pd(old_x, negate), old_y));
    compensated_add_where(complete, syy, ac_yy, _mm256_mul_pd(in_y, in_y));
    compensated_add_where(complete, sxy, ac_xy, _mm256_mul_pd(in_x, in_y));
    _mm256_storeu_pd(row_x + i, in_x);
    _mm256_storeu_pd(row_y + i, in_y);
    _mm256_storeu_pd(size + i, _mm256_add_pd(sz, _mm256_andnot_pd(is_full, one)));
    _mm256_storeu_pd(sum_yy + i, syy);
    _mm256_storeu_pd(sum_xy + i, sxy);
    _mm256_storeu_pd(remove_comp_yy + i, rc_yy);
    _mm256_storeu_pd(remove_comp_xy + i, rc_xy);
    _mm256_storeu_pd(add_comp_yy + i, ac_yy);
    _mm256_storeu_pd(add_comp_xy + i, ac_xy);
    const __m256d undefined = _mm256_cmp_pd(abs_lanes(syy), min_sum_yy, _CMP_LT_OQ);
    __m256d result = _mm256_blendv_pd(_mm256_div_pd(sxy, syy), nan, undefined);
    if (residual_) {
      result = _mm256_blendv_pd(nan, _mm256_sub_pd(in_x, _mm256_mul_pd(result, in_y)), complete);
    }
    _mm256_storeu_pd(out + i, result);
  }
  for (; i < n_; ++i) out[i] = step(i, row_x, row_y, x[i], y[i]);
}

}  // namespace tarq
