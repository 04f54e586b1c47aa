#include "tarq/operators/rank_columns.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "tarq/operators/column_lanes.hpp"
#include "tarq/operators/rank.hpp"

namespace tarq {

static_assert(RollingRankColumns::kMaxWindow <= RollingRankState::kCountedWindow,
              "the columns count over the window, as the states they hold do");

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

constexpr std::size_t kBlock = RollingRankColumns::kBlock;
// A full block's pass asks for the row this many rows ahead (4 KiB, into the next block
// at the end of its window): over long windows the columns outgrow the caches, and the
// hardware's own prefetching does not keep up with one compare pass per row.
constexpr std::size_t kAheadRows = 32;

// For the four states of each of the V vectors from `values` on (their place in row 0 of
// their block): the values below x and those at most x in every row but `skip`, -inf
// included, as 64-bit lane counts. The compares are ordered, false for a NaN, as those of
// RankCounts. A true compare is all ones, -1 as an integer: subtracting it counts one.
template <int V>
[[gnu::target("avx2"), gnu::always_inline]] inline void count_rows(const double* values, std::size_t rows,
                                                                   std::size_t skip, const double* x,
                                                                   __m256i* below, __m256i* at_most) noexcept {
  __m256d key[V];
  for (int v = 0; v < V; ++v) {
    key[v] = _mm256_loadu_pd(x + 4 * v);
    below[v] = _mm256_setzero_si256();
    at_most[v] = _mm256_setzero_si256();
  }
  for (std::size_t r = 0; r < rows; ++r) {
    if (r == skip) continue;
    const double* row = values + r * kBlock;
    if constexpr (V == 4) {
      // An address past the end is only asked for, never read: a prefetch cannot fault.
      const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row) + kAheadRows * kBlock * sizeof(double);
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
    }
    for (int v = 0; v < V; ++v) {
      const __m256d held = _mm256_loadu_pd(row + 4 * v);
      below[v] = _mm256_sub_epi64(below[v], _mm256_castpd_si256(_mm256_cmp_pd(held, key[v], _CMP_LT_OQ)));
      at_most[v] = _mm256_sub_epi64(at_most[v], _mm256_castpd_si256(_mm256_cmp_pd(held, key[v], _CMP_LE_OQ)));
    }
  }
}

// Lane counts below 2^52 as doubles, exactly: 2^52 + k has k as its low mantissa bits.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d to_double(__m256i k) noexcept {
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(k, _mm256_castpd_si256(two52))), two52);
}

// What a vector tick reads and writes.
struct Lanes {
  std::size_t rows, next;
  double min_periods;
  RankMethod method;
  const double* x;
  double *count, *first, *last;
  std::int64_t* neg_inf;
  double* out;
};

// The update of the 4 * V states from i on, whose place in row 0 of their block is
// `values`. The rows are counted with every value, -inf included, and the -inf held (but
// in row next) taken out after: -inf is below every finite x, so each of them was
// counted in both counts, and it is the one value the per-state counts leave out that a
// compare with a finite x counts. Lanes whose x is not finite take NaN, as the per-state
// update does; their counts are not used. The count of finite values and the output are
// the per-state operations, kept by blends where the update branches.
template <int V>
[[gnu::target("avx2"), gnu::always_inline]] inline void advance(const Lanes& a, std::size_t i,
                                                                double* values) noexcept {
  __m256i below[V], at_most[V];
  count_rows<V>(values, a.rows, a.next, a.x + i, below, at_most);
  double* const row = values + a.next * kBlock;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d neg_inf = _mm256_set1_pd(kNegInf);
  const __m256d min_periods = _mm256_set1_pd(a.min_periods);
  const __m256d nan = _mm256_set1_pd(kNaN);
  for (int v = 0; v < V; ++v) {
    const std::size_t k = i + 4 * static_cast<std::size_t>(v);
    const __m256d in = _mm256_loadu_pd(a.x + k);
    const __m256d oldest = _mm256_loadu_pd(row + 4 * v);
    __m256d c = _mm256_loadu_pd(a.count + k);
    const __m256d leaves = finite_lanes(oldest);
    const __m256d enters = finite_lanes(in);
    c = _mm256_sub_pd(c, _mm256_and_pd(leaves, one));
    // The -inf held but the oldest: a true compare is -1, so adding it takes one off.
    auto* const neg_inf_at = reinterpret_cast<__m256i*>(a.neg_inf + k);
    const __m256i held_neg_inf = _mm256_add_epi64(_mm256_loadu_si256(neg_inf_at),
                                                  _mm256_castpd_si256(_mm256_cmp_pd(oldest, neg_inf, _CMP_EQ_OQ)));
    c = _mm256_add_pd(c, _mm256_and_pd(enters, one));
    const __m256d f = _mm256_blendv_pd(nan, to_double(_mm256_sub_epi64(below[v], held_neg_inf)), enters);
    const __m256d l = _mm256_blendv_pd(nan, to_double(_mm256_sub_epi64(at_most[v], held_neg_inf)), enters);
    _mm256_storeu_si256(neg_inf_at,
                        _mm256_sub_epi64(held_neg_inf, _mm256_castpd_si256(_mm256_cmp_pd(in, neg_inf, _CMP_EQ_OQ))));
    _mm256_storeu_pd(row + 4 * v, in);
    _mm256_storeu_pd(a.count + k, c);
    _mm256_storeu_pd(a.first + k, f);
    _mm256_storeu_pd(a.last + k, l);
    __m256d result;
    switch (a.method) {
      case RankMethod::Highest:
        result = _mm256_sub_pd(c, f);
        break;
      case RankMethod::Lowest:
        result = _mm256_sub_pd(c, l);
        break;
      case RankMethod::Average:
      default:
        result = _mm256_sub_pd(c, _mm256_mul_pd(_mm256_add_pd(l, f), half));
        break;
    }
    result = _mm256_blendv_pd(result, nan, _mm256_cmp_pd(c, min_periods, _CMP_LT_OQ));
    _mm256_storeu_pd(a.out + k, result);
  }
}

}  // namespace

bool RollingRankColumns::load(std::span<RollingRankState> states) {
  if (states.empty()) return false;
  const RollingRankState& first = states.front();
  if (first.window == 0 || first.window > kMaxWindow) return false;
  for (const RollingRankState& s : states) {
    if (s.window != first.window || s.min_periods != first.min_periods || s.method != first.method ||
        s.values.size() > s.window) {
      return false;
    }
    // The count is that of the finite values in the window, as the update keeps it, so
    // that it never goes below zero here (where the per-state update would wrap).
    if (s.count != s.count_ordered()) return false;
  }
  n_ = states.size();
  window_ = static_cast<std::size_t>(first.window);
  min_periods_ = static_cast<double>(std::min<std::uint64_t>(first.min_periods, first.window + 1));
  method_ = first.method;
  next_ = 0;
  ticks_ = 0;
  loaded_.resize(n_);
  count_.resize(n_);
  first_.resize(n_);
  last_.resize(n_);
  neg_inf_.resize(n_);
  values_.assign((n_ + kBlock - 1) / kBlock * kBlock * window_, kNaN);
  for (RollingRankState& s : states) s.values.reserve(window_);
  for (std::size_t i = 0; i < n_; ++i) {
    const RollingRankState& s = states[i];
    loaded_[i] = s.values.size();
    count_[i] = static_cast<double>(s.count);
    first_[i] = s.first_index;
    last_[i] = s.last_index;
    neg_inf_[i] = 0;
    // The newest value goes in row window - 1, the oldest of a full window in row 0.
    std::size_t row = window_ - s.values.size();
    s.values.for_each([&](double v) {
      neg_inf_[i] += v == kNegInf ? 1 : 0;
      values_[place(row++, i)] = v;
    });
  }
  return true;
}

void RollingRankColumns::store(std::span<RollingRankState> states) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    RollingRankState& s = states[i];
    s.count = static_cast<std::uint64_t>(count_[i]);
    s.first_index = first_[i];
    s.last_index = last_[i];
    const std::size_t size = std::min(loaded_[i] + ticks_, window_);
    s.values.clear();
    // Within the capacity reserved by load(): no allocation.
    std::size_t row = (next_ + window_ - size) % window_;
    for (std::size_t k = 0; k < size; ++k) {
      s.values.push_back(values_[place(row, i)]);
      row = row + 1 == window_ ? 0 : row + 1;
    }
  }
}

// RollingRankState::rank() over the columns' figures.
double RollingRankColumns::output(std::size_t i) const noexcept {
  if (count_[i] < min_periods_) return kNaN;
  const double c = count_[i];
  switch (method_) {
    case RankMethod::Highest:
      return c - first_[i];
    case RankMethod::Lowest:
      return c - last_[i];
    case RankMethod::Average:
    default:
      return c - (last_[i] + first_[i]) * 0.5;
  }
}

void RollingRankColumns::report(double* out) const noexcept {
  for (std::size_t i = 0; i < n_; ++i) out[i] = output(i);
}

void RollingRankColumns::tick(Path path, const double* x, double* out) noexcept {
  if (path == Path::avx2 && supports(Path::avx2)) {
    tick_avx2(x, out);
  } else {
    tick_scalar(x, out);
  }
  next_ = next_ + 1 == window_ ? 0 : next_ + 1;
  if (ticks_ < window_) ++ticks_;
}

void RollingRankColumns::count(std::size_t i, double x, std::uint64_t& below,
                               std::uint64_t& at_most) const noexcept {
  below = 0;
  at_most = 0;
  const double* v = values_.data() + place(0, i);
  for (std::size_t r = 0; r < window_; ++r, v += kBlock) {
    if (r == next_) continue;
    below += detail::RankCounts::is_below(*v, x);
    at_most += detail::RankCounts::is_at_most(*v, x);
  }
}

// The per-state update of state i, with the window's place given by the row instead of
// a ring, and the two counts given.
inline void RollingRankColumns::step(std::size_t i, double x, std::uint64_t below,
                                     std::uint64_t at_most) noexcept {
  double& slot = values_[place(next_, i)];
  const double oldest = slot;
  if (is_finite(oldest)) count_[i] -= 1;
  neg_inf_[i] -= oldest == kNegInf ? 1 : 0;
  if (is_finite(x)) {
    count_[i] += 1;
    first_[i] = static_cast<double>(below);
    last_[i] = static_cast<double>(at_most);
  } else {
    first_[i] = kNaN;
    last_[i] = kNaN;
  }
  neg_inf_[i] += x == kNegInf ? 1 : 0;
  slot = x;
}

void RollingRankColumns::tick_scalar(const double* x, double* out) noexcept {
  for (std::size_t i = 0; i < n_; ++i) {
    std::uint64_t below, at_most;
    count(i, x[i], below, at_most);
    step(i, x[i], below, at_most);
    out[i] = output(i);
  }
}

// Four states per vector: a full block as four vectors, the states of the last block one
// vector at a time while four remain (see advance()), the last n % 4 the scalar way.
[[gnu::target("avx2")]] void RollingRankColumns::tick_avx2(const double* x, double* out) noexcept {
  const Lanes lanes{window_, next_, min_periods_, method_, x, count_.data(), first_.data(), last_.data(),
                    neg_inf_.data(), out};
  std::size_t i = 0;
  for (; i + kBlock <= n_; i += kBlock) advance<4>(lanes, i, values_.data() + place(0, i));
  for (; i + 4 <= n_; i += 4) advance<1>(lanes, i, values_.data() + place(0, i));
  for (; i < n_; ++i) {
    std::uint64_t below, at_most;
    count(i, x[i], below, at_most);
    step(i, x[i], below, at_most);
    out[i] = output(i);
  }
}

}  // namespace tarq
