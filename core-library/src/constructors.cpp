#include "tarq/constructors.hpp"

#include <stdexcept>
#include <string>

#include "tarq/kernels.hpp"
#include "tarq/node_registry.hpp"
#include "tarq/number_format.hpp"

namespace tarq {

namespace {

// Evaluation relies on every node having the inputs and the operator its type needs.
void check_shape(const NodeType& kind, std::size_t inputs, std::size_t list_source, const OperatorStates& states) {
  std::size_t want_inputs = 1;
  bool want_state = false;
  bool want_state2 = false;
  switch (kind.family()) {
    case NodeFamily::data:
      want_inputs = 0;
      break;
    case NodeFamily::binary:
      want_inputs = 2;
      break;
    case NodeFamily::ternary:
      want_inputs = 3;
      break;
    case NodeFamily::streaming1:
      want_state = true;
      break;
    case NodeFamily::streaming2:
      want_inputs = 2;
      want_state2 = true;
      break;
    default:
      break;
  }
  if (inputs != want_inputs || list_source >= inputs || (states.state != nullptr) != want_state ||
      (states.state2 != nullptr) != want_state2) {
    throw std::logic_error("inputs or operator do not fit node type " + std::string(kind.name()));
  }
}

}  // namespace

NodeRef build_operator_node(NodeType kind, std::initializer_list<NodeRef> inputs, std::size_t list_source,
                            ValueVector initial_values, std::string name, OperatorStates states) {
  check_shape(kind, inputs.size(), list_source, states);
  SharedInstruments list;
  {
    NodeLock lock = inputs.begin()[list_source].lock();
    list = lock->instruments;
  }
  const bool constant = kind.tag() == NodeTag::constant;
  Node node = Node::new_(std::move(kind), std::move(list), share_values(std::move(initial_values)));
  if (constant && !node.values->empty()) node.constant_value = node.values->front();
  node.name = std::move(name);
  node.children.assign(inputs.begin(), inputs.end());
  node.state = std::move(states.state);
  node.state2 = std::move(states.state2);
  node.get_key();
  return register_node(std::move(node));
}

namespace {

NodeRef unary(NodeTag tag, UnaryKernel k, const NodeRef& x) {
  return build_operator_node(NodeType(tag, k), {x}, 0, {}, {}, {});
}
NodeRef binary(NodeTag tag, BinaryKernel k, const NodeRef& a, const NodeRef& b) {
  return build_operator_node(NodeType(tag, k), {a, b}, 0, {}, {}, {});
}
NodeRef ternary(NodeTag tag, TernaryKernel k, const NodeRef& a, const NodeRef& b, const NodeRef& c) {
  return build_operator_node(NodeType(tag, k), {a, b, c}, 0, {}, {}, {});
}

}  // namespace

NodeRef make_constant(const NodeRef& reference, double value) {
  std::string name = "Const_";
  append_double(name, value);
  return build_operator_node(NodeType(NodeTag::constant, NoPayload{}), {reference}, 0, {value},
                             std::move(name), {});
}

NodeRef make_add(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::add, kernel_add, a, b); }
NodeRef make_sub(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::sub, kernel_sub, a, b); }
NodeRef make_mul(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::mul, kernel_mul, a, b); }
NodeRef make_div(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::div, kernel_div, a, b); }
NodeRef make_gt(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::gt, kernel_gt, a, b); }
NodeRef make_ge(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::ge, kernel_ge, a, b); }
NodeRef make_lt(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::lt, kernel_lt, a, b); }
NodeRef make_le(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::le, kernel_le, a, b); }
NodeRef make_eq(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::eq, kernel_eq, a, b); }
NodeRef make_ne(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::ne, kernel_ne, a, b); }
NodeRef make_and(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::and_, kernel_and, a, b); }
NodeRef make_or(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::or_, kernel_or, a, b); }
NodeRef make_fillna(const NodeRef& x, const NodeRef& y) { return binary(NodeTag::fillna, kernel_fillna, x, y); }

NodeRef make_log(const NodeRef& x) { return unary(NodeTag::log, kernel_log, x); }
NodeRef make_abs(const NodeRef& x) { return unary(NodeTag::abs, kernel_abs, x); }
NodeRef make_sign(const NodeRef& x) { return unary(NodeTag::sign, kernel_sign, x); }
NodeRef make_csdemean(const NodeRef& x) { return unary(NodeTag::csdemean, kernel_csdemean, x); }
NodeRef make_csstd(const NodeRef& x) { return unary(NodeTag::csstd, kernel_csstd, x); }

NodeRef make_pow(const NodeRef& x, std::int64_t n) {
  return build_operator_node(NodeType(NodeTag::pow, PowPayload{n, kernel_pow}), {x}, 0, {}, {}, {});
}

NodeRef make_replace(const NodeRef& x, double to_replace, double value) {
  return build_operator_node(NodeType(NodeTag::replace, ReplacePayload{to_replace, value, kernel_replace}), {x},
                             0, {}, {}, {});
}

NodeRef make_filter(const NodeRef& x, const NodeRef& cond, const NodeRef& other) {
  return ternary(NodeTag::filter, kernel_filter, x, cond, other);
}
NodeRef make_clip(const NodeRef& x, const NodeRef& lower, const NodeRef& upper) {
  return ternary(NodeTag::clip, kernel_clip, x, lower, upper);
}

NodeRef make_add_scalar(const NodeRef& x, double v) { return make_add(x, make_constant(x, v)); }
NodeRef make_sub_scalar(const NodeRef& x, double v) { return make_sub(x, make_constant(x, v)); }
NodeRef make_mul_scalar(const NodeRef& x, double v) { return make_mul(x, make_constant(x, v)); }
NodeRef make_div_scalar(const NodeRef& x, double v) { return make_div(x, make_constant(x, v)); }
NodeRef make_gt_scalar(const NodeRef& x, double v) { return make_gt(x, make_constant(x, v)); }
NodeRef make_ge_scalar(const NodeRef& x, double v) { return make_ge(x, make_constant(x, v)); }
NodeRef make_lt_scalar(const NodeRef& x, double v) { return make_lt(x, make_constant(x, v)); }
NodeRef make_le_scalar(const NodeRef& x, double v) { return make_le(x, make_constant(x, v)); }
NodeRef make_eq_scalar(const NodeRef& x, double v) { return make_eq(x, make_constant(x, v)); }
NodeRef make_ne_scalar(const NodeRef& x, double v) { return make_ne(x, make_constant(x, v)); }
NodeRef make_fillna_scalar(const NodeRef& x, double v) { return make_fillna(x, make_constant(x, v)); }

NodeRef make_filter_default(const NodeRef& x, const NodeRef& cond) {
  return make_filter(x, cond, make_constant(x, kNaN));
}

NodeRef make_clip_scalars(const NodeRef& x, double lower, double upper) {
  NodeRef lo = make_constant(x, lower);
  NodeRef hi = make_constant(x, upper);
  return make_clip(x, lo, hi);
}
NodeRef make_clip_scalar_upper(const NodeRef& x, const NodeRef& lower, double upper) {
  return make_clip(x, lower, make_constant(x, upper));
}
NodeRef make_clip_scalar_lower(const NodeRef& x, double lower, const NodeRef& upper) {
  return make_clip(x, make_constant(x, lower), upper);
}

}  // namespace tarq
