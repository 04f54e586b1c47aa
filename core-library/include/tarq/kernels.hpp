#pragma once
// Element-wise and cross-sectional kernels: pure functions from the current value
// vectors of a node's inputs (and its scalar parameters) to the node's new vector.
// They know nothing of nodes or ticks, take no lock and may run on any thread.
// The only failures are the length checks, thrown as tarq::Failure before any element
// is computed.

#include <cstdint>
#include <span>

#include "tarq/vectors.hpp"

namespace tarq {

using Span = std::span<const double>;

// The five kernel function types: plain function references, no captured state.
using UnaryKernel = ValueVector (*)(Span x);
using BinaryKernel = ValueVector (*)(Span a, Span b);
using TernaryKernel = ValueVector (*)(Span a, Span b, Span c);
using PowKernel = ValueVector (*)(Span x, std::int64_t n);
using ReplaceKernel = ValueVector (*)(Span x, double to_replace, double value);

// Near-zero threshold of kernel_div, kernel_csstd: |v| < 1e-8 counts as zero.
inline constexpr double kNearZero = 1e-8;

ValueVector kernel_add(Span a, Span b);
ValueVector kernel_sub(Span a, Span b);
ValueVector kernel_mul(Span a, Span b);
ValueVector kernel_div(Span a, Span b);
ValueVector kernel_gt(Span a, Span b);
ValueVector kernel_ge(Span a, Span b);
ValueVector kernel_lt(Span a, Span b);
ValueVector kernel_le(Span a, Span b);
ValueVector kernel_eq(Span a, Span b);
ValueVector kernel_ne(Span a, Span b);
ValueVector kernel_and(Span a, Span b);
ValueVector kernel_or(Span a, Span b);
ValueVector kernel_fillna(Span a, Span b);

ValueVector kernel_log(Span x);
ValueVector kernel_abs(Span x);
ValueVector kernel_sign(Span x);
ValueVector kernel_csdemean(Span x);
ValueVector kernel_csstd(Span x);

ValueVector kernel_pow(Span x, std::int64_t n);
ValueVector kernel_replace(Span x, double to_replace, double value);

ValueVector kernel_filter(Span x, Span cond, Span other);
ValueVector kernel_clip(Span x, Span lower, Span upper);

}  // namespace tarq
