#include "tarq/operators/covariance_columns.hpp"

#include <immintrin.h>

#include <cmath>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/covariance.hpp"

namespace tarq {

namespace {

bool complete(const ValuePair& p) noexcept { return is_finite(p.x) && is_finite(p.y); }

}  // namespace

template <class State>
bool PairMomentColumns<State>::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.ddof != first.ddof ||
        s.values.size() > s.window) {
      return false;
    }
    if (s.count != count_where(s.values, complete)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  ddof_ = static_cast<double>(first.ddof);
  next_ = 0;
  for (std::vector<double>* field : {&count_, &size_, &mean_x_, &mean_y_, &co_moment_, &add_comp_x_, &add_comp_y_,
                                     &remove_comp_x_, &remove_comp_y_}) {
    field->resize(n_);
  }
  if constexpr (kSquares) {
    m2_x_.resize(n_);
    m2_y_.resize(n_);
  }
  rows_.assign(n_, window_, 0.0);
  for (State& s : states) s.values.reserve(window_);
  for (std::size_t i = 0; i < n_; ++i) {
    const State& s = states[i];
    count_[i] = static_cast<double>(s.count);
    size_[i] = static_cast<double>(s.values.size());
    mean_x_[i] = s.mean_x;
    mean_y_[i] = s.mean_y;
    co_moment_[i] = s.co_moment;
    if constexpr (kSquares) {
      m2_x_[i] = s.m2_x;
      m2_y_[i] = s.m2_y;
    }
    add_comp_x_[i] = s.add_comp_x;
    add_comp_y_[i] = s.add_comp_y;
    remove_comp_x_[i] = s.remove_comp_x;
    remove_comp_y_[i] = s.remove_comp_y;
    rows_.take(i, s.values, next_);
  }
  return true;
}

template <class State>
void PairMomentColumns<State>::store(std::span<State> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    State& s = states[i];
    s.count = static_cast<std::uint64_t>(count_[i]);
    s.mean_x = mean_x_[i];
    s.mean_y = mean_y_[i];
    s.co_moment = co_moment_[i];
    if constexpr (kSquares) {
      s.m2_x = m2_x_[i];
      s.m2_y = m2_y_[i];
    }
    s.add_comp_x = add_comp_x_[i];
    s.add_comp_y = add_comp_y_[i];
    s.remove_comp_x = remove_comp_x_[i];
    s.remove_comp_y = remove_comp_y_[i];
    const auto size = static_cast<std::size_t>(size_[i]);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

// The state's output rule (covariance() or correlation()) on the columns of state i.
template <class State>
double PairMomentColumns<State>::output(std::size_t i) const noexcept {
  const double count = count_[i];
  if (count < min_periods_) return kNaN;
  if (count <= ddof_) return 0.0;
  if constexpr (kSquares) {
    if (m2_x_[i] < State::kConstantSide) return 0.0;
    if (m2_y_[i] < State::kConstantSide) return 0.0;
    const double r = co_moment_[i] / std::sqrt(m2_x_[i] * m2_y_[i]);
    if (std::fabs(r) > 1.0) return std::copysign(1.0, r);
    return r;
  } else {
    return co_moment_[i] / (count - ddof_);
  }
}

template <class State>
void PairMomentColumns<State>::report(double* out) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) out[i] = output(i);
}

template <class State>
void PairMomentColumns<State>::tick(Path path, const double* x, const double* y, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, y, out);
  } else {
    tick_scalar(x, y, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
}

// detail::pair_enter on the columns of state i.
template <class State>
inline void PairMomentColumns<State>::enter(std::size_t i, double x, double y) noexcept {
  count_[i] += 1;
  const double n = count_[i];
  const double mx = mean_x_[i];
  const double my = mean_y_[i];
  const double cx = add_comp_x_[i];
  const double cy = add_comp_y_[i];
  const double ux = x - cx;
  const double uy = y - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  add_comp_x_[i] = (mx + dx) - ux;
  add_comp_y_[i] = (my + dy) - uy;
  const double next_x = mx + dx / n;
  const double next_y = my + dy / n;
  co_moment_[i] = (y - next_y) * (x - (mx - cx)) + co_moment_[i];
  if constexpr (kSquares) {
    m2_x_[i] = (x - (mx - cx)) * (x - next_x) + m2_x_[i];
    m2_y_[i] = (y - (my - cy)) * (y - next_y) + m2_y_[i];
  }
  mean_x_[i] = next_x;
  mean_y_[i] = next_y;
}

// detail::pair_leave on the columns of state i.
template <class State>
inline void PairMomentColumns<State>::leave(std::size_t i, double vx, double vy) noexcept {
  count_[i] -= 1;
  if (count_[i] == 0.0) {
    mean_x_[i] = 0.0;
    mean_y_[i] = 0.0;
    co_moment_[i] = 0.0;
    if constexpr (kSquares) {
      m2_x_[i] = 0.0;
      m2_y_[i] = 0.0;
    }
    return;
  }
  const double n = count_[i];
  const double mx = mean_x_[i];
  const double my = mean_y_[i];
  const double cx = remove_comp_x_[i];
  const double cy = remove_comp_y_[i];
  const double ux = vx - cx;
  const double uy = vy - cy;
  const double dx = ux - mx;
  const double dy = uy - my;
  remove_comp_x_[i] = (mx + dx) - ux;
  remove_comp_y_[i] = (my + dy) - uy;
  const double next_x = mx - dx / n;
  const double next_y = my - dy / n;
  co_moment_[i] = co_moment_[i] - (vy - next_y) * (vx - (mx - cx));
  if constexpr (kSquares) {
    m2_x_[i] = m2_x_[i] - (vx - (mx - cx)) * (vx - next_x);
    m2_y_[i] = m2_y_[i] - (vy - (my - cy)) * (vy - next_y);
  }
  mean_x_[i] = next_x;
  mean_y_[i] = next_y;
}

// detail::pair_slide with the window's place given by the rows instead of a ring: the
// new pair enters the moments before the oldest leaves them.
template <class State>
inline void PairMomentColumns<State>::step(std::size_t i, double* row_x, double* row_y, double x, double y) noexcept {
  if (is_finite(x) && is_finite(y)) enter(i, x, y);
  if (size_[i] == static_cast<double>(window_)) {
    const double ox = row_x[i];
    const double oy = row_y[i];
    if (is_finite(ox) && is_finite(oy)) leave(i, ox, oy);
  } else {
    size_[i] += 1;
  }
  row_x[i] = x;
  row_y[i] = y;
}

template <class State>
void PairMomentColumns<State>::tick_scalar(const double* x, const double* y, double* out) noexcept {
  double* const row_x = rows_.row(next_);
  double* const row_y = rows_.row(next_, 1);
  for (std::size_t i = 0; i < n_; ++i) {
    step(i, row_x, row_y, x[i], y[i]);
    out[i] = output(i);
  }
}

// Four states at a time. Each step is computed for all four and kept, by a blend, only
// in the lanes where the per-state update takes it; the kept results are the same
// rounded operations on the same operands, in the same order. The last n % 4 states go
// the scalar way.
template <class State>
[[gnu::target("avx2")]] void PairMomentColumns<State>::tick_avx2(const double* x, const double* y,
                                                                 double* out) noexcept {
  double* const row_x = rows_.row(next_);
  double* const row_y = rows_.row(next_, 1);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d min_periods = _mm256_set1_pd(min_periods_);
  const __m256d ddof = _mm256_set1_pd(ddof_);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const count = count_.data();
  double* const size = size_.data();
  double* const mean_x = mean_x_.data();
  double* const mean_y = mean_y_.data();
  double* const co_moment = co_moment_.data();
  double* const m2_x = m2_x_.data();
  double* const m2_y = m2_y_.data();
  double* const add_comp_x = add_comp_x_.data();
  double* const add_comp_y = add_comp_y_.data();
  double* const remove_comp_x = remove_comp_x_.data();
  double* const remove_comp_y = remove_comp_y_.data();
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const __m256d in_x = _mm256_loadu_pd(x + i);
    const __m256d in_y = _mm256_loadu_pd(y + i);
    const __m256d old_x = _mm256_loadu_pd(row_x + i);
    const __m256d old_y = _mm256_loadu_pd(row_y + i);
    const __m256d sz = _mm256_loadu_pd(size + i);
    const __m256d is_full = _mm256_cmp_pd(sz, full, _CMP_EQ_OQ);
    const __m256d enters = _mm256_and_pd(finite_lanes(in_x), finite_lanes(in_y));
    const __m256d leaves = _mm256_and_pd(is_full, _mm256_and_pd(finite_lanes(old_x), finite_lanes(old_y)));
    __m256d n = _mm256_loadu_pd(count + i);
    __m256d mx = _mm256_loadu_pd(mean_x + i);
    __m256d my = _mm256_loadu_pd(mean_y + i);
    __m256d co = _mm256_loadu_pd(co_moment + i);
    __m256d sx = zero;
    __m256d sy = zero;
    if constexpr (kSquares) {
      sx = _mm256_loadu_pd(m2_x + i);
      sy = _mm256_loadu_pd(m2_y + i);
    }
    // The new pair enters.
    {
      n = _mm256_add_pd(n, _mm256_and_pd(enters, one));
      const __m256d cx = _mm256_loadu_pd(add_comp_x + i);
      const __m256d cy = _mm256_loadu_pd(add_comp_y + i);
      const __m256d ux = _mm256_sub_pd(in_x, cx);
      const __m256d uy = _mm256_sub_pd(in_y, cy);
      const __m256d dx = _mm256_sub_pd(ux, mx);
      const __m256d dy = _mm256_sub_pd(uy, my);
      _mm256_storeu_pd(add_comp_x + i, _mm256_blendv_pd(cx, _mm256_sub_pd(_mm256_add_pd(mx, dx), ux), enters));
      _mm256_storeu_pd(add_comp_y + i, _mm256_blendv_pd(cy, _mm256_sub_pd(_mm256_add_pd(my, dy), uy), enters));
      const __m256d next_x = _mm256_add_pd(mx, _mm256_div_pd(dx, n));
      const __m256d next_y = _mm256_add_pd(my, _mm256_div_pd(dy, n));
      const __m256d bx = _mm256_sub_pd(in_x, _mm256_sub_pd(mx, cx));
      const __m256d by = _mm256_sub_pd(in_y, _mm256_sub_pd(my, cy));
      co = _mm256_blendv_pd(co, _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(in_y, next_y), bx), co), enters);
      if constexpr (kSquares) {
        sx = _mm256_blendv_pd(sx, _mm256_add_pd(_mm256_mul_pd(bx, _mm256_sub_pd(in_x, next_x)), sx), enters);
        sy = _mm256_blendv_pd(sy, _mm256_add_pd(_mm256_mul_pd(by, _mm256_sub_pd(in_y, next_y)), sy), enters);
      }
      mx = _mm256_blendv_pd(mx, next_x, enters);
      my = _mm256_blendv_pd(my, next_y, enters);
    }
    // The oldest pair of a full window leaves; the last complete one to leave restarts
    // the moments from zero and leaves the compensation as it was.
    {
      n = _mm256_sub_pd(n, _mm256_and_pd(leaves, one));
      const __m256d emptied = _mm256_and_pd(leaves, _mm256_cmp_pd(n, zero, _CMP_EQ_OQ));
      const __m256d moves = _mm256_andnot_pd(emptied, leaves);
      const __m256d cx = _mm256_loadu_pd(remove_comp_x + i);
      const __m256d cy = _mm256_loadu_pd(remove_comp_y + i);
      const __m256d ux = _mm256_sub_pd(old_x, cx);
      const __m256d uy = _mm256_sub_pd(old_y, cy);
      const __m256d dx = _mm256_sub_pd(ux, mx);
      const __m256d dy = _mm256_sub_pd(uy, my);
      _mm256_storeu_pd(remove_comp_x + i, _mm256_blendv_pd(cx, _mm256_sub_pd(_mm256_add_pd(mx, dx), ux), moves));
      _mm256_storeu_pd(remove_comp_y + i, _mm256_blendv_pd(cy, _mm256_sub_pd(_mm256_add_pd(my, dy), uy), moves));
      const __m256d next_x = _mm256_sub_pd(mx, _mm256_div_pd(dx, n));
      const __m256d next_y = _mm256_sub_pd(my, _mm256_div_pd(dy, n));
      const __m256d bx = _mm256_sub_pd(old_x, _mm256_sub_pd(mx, cx));
      const __m256d by = _mm256_sub_pd(old_y, _mm256_sub_pd(my, cy));
      co = _mm256_blendv_pd(co, _mm256_sub_pd(co, _mm256_mul_pd(_mm256_sub_pd(old_y, next_y), bx)), moves);
      co = _mm256_andnot_pd(emptied, co);
      if constexpr (kSquares) {
        sx = _mm256_blendv_pd(sx, _mm256_sub_pd(sx, _mm256_mul_pd(bx, _mm256_sub_pd(old_x, next_x))), moves);
        sy = _mm256_blendv_pd(sy, _mm256_sub_pd(sy, _mm256_mul_pd(by, _mm256_sub_pd(old_y, next_y))), moves);
        sx = _mm256_andnot_pd(emptied, sx);
        sy = _mm256_andnot_pd(emptied, sy);
      }
      mx = _mm256_andnot_pd(emptied, _mm256_blendv_pd(mx, next_x, moves));
      my = _mm256_andnot_pd(emptied, _mm256_blendv_pd(my, next_y, moves));
    }
    _mm256_storeu_pd(row_x + i, in_x);
    _mm256_storeu_pd(row_y + i, in_y);
    _mm256_storeu_pd(count + i, n);
    _mm256_storeu_pd(size + i, _mm256_add_pd(sz, _mm256_andnot_pd(is_full, one)));
    _mm256_storeu_pd(mean_x + i, mx);
    _mm256_storeu_pd(mean_y + i, my);
    _mm256_storeu_pd(co_moment + i, co);
    __m256d result;
    if constexpr (kSquares) {
      _mm256_storeu_pd(m2_x + i, sx);
      _mm256_storeu_pd(m2_y + i, sy);
      const __m256d constant = _mm256_set1_pd(State::kConstantSide);
      const __m256d sign = _mm256_set1_pd(-0.0);
      result = _mm256_div_pd(co, _mm256_sqrt_pd(_mm256_mul_pd(sx, sy)));
      // A ratio rounded past +-1 reads as its sign.
      const __m256d past_one = _mm256_cmp_pd(abs_lanes(result), one, _CMP_GT_OQ);
      result = _mm256_blendv_pd(result, _mm256_or_pd(_mm256_and_pd(result, sign), one), past_one);
      result = _mm256_blendv_pd(result, zero, _mm256_cmp_pd(sy, constant, _CMP_LT_OQ));
      result = _mm256_blendv_pd(result, zero, _mm256_cmp_pd(sx, constant, _CMP_LT_OQ));
    } else {
      result = _mm256_div_pd(co, _mm256_sub_pd(n, ddof));
    }
    // The tests of the output rule, the first one last so that it wins.
    result = _mm256_blendv_pd(result, zero, _mm256_cmp_pd(n, ddof, _CMP_LE_OQ));
    result = _mm256_blendv_pd(result, nan, _mm256_cmp_pd(n, min_periods, _CMP_LT_OQ));
    _mm256_storeu_pd(out + i, result);
  }
  for (; i < n_; ++i) {
    step(i, row_x, row_y, x[i], y[i]);
    out[i] = output(i);
  }
}

template class PairMomentColumns<RollingCovState>;
template class PairMomentColumns<RollingCorrState>;

}  // namespace tarq
