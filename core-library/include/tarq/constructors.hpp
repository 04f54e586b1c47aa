#pragma once
// Operator-node constructors. Each takes its node inputs as borrowed handles, builds the
// node (nothing is computed), computes its key and registers it; when an equal node is
// registered already, that node is returned unchanged (values, mark, state).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "tarq/node.hpp"
#include "tarq/operator_table.hpp"

namespace tarq {

// What a streaming constructor adds to the common steps: the node's operator, built from
// the node type once the input's lock has been taken (so that a poisoned input fails
// first).
using OperatorFactory = std::function<OperatorStates(const NodeType&)>;

// The common steps of every constructor: lock inputs[list_source] for its instrument
// list and build the record (values `initial_values`), append the child handles, place
// the operator that `make` builds (none when it is empty), compute the key, register.
// `name` is set before the key is computed (the constant's head). The inputs and the
// operator must fit the node type: a streaming type needs an operator in the slot of its
// interface and, when the operator is one of the system's types, the type that the
// operator table gives for the node type. Exposed for operators of other types.
NodeRef build_operator_node(NodeType kind, std::initializer_list<NodeRef> inputs,
                            std::size_t list_source, ValueVector initial_values, std::string name,
                            const OperatorFactory& make = {});

NodeRef make_constant(const NodeRef& reference, double value);

NodeRef make_add(const NodeRef& a, const NodeRef& b);
NodeRef make_sub(const NodeRef& a, const NodeRef& b);
NodeRef make_mul(const NodeRef& a, const NodeRef& b);
NodeRef make_div(const NodeRef& a, const NodeRef& b);
NodeRef make_gt(const NodeRef& a, const NodeRef& b);
NodeRef make_ge(const NodeRef& a, const NodeRef& b);
NodeRef make_lt(const NodeRef& a, const NodeRef& b);
NodeRef make_le(const NodeRef& a, const NodeRef& b);
NodeRef make_eq(const NodeRef& a, const NodeRef& b);
NodeRef make_ne(const NodeRef& a, const NodeRef& b);
NodeRef make_and(const NodeRef& a, const NodeRef& b);
NodeRef make_or(const NodeRef& a, const NodeRef& b);
NodeRef make_fillna(const NodeRef& x, const NodeRef& y);

NodeRef make_log(const NodeRef& x);
NodeRef make_abs(const NodeRef& x);
NodeRef make_sign(const NodeRef& x);
NodeRef make_csdemean(const NodeRef& x);
NodeRef make_csstd(const NodeRef& x);
NodeRef make_pow(const NodeRef& x, std::int64_t n);
NodeRef make_replace(const NodeRef& x, double to_replace, double value);

NodeRef make_filter(const NodeRef& x, const NodeRef& cond, const NodeRef& other);
NodeRef make_clip(const NodeRef& x, const NodeRef& lower, const NodeRef& upper);

// Companions: the number becomes a constant over x, always in the second input's place.
NodeRef make_add_scalar(const NodeRef& x, double v);
NodeRef make_sub_scalar(const NodeRef& x, double v);
NodeRef make_mul_scalar(const NodeRef& x, double v);
NodeRef make_div_scalar(const NodeRef& x, double v);
NodeRef make_gt_scalar(const NodeRef& x, double v);
NodeRef make_ge_scalar(const NodeRef& x, double v);
NodeRef make_lt_scalar(const NodeRef& x, double v);
NodeRef make_le_scalar(const NodeRef& x, double v);
NodeRef make_eq_scalar(const NodeRef& x, double v);
NodeRef make_ne_scalar(const NodeRef& x, double v);
NodeRef make_fillna_scalar(const NodeRef& x, double v);
NodeRef make_filter_default(const NodeRef& x, const NodeRef& cond);
NodeRef make_clip_scalars(const NodeRef& x, double lower, double upper);
NodeRef make_clip_scalar_upper(const NodeRef& x, const NodeRef& lower, double upper);
NodeRef make_clip_scalar_lower(const NodeRef& x, double lower, const NodeRef& upper);

// Streaming constructors: the node type's payload holds the parameters as given; the
// operator comes from the operator table. rolling_sum, rolling_mean and rolling_std fail
// with "attempt to divide by zero" for a calc_freq of 0, after the input's lock.
NodeRef make_ffill(const NodeRef& x);
NodeRef make_cumsum(const NodeRef& x);
NodeRef make_cumprod(const NodeRef& x);
NodeRef make_shift(const NodeRef& x, std::uint64_t periods);
NodeRef make_rolling_sum(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::uint64_t calc_freq);
NodeRef make_rolling_mean(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::uint64_t calc_freq);
NodeRef make_rolling_max(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_min(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_argmax(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_argmin(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_skew(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_kurt(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_rank(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods);
NodeRef make_rolling_std(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::int8_t ddof,
                         std::uint64_t calc_freq);
NodeRef make_rolling_var(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::int8_t ddof);
NodeRef make_rolling_corr(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods,
                          std::int8_t ddof);
NodeRef make_rolling_cov(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods,
                         std::int8_t ddof);
NodeRef make_expanding_max(const NodeRef& x, std::uint8_t reset_freq);
NodeRef make_expanding_min(const NodeRef& x, std::uint8_t reset_freq);
// rolling_single_variate_regression when residual is set, otherwise
// rolling_single_variate_orthogonal; the node takes y's instrument list.
NodeRef make_rolling_single_variate(const NodeRef& x, const NodeRef& y, std::uint64_t window,
                                    std::uint64_t min_periods, bool residual);

}  // namespace tarq
