#pragma once
// Lanes: the one place with vector code. A family's rules are written once as templates
// over a lane type L, and run on two kinds of lanes:
//   - lane::Scalar, one double, whose mask is a bool: the per-state update and the
//     scalar path of a column form;
//   - lane::Vector, a batch of doubles of the processor's vector unit (four with AVX2,
//     two with NEON) whose mask is a batch_bool: the vector path of a column form.
// Every function here does, in each lane, exactly the scalar operation: IEEE binary64,
// one rounding per operation, no fused multiply-add, no approximate reciprocal. A rule
// that keeps a result only in some lanes computes it in all of them and keeps it with
// where(); the kept lanes then hold the scalar result bit for bit.
//
// Per-target namespace. Everything here, and every family rule built on it, sits in an
// inline namespace whose name the build sets per translation unit (TARQ_LANE_TARGET):
// lane_base for the ordinary units, lane_avx2 for the units compiled with -mavx2,
// lane_neon for the vector units on aarch64. An inline function or template
// instantiated in an -mavx2 unit therefore has a name of its own, and the linker never
// hands an AVX2 copy to a caller in an ordinary unit (nor the reverse). A vector unit
// includes only this header, family rule headers built on it and plain declarations:
// no header whose inline functions it would emit under the common name (no Ring, no
// state, no std::vector), and it exports plain functions declared elsewhere.
//
// TARQ_LANE_VECTOR is 1 in the vector units only; elsewhere lane::Vector is not defined
// and the vector unit's library is not included.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#ifndef TARQ_LANE_TARGET
#define TARQ_LANE_TARGET lane_base
#endif
#ifndef TARQ_LANE_VECTOR
#define TARQ_LANE_VECTOR 0
#endif

#if TARQ_LANE_VECTOR
#include <xsimd/xsimd.hpp>
#endif

namespace tarq {
inline namespace TARQ_LANE_TARGET {
namespace lane {

using Scalar = double;

template <class L>
struct Traits;

template <>
struct Traits<double> {
  using Mask = bool;
  static constexpr std::size_t width = 1;
};

template <class L>
using Mask = typename Traits<L>::Mask;
template <class L>
inline constexpr std::size_t width = Traits<L>::width;

// ---- one double ----

[[gnu::always_inline]] inline double broadcast(double v, double) noexcept { return v; }
[[gnu::always_inline]] inline double load(const double* p, double) noexcept { return *p; }
[[gnu::always_inline]] inline void store(double v, double* p) noexcept { *p = v; }
// a where the mask holds, b elsewhere.
[[gnu::always_inline]] inline double where(bool mask, double a, double b) noexcept { return mask ? a : b; }
[[gnu::always_inline]] inline bool both(bool a, bool b) noexcept { return a && b; }
// a and not b.
[[gnu::always_inline]] inline bool and_not(bool a, bool b) noexcept { return a && !b; }
[[gnu::always_inline]] inline double abs(double v) noexcept { return std::fabs(v); }
[[gnu::always_inline]] inline double sqrt(double v) noexcept { return std::sqrt(v); }
// Neither NaN nor an infinity: |v| <= the largest double.
[[gnu::always_inline]] inline bool is_finite(double v) noexcept {
  return std::fabs(v) <= std::numeric_limits<double>::max();
}

#if TARQ_LANE_VECTOR
// The widest batch of doubles this unit is compiled for.
using Vector = xsimd::batch<double>;
static_assert(Vector::size > 1, "a vector unit must be compiled for a vector unit");

template <>
struct Traits<Vector> {
  using Mask = xsimd::batch_bool<double>;
  static constexpr std::size_t width = Vector::size;
};

[[gnu::always_inline]] inline Vector broadcast(double v, Vector) noexcept { return Vector(v); }
[[gnu::always_inline]] inline Vector load(const double* p, Vector) noexcept { return Vector::load_unaligned(p); }
[[gnu::always_inline]] inline void store(Vector v, double* p) noexcept { v.store_unaligned(p); }
[[gnu::always_inline]] inline Vector where(Mask<Vector> mask, Vector a, Vector b) noexcept {
  return xsimd::select(mask, a, b);
}
[[gnu::always_inline]] inline Mask<Vector> both(Mask<Vector> a, Mask<Vector> b) noexcept { return a & b; }
// Written with ~ rather than the library's bitwise_andnot, whose operand order differs
// between its x86 and its ARM kernels.
[[gnu::always_inline]] inline Mask<Vector> and_not(Mask<Vector> a, Mask<Vector> b) noexcept { return a & ~b; }
[[gnu::always_inline]] inline Vector abs(Vector v) noexcept { return xsimd::abs(v); }
[[gnu::always_inline]] inline Vector sqrt(Vector v) noexcept { return xsimd::sqrt(v); }
[[gnu::always_inline]] inline Mask<Vector> is_finite(Vector v) noexcept {
  return xsimd::abs(v) <= Vector(std::numeric_limits<double>::max());
}
#endif

// A constant in every lane of L: lane::splat<L>(1.0).
template <class L>
[[gnu::always_inline]] inline L splat(double v) noexcept {
  return broadcast(v, L{});
}
// Lanes i .. i + width<L> - 1 of the array p.
template <class L>
[[gnu::always_inline]] inline L load(const double* p) noexcept {
  return load(p, L{});
}

// Calls step(L{}, i) for i = 0, width, 2 width, ... while a whole L fits below n, then
// step(0.0, i) for each of the rest: a column form's loop over its states.
template <class L, class Step>
[[gnu::always_inline]] inline void for_each_lane(std::size_t n, Step&& step) {
  std::size_t i = 0;
  if constexpr (!std::is_same_v<L, Scalar>) {
    for (; i + width<L> <= n; i += width<L>) step(L{}, i);
  }
  for (; i < n; ++i) step(Scalar{}, i);
}

// for_each_lane over a step that takes a setting as a constant, chosen once for the
// whole loop rather than tested at every step: calls step(lanes, std::bool_constant<c>{},
// i) with c the value of `choice`, as for_each_lane calls step(lanes, i).
template <class L, class Step>
[[gnu::always_inline]] inline void for_each_lane_choosing(bool choice, std::size_t n, Step&& step) {
  if (choice) {
    for_each_lane<L>(n, [&](auto l, std::size_t i) __attribute__((always_inline)) { step(l, std::true_type{}, i); });
  } else {
    for_each_lane<L>(n, [&](auto l, std::size_t i) __attribute__((always_inline)) { step(l, std::false_type{}, i); });
  }
}

// ---- counting lanes ----
// A count per lane of how often a mask held: one std::uint64_t for one double, a batch
// of 64-bit counts beside a vector of doubles. Counts are integers, exact whatever the
// order they are added in.
template <class L>
struct Counting;

template <>
struct Counting<double> {
  using Count = std::uint64_t;
};

template <class L>
using Count = typename Counting<L>::Count;

// A count of 0 in every lane of L.
template <class L>
[[gnu::always_inline]] inline Count<L> no_count() noexcept {
  return Count<L>(0);
}
// c + 1 in the lanes where the mask holds.
[[gnu::always_inline]] inline std::uint64_t count_where(bool mask, std::uint64_t c) noexcept {
  return c + static_cast<std::uint64_t>(mask);
}
// The count as a double, exactly (counts below 2^52).
[[gnu::always_inline]] inline double exact_double(std::uint64_t c) noexcept { return static_cast<double>(c); }
// The sum of the lanes' counts.
[[gnu::always_inline]] inline std::uint64_t total(std::uint64_t c) noexcept { return c; }

#if TARQ_LANE_VECTOR
template <>
struct Counting<Vector> {
  using Count = xsimd::batch<std::uint64_t>;
};

namespace detail {
// A mask's lanes as 64-bit integers: all ones (2^64 - 1) where it holds, 0 elsewhere.
// The mask's register is the integer one on some targets (NEON) and the double one on
// others (AVX2); either way its bits are taken as they are.
[[gnu::always_inline]] inline Count<Vector> mask_bits(Count<Vector>::register_type bits) noexcept {
  return Count<Vector>(bits);
}
[[gnu::always_inline]] inline Count<Vector> mask_bits(Vector::register_type bits) noexcept {
  return xsimd::bitwise_cast<Count<Vector>>(Vector(bits));
}
}  // namespace detail

// Subtracting all ones adds one, modulo 2^64.
[[gnu::always_inline]] inline Count<Vector> count_where(Mask<Vector> mask, Count<Vector> c) noexcept {
  return c - detail::mask_bits(static_cast<Mask<Vector>::register_type>(mask));
}
// 2^52 + c has c as its low mantissa bits: taking 2^52 away again leaves c, exactly.
[[gnu::always_inline]] inline Vector exact_double(Count<Vector> c) noexcept {
  const Vector two52(4503599627370496.0);
  return xsimd::bitwise_cast<Vector>(c | xsimd::bitwise_cast<Count<Vector>>(two52)) - two52;
}
[[gnu::always_inline]] inline std::uint64_t total(Count<Vector> c) noexcept { return xsimd::hadd(c); }
#endif

}  // namespace lane
}  // inline namespace TARQ_LANE_TARGET
}  // namespace tarq
