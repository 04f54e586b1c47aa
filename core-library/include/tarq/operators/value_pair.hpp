#pragma once
// One (x, y) input pair of a two-input window.

#include <tuple>

namespace tarq {

struct ValuePair {
  double x;
  double y;

  static constexpr auto field_list() { return std::tuple{&ValuePair::x, &ValuePair::y}; }
};

}  // namespace tarq
