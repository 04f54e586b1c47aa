#pragma once
// What the column forms share: the bound on counts they hold as doubles, and the scalar
// checks and sums of the per-state updates in their four-lane AVX2 forms. Each lane
// form does the scalar one's operations in the same order, so a lane's result is the
// scalar result bit for bit.

#include <immintrin.h>

#include <cstdint>
#include <limits>

namespace tarq {

// Integers up to 2^53 convert to doubles and back exactly, and compare the same way: a
// count or a min_periods at most this is held exactly as a double.
inline constexpr std::uint64_t kExactCount = std::uint64_t{1} << 53;

// |v| on four lanes: the sign bits cleared, as std::fabs.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d abs_lanes(__m256d v) noexcept {
  return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
}

// is_finite on four lanes: |v| <= the largest double, false for NaN and the infinities.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d finite_lanes(__m256d v) noexcept {
  return _mm256_cmp_pd(abs_lanes(v), _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
}

// compensated_add on four lanes, kept only in the lanes of `mask`: the other lanes' sum
// and comp stay as they were.
[[gnu::target("avx2"), gnu::always_inline]] inline void compensated_add_where(__m256d mask, __m256d& sum,
                                                                               __m256d& comp, __m256d t) noexcept {
  const __m256d y = _mm256_sub_pd(t, comp);
  const __m256d s = _mm256_add_pd(sum, y);
  const __m256d c = _mm256_sub_pd(_mm256_sub_pd(s, sum), y);
  sum = _mm256_blendv_pd(sum, s, mask);
  comp = _mm256_blendv_pd(comp, c, mask);
}

}  // namespace tarq
