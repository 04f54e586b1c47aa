/*
 * Provides a fresh list with one named node type for each of the 21 streaming tags, the same count
 * the operator-table test expects. Each entry pairs a tag with the payload shape that tag's
 * constructor stores. Window-only, window-with-frequency, ddof and reset payloads differ in field
 * count.
 */
#pragma once
// One node type of every streaming operator, with small parameters: what the encoding
// tests and the fuzzer's seed corpus build one node of each from.

#include <vector>

#include "tarq/node_type.hpp"

namespace tarq::testing {

// The name is a plain string literal that matches the tag it labels.
struct StreamingType {
  const char* name;
  NodeType type;
};

// A new vector is built on each call, so callers may change their copy without affecting later
// calls.
std::vector<StreamingType> streaming_types() {
  using enum NodeTag;
  // The using-enum brings the tags in unqualified, and each payload carries small integers.
  return {
      {"rolling_mean", NodeType(rolling_mean, WindowFreqPayload{6, 2, 2})},
      {"rolling_sum", NodeType(rolling_sum, WindowFreqPayload{5, 1, 1})},
      {"rolling_max", NodeType(rolling_max, WindowPayload{5, 2})},
      {"rolling_min", NodeType(rolling_min, WindowPayload{5, 1})},
      {"rolling_argmax", NodeType(rolling_argmax, WindowPayload{4, 2})},
      {"rolling_argmin", NodeType(rolling_argmin, WindowPayload{4, 1})},
      {"rolling_skew", NodeType(rolling_skew, WindowPayload{6, 3})},
      {"rolling_kurt", NodeType(rolling_kurt, WindowPayload{7, 4})},
      {"rolling_rank", NodeType(rolling_rank, WindowPayload{5, 2})},
      {"rolling_std", NodeType(rolling_std, StdPayload{8, 2, 1, 3})},
      {"rolling_var", NodeType(rolling_var, WindowDdofPayload{5, 2, 0})},
      {"rolling_corr", NodeType(rolling_corr, WindowDdofPayload{5, 2, 1})},
      {"rolling_cov", NodeType(rolling_cov, WindowDdofPayload{4, 2, 1})},
      {"expanding_max", NodeType(expanding_max, ResetFreqPayload{7})},
      {"expanding_min", NodeType(expanding_min, ResetFreqPayload{5})},
      {"shift", NodeType(shift, PeriodsPayload{2})},
      {"rolling_single_variate_regression", NodeType(rolling_single_variate_regression, WindowPayload{5, 2})},
      {"rolling_single_variate_orthogonal", NodeType(rolling_single_variate_orthogonal, WindowPayload{6, 3})},
      {"ffill", NodeType(ffill, NoPayload{})},
      {"cumsum", NodeType(cumsum, NoPayload{})},
      {"cumprod", NodeType(cumprod, NoPayload{})},
  };
}

}  // namespace tarq::testing
