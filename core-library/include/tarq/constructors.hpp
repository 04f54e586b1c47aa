#pragma once
// Operator-node constructors. Each takes its node inputs as borrowed handles, builds the
// node (nothing is computed), computes its key and registers it; when an equal node is
// registered already, that node is returned unchanged (values, mark, state).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "tarq/node.hpp"

namespace tarq {

// What a streaming constructor adds to the common steps: the node's operator state.
struct OperatorStates {
  std::unique_ptr<RollingOperator> state;
  std::unique_ptr<RollingOperator2> state2;
};

// The common steps of every constructor: lock inputs[list_source] for its instrument
// list and build the record (values `initial_values`), append the child handles, place
// the operator states, compute the key, register. `name` is set before the key is
// computed (the constant's head). Exposed for the streaming constructors.
NodeRef build_operator_node(NodeType kind, std::initializer_list<NodeRef> inputs,
                            std::size_t list_source, ValueVector initial_values, std::string name,
                            OperatorStates states);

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

}  // namespace tarq
