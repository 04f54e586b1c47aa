#include "tarq/operators/moments_columns.hpp"

#include <immintrin.h>

#include <cmath>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/compensated_sum.hpp"
#include "tarq/operators/moments.hpp"

namespace tarq {

namespace {

// The same threshold as the states' output rule: at or below it the window counts as
// constant.
constexpr double kMinVariance = 1e-8;

// The fewest finite values with a statistic: 3 for the skewness, 4 for the kurtosis.
template <int Powers>
constexpr double kLeast = Powers;

// The fields of a state that the columns hold per power: the running sum of x^(k+1) and
// its compensations for additions and for removals.
template <class State, int Powers>
struct PowerFields {
  double* sum[Powers];
  double* add_comp[Powers];
  double* remove_comp[Powers];
};

PowerFields<RollingSkewState, 3> power_fields(RollingSkewState& s) {
  return {{&s.sum_x, &s.sum_x2, &s.sum_x3},
          {&s.add_comp_x, &s.add_comp_x2, &s.add_comp_x3},
          {&s.remove_comp_x, &s.remove_comp_x2, &s.remove_comp_x3}};
}
PowerFields<RollingKurtState, 4> power_fields(RollingKurtState& s) {
  return {{&s.sum_x, &s.sum_x2, &s.sum_x3, &s.sum_x4},
          {&s.add_comp_x, &s.add_comp_x2, &s.add_comp_x3, &s.add_comp_x4},
          {&s.remove_comp_x, &s.remove_comp_x2, &s.remove_comp_x3, &s.remove_comp_x4}};
}

// The terms an entering x adds to the sums, formed as the state's update forms them.
template <int Powers>
inline void entering_terms(double x, double (&p)[Powers]) noexcept {
  p[0] = x;
  p[1] = x * x;
  p[2] = p[1] * x;
  if constexpr (Powers == 4) p[3] = x * p[2];
}

// The terms a leaving v adds to the sums: its powers with their signs changed.
template <int Powers>
inline void leaving_terms(double v, double (&q)[Powers]) noexcept {
  q[0] = -v;
  q[1] = v * (-v);
  q[2] = q[1] * v;
  if constexpr (Powers == 4) q[3] = v * q[2];
}

// The statistic of one state's figures, as the state's update returns it.
template <int Powers>
inline double statistic(double count, double min_periods, const double (&sum)[Powers]) noexcept {
  if (count < min_periods || count < kLeast<Powers>) return kNaN;
  const double n = count;
  const double m = sum[0] / n;
  const double var = sum[1] / n - m * m;
  if (var <= kMinVariance) return kNaN;  // a NaN variance passes and gives NaN below
  if constexpr (Powers == 3) {
    const double mu3 = (m * -3.0) * var + (sum[2] / n - (m * m) * m);
    const double s = std::sqrt(var);
    return (mu3 * std::sqrt((n - 1) * n)) / ((((n - 2) * s) * s) * s);
  } else {
    const double m3 = (m * m) * m;
    const double a = (6.0 * var) * m;
    const double m4 = m3 * m;
    const double t = (sum[3] / n - m4) - a * m;
    const double mu3 = (m * -3.0) * var + (sum[2] / n - m3);
    const double mu4 = (mu3 * -4.0) * m + t;
    const double numerator = ((n * n) + (-1.0)) * mu4 / (var * var) + (((n - 1) * (n - 1)) * -3.0);
    const double denominator = (n - 3.0) * (n - 2.0);
    return numerator / denominator;
  }
}

}  // namespace

template <int Powers>
bool PowerSumColumns<Powers>::load(std::span<State> states) {
  if (states.empty()) return false;
  const State& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow || first.min_periods > kExactCount) return false;
  for (const State& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.values.size() > s.window) return false;
    if (s.count != count_where(s.values, is_finite)) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(first.min_periods);
  next_ = 0;
  count_.resize(n_);
  size_.resize(n_);
  for (int k = 0; k < Powers; ++k) {
    sum_[k].resize(n_);
    add_comp_[k].resize(n_);
    remove_comp_[k].resize(n_);
  }
  rows_.assign(n_, window_, 0.0);
  for (State& s : states) s.values.reserve(window_ + 1);
  for (std::size_t i = 0; i < n_; ++i) {
    State& s = states[i];
    const auto fields = power_fields(s);
    for (int k = 0; k < Powers; ++k) {
      sum_[k][i] = *fields.sum[k];
      add_comp_[k][i] = *fields.add_comp[k];
      remove_comp_[k][i] = *fields.remove_comp[k];
    }
    count_[i] = static_cast<double>(s.count);
    size_[i] = static_cast<double>(s.values.size());
    rows_.take(i, s.values, next_);
  }
  return true;
}

template <int Powers>
void PowerSumColumns<Powers>::store(std::span<State> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    State& s = states[i];
    const auto fields = power_fields(s);
    for (int k = 0; k < Powers; ++k) {
      *fields.sum[k] = sum_[k][i];
      *fields.add_comp[k] = add_comp_[k][i];
      *fields.remove_comp[k] = remove_comp_[k][i];
    }
    s.count = static_cast<std::uint64_t>(count_[i]);
    const auto size = static_cast<std::size_t>(size_[i]);
    // Within the capacity reserved by load(): no allocation.
    rows_.give(i, size, next_, s.values);
  }
}

template <int Powers>
double PowerSumColumns<Powers>::output(std::size_t i) const noexcept {
  double sum[Powers];
  for (int k = 0; k < Powers; ++k) sum[k] = sum_[k][i];
  return statistic<Powers>(count_[i], min_periods_, sum);
}

template <int Powers>
void PowerSumColumns<Powers>::report(double* out) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) out[i] = output(i);
}

template <int Powers>
void PowerSumColumns<Powers>::tick(Path path, const double* x, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, out);
  } else {
    tick_scalar(x, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
}

// The per-state update of state i, with the window's place given by the row instead of
// a ring: x's terms enter, then a full window's oldest value leaves, then x takes its
// place.
template <int Powers>
inline void PowerSumColumns<Powers>::step(std::size_t i, double* row, double x) noexcept {
  if (is_finite(x)) {
    count_[i] += 1;
    double p[Powers];
    entering_terms<Powers>(x, p);
    for (int k = 0; k < Powers; ++k) compensated_add(sum_[k][i], add_comp_[k][i], p[k]);
  }
  if (size_[i] == static_cast<double>(window_)) {
    const double v = row[i];
    if (is_finite(v)) {
      count_[i] -= 1;
      double q[Powers];
      leaving_terms<Powers>(v, q);
      for (int k = 0; k < Powers; ++k) compensated_add(sum_[k][i], remove_comp_[k][i], q[k]);
    }
  } else {
    size_[i] += 1;
  }
  row[i] = x;
}

template <int Powers>
void PowerSumColumns<Powers>::tick_scalar(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  for (std::size_t i = 0; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

// Four states at a time. Each step is computed for all four and kept, by a blend, only
// in the lanes where the per-state update takes it; the kept results are the same
// rounded operations on the same operands. The statistic is formed in every lane and
// replaced by NaN where the state's rule returns NaN before forming it. The last n % 4
// states go the scalar way.
template <int Powers>
[[gnu::target("avx2")]] void PowerSumColumns<Powers>::tick_avx2(const double* x, double* out) noexcept {
  double* const row = rows_.row(next_);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d full = _mm256_set1_pd(static_cast<double>(window_));
  const __m256d negate = _mm256_set1_pd(-0.0);
  const __m256d min_periods = _mm256_set1_pd(min_periods_);
  const __m256d least = _mm256_set1_pd(kLeast<Powers>);
  const __m256d min_variance = _mm256_set1_pd(kMinVariance);
  const __m256d nan = _mm256_set1_pd(kNaN);
  double* const count = count_.data();
  double* const size = size_.data();
  std::size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const __m256d in = _mm256_loadu_pd(x + i);
    const __m256d oldest = _mm256_loadu_pd(row + i);
    __m256d n = _mm256_loadu_pd(count + i);
    const __m256d sz = _mm256_loadu_pd(size + i);
    const __m256d is_full = _mm256_cmp_pd(sz, full, _CMP_EQ_OQ);
    const __m256d enters = finite_lanes(in);
    const __m256d leaves = _mm256_and_pd(is_full, finite_lanes(oldest));
    n = _mm256_add_pd(n, _mm256_and_pd(enters, one));
    n = _mm256_sub_pd(n, _mm256_and_pd(leaves, one));
    __m256d p[Powers], q[Powers];
    p[0] = in;
    p[1] = _mm256_mul_pd(in, in);
    p[2] = _mm256_mul_pd(p[1], in);
    if constexpr (Powers == 4) p[3] = _mm256_mul_pd(in, p[2]);
    const __m256d minus_oldest = _mm256_xor_pd(oldest, negate);
    q[0] = minus_oldest;
    q[1] = _mm256_mul_pd(oldest, minus_oldest);
    q[2] = _mm256_mul_pd(q[1], oldest);
    if constexpr (Powers == 4) q[3] = _mm256_mul_pd(oldest, q[2]);
    // Each sum on its own takes the entering term, then the leaving one, as in the
    // state's update.
    __m256d s[Powers];
    for (int k = 0; k < Powers; ++k) {
      s[k] = _mm256_loadu_pd(sum_[k].data() + i);
      __m256d ac = _mm256_loadu_pd(add_comp_[k].data() + i);
      __m256d rc = _mm256_loadu_pd(remove_comp_[k].data() + i);
      compensated_add_where(enters, s[k], ac, p[k]);
      compensated_add_where(leaves, s[k], rc, q[k]);
      _mm256_storeu_pd(sum_[k].data() + i, s[k]);
      _mm256_storeu_pd(add_comp_[k].data() + i, ac);
      _mm256_storeu_pd(remove_comp_[k].data() + i, rc);
    }
    _mm256_storeu_pd(row + i, in);
    _mm256_storeu_pd(count + i, n);
    _mm256_storeu_pd(size + i, _mm256_add_pd(sz, _mm256_andnot_pd(is_full, one)));

    const __m256d m = _mm256_div_pd(s[0], n);
    const __m256d var = _mm256_sub_pd(_mm256_div_pd(s[1], n), _mm256_mul_pd(m, m));
    __m256d result;
    if constexpr (Powers == 3) {
      // (m * -3.0) * var + (sum_x3 / n - (m * m) * m)
      const __m256d mu3 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(m, _mm256_set1_pd(-3.0)), var),
                                        _mm256_sub_pd(_mm256_div_pd(s[2], n), _mm256_mul_pd(_mm256_mul_pd(m, m), m)));
      const __m256d sd = _mm256_sqrt_pd(var);
      // (mu3 * sqrt((n - 1) * n)) / ((((n - 2) * sd) * sd) * sd)
      const __m256d top = _mm256_mul_pd(mu3, _mm256_sqrt_pd(_mm256_mul_pd(_mm256_sub_pd(n, one), n)));
      const __m256d bottom =
          _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(n, _mm256_set1_pd(2.0)), sd), sd), sd);
      result = _mm256_div_pd(top, bottom);
    } else {
      const __m256d m3 = _mm256_mul_pd(_mm256_mul_pd(m, m), m);
      const __m256d a = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(6.0), var), m);
      const __m256d m4 = _mm256_mul_pd(m3, m);
      // (sum_x4 / n - m4) - a * m
      const __m256d t = _mm256_sub_pd(_mm256_sub_pd(_mm256_div_pd(s[3], n), m4), _mm256_mul_pd(a, m));
      // (m * -3.0) * var + (sum_x3 / n - m3)
      const __m256d mu3 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(m, _mm256_set1_pd(-3.0)), var),
                                        _mm256_sub_pd(_mm256_div_pd(s[2], n), m3));
      // (mu3 * -4.0) * m + t
      const __m256d mu4 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(mu3, _mm256_set1_pd(-4.0)), m), t);
      // ((n * n) + (-1.0)) * mu4 / (var * var) + (((n - 1) * (n - 1)) * -3.0)
      const __m256d n1 = _mm256_sub_pd(n, one);
      const __m256d numerator = _mm256_add_pd(
          _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(n, n), _mm256_set1_pd(-1.0)), mu4),
                        _mm256_mul_pd(var, var)),
          _mm256_mul_pd(_mm256_mul_pd(n1, n1), _mm256_set1_pd(-3.0)));
      // (n - 3.0) * (n - 2.0)
      const __m256d denominator =
          _mm256_mul_pd(_mm256_sub_pd(n, _mm256_set1_pd(3.0)), _mm256_sub_pd(n, _mm256_set1_pd(2.0)));
      result = _mm256_div_pd(numerator, denominator);
    }
    // NaN below min_periods or the fewest values, and at a variance of at most the
    // threshold (an ordered compare: a NaN variance keeps the NaN formed from it).
    const __m256d too_few =
        _mm256_or_pd(_mm256_cmp_pd(n, min_periods, _CMP_LT_OQ), _mm256_cmp_pd(n, least, _CMP_LT_OQ));
    const __m256d constant = _mm256_cmp_pd(var, min_variance, _CMP_LE_OQ);
    result = _mm256_blendv_pd(result, nan, _mm256_or_pd(too_few, constant));
    _mm256_storeu_pd(out + i, result);
  }
  for (; i < n_; ++i) {
    step(i, row, x[i]);
    out[i] = output(i);
  }
}

template class PowerSumColumns<3>;
template class PowerSumColumns<4>;

}  // namespace tarq
