#pragma once
// One (x, y) input pair of a two-input window.

#include <tuple>

#include "tarq/vectors.hpp"

namespace tarq {

struct ValuePair {
  double x;
  double y;

  static constexpr auto field_list() { return std::tuple{&ValuePair::x, &ValuePair::y}; }
};

// Both sides finite: the pair counts in a pair family's sums (an incomplete pair only
// takes its place in the window).
constexpr bool pair_complete(const ValuePair& p) noexcept { return is_finite(p.x) && is_finite(p.y); }

}  // namespace tarq
